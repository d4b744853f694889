/*
 * The Shell's own members: the logger hand-out, complaints and the one way
 * out of the process.
 */
#include "shell.h"

#include <cstdarg>
#include <cstdlib>

#include "events.h"
#include "invites.h"
#include "settings.h"
#include "utils.h"

#ifndef VX_SHELL_VERSION
#define VX_SHELL_VERSION "3.0.1-0"
#endif

namespace shell {

std::string_view Version() { return VX_SHELL_VERSION; }

Shell::Shell() : log_(std::make_shared<vx::logger::Conf>()) {}

Shell::~Shell() = default;

std::shared_ptr<const vx::logger::Conf> Shell::Log() const {
  // The caller gets its own reference, so a logger it holds outlives a swap by PropagateLogger on
  // another thread.
  std::lock_guard lock(logMu_);
  return log_;
}

void Shell::PropagateLogger(std::shared_ptr<const vx::logger::Conf> log) {
  {
    std::lock_guard lock(logMu_);
    // A null `log` becomes a default Conf, so Log() never returns null.
    log_ = log ? log : std::make_shared<vx::logger::Conf>();
  }
  vx::koravel::SetLogger(log, kxl.get());
  vx::utils::SetLogger(log);
}

void Shell::Complain(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(panicDesc, format, ap);
  va_end(ap);
  std::fputc('\n', panicDesc);
  std::fflush(panicDesc);
}

void Shell::QuitTrayOnce() {
  // The flag is set only once a hook exists, so a call before the tray runs does not use up the
  // one quit.
  if (trayQuit && !trayQuitDone_.exchange(true)) trayQuit();
}

void Shell::Exit(int status) {
  if (panicIsFile && panicDesc != nullptr) {
    std::fclose(panicDesc);
    // A later Complain must not write to the closed stream.
    panicDesc = stderr;
    panicIsFile = false;
  }
  QuitTrayOnce();
  vx::koravel::LogClose(kxl.get());
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers and need not flush stdio, hence the explicit
  // closing and flushing above.
  std::_Exit(status);
}

}  // namespace shell
