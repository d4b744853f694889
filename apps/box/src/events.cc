/*
 * Engine events to the page (events.h). Interim: the interface links, the
 * behaviour follows.
 */
#include "events.h"

#include "shell.h"

namespace shell {

struct Events::Impl {
  explicit Impl(Shell &s) : shell(s) {}
  Shell &shell;
};

Events::Events(Shell &shell) : impl_(std::make_unique<Impl>(shell)) {}
Events::~Events() { Stop(); }

void Events::KxCb(int, int64_t, const std::string &) {}
void Events::ToPage(int, int64_t, const std::string &) {}
void Events::HandleModified(int, int64_t, const std::string &) {}
void Events::HandleReload(bool, bool) {}
void Events::LangX(const std::string &token, std::function<void(std::string)> done) {
  if (done) done(token);
}
void Events::TrayRestore() {}
void Events::TrayQuit() {}
void Events::HandleDiagnostics(bool) {}
void Events::StartNotifier() {}
void Events::DoNotify() {}
void Events::GetTree(Answer) {}
void Events::GetFiles(const std::string &, Answer) {}
void Events::GetVersions(uint64_t, Answer) {}
void Events::GetTrash(const std::string &, Answer) {}
void Events::GetActivities(const ActivityQuery &, Answer) {}
void Events::GetInvites(const std::string &, const std::string &, Answer) {}
void Events::Stop() {}

}  // namespace shell
