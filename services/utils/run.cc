/*
 * Child processes of the page utilities and the system's version. A child
 * is started with posix_spawnp (no shell between us and its arguments),
 * both of its outputs are read through one poll loop until they end, so a
 * child that fills one pipe while we wait on the other never stalls, and
 * then it is reaped.
 */
#include "utils.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "vu_string.h"
#include "vxec.h"

// Runs a command to its end and returns its two outputs with an error if it failed, and answers a
// few questions about the system and the program itself. Run blocks its caller until both output
// streams have closed and the child has ended; the child gets this process's environment.
// GetOSVersion passes the text of an os-release file to OSVersionFromRelease, which unquotes the
// values through releaseValue. HexBytes and ExecutablePath stand alone and report failure by
// nullopt and by an empty string.
extern char **environ;

namespace vx::utils {

namespace {


// For the log line in Run only: arguments are not quoted, so one argument "a b" reads like two.
std::string joined(const std::vector<std::string> &parts) {
  std::string out;
  for (const auto &p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

/* Undoes the quoting of an os-release value (shell-like: double or single
 * quotes, backslash escapes inside double quotes). */
std::string releaseValue(std::string_view v) {
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
      // The backslash is skipped and the next character taken as it is, so a\"b gives a"b. A
      // backslash at the very end has nothing to escape and stays.
      if (v[i] == '\\' && i + 1 < v.size()) i++;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

RunResult Run(const std::string &command, const std::vector<std::string> &arguments) {
  const auto log = Logger();
  log->Verbf("run: %s %s", command, joined(arguments));
  RunResult r;

  // The -1 marks an end not yet opened, so the cleanup below closes just what exists when the
  // second pipe2 fails.
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) close(fd);
    r.error = VxError(VXEC_GENERAL, std::string("pipe: ") + strerror(err));
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates at 1 and 2 stay open across the exec, while the pipe's own descriptors are
  // close-on-exec and vanish in the child.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(command.c_str()));
  for (const auto &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
  // posix_spawnp finds the end of the list by this null pointer. The other pointers borrow from
  // command and arguments, which outlive the call.
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawnErr = posix_spawnp(&pid, command.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see the end of the output.
  // Done before the error test, so the failure path has just the read ends left to close.
  close(outPipe[1]);
  close(errPipe[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawnErr != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    r.error = VxError(VXEC_GENERAL, "start " + command + ": " + strerror(spawnErr));
    log->Verbf("got: stdout '' stderr '' err '%s'", r.error->Error());
    return r;
  }

  std::string out, err;
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&out, &err};
  // Counts the streams not yet ended; the loop stops when both are closed.
  int open = 2;
  char buf[64 * 1024];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; k++) {
      // Poll ignores a negative descriptor, which is how a finished stream drops out. Any event
      // leads to a read, so a bare hang-up is seen as end of file too.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
        open--;
      }
    }
  }
  // Finds something to close only if poll failed and left the loop early.
  for (auto &p : fds)
    if (p.fd >= 0) close(p.fd);

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);

  // Both outputs are filled in before the status is judged, so a caller gets them even when error
  // is set.
  r.out = std::string(vu::trimmed(out));
  r.err = std::string(vu::trimmed(err));
  if (waited < 0) {
    r.error = VxError(VXEC_GENERAL, "wait " + command + ": " + strerror(errno));
  } else if (WIFSIGNALED(status)) {
    r.error = VxError(VXEC_GENERAL, command + " ended by signal " + std::to_string(WTERMSIG(status)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.error = VxError(VXEC_GENERAL, command + " exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  log->Verbf("got: stdout '%s' stderr '%s' err '%s'", r.out, r.err, r.error ? r.error->Error() : std::string());
  return r;
}

std::string OSVersionFromRelease(std::string_view text) {
  std::string versionId, prettyName;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // With a carriage return left on, the closing quote would not be the last character and
    // releaseValue would keep the quotes.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    const std::string key = line.substr(0, eq);
    if (key == "VERSION_ID") versionId = releaseValue(std::string_view(line).substr(eq + 1));
    if (key == "PRETTY_NAME") prettyName = releaseValue(std::string_view(line).substr(eq + 1));
  }
  // VERSION_ID wins wherever it stands in the text, and PRETTY_NAME serves when it is absent or
  // empty. If a key is repeated, its last line counts.
  return !versionId.empty() ? versionId : prettyName;
}

std::optional<std::string> HexBytes(std::string_view hex) {
  // An odd length cannot form whole bytes. Empty input passes and gives an empty string, not
  // nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4a" gives 4 << 4 | 10 = 74, the byte 0x4a.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix once the running file has been unlinked, for instance when it was
  // replaced on disk. The strict > keeps the result from becoming empty.
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string GetOSVersion() {
  for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream f(path);
    if (!f) continue;
    std::ostringstream text;
    text << f.rdbuf();
    // The first file that opens decides, even if it names no version; the second is not tried
    // then.
    return OSVersionFromRelease(text.str());
  }
  return {};
}

}  // namespace vx::utils
