/*
 * engine_host as a child process of a test or a benchmark: commands go to
 * its standard input, one a line; a thread of the parent reads its standard
 * output (one JSON line per reply and per event) and, when asked, its
 * standard error, so that the host never blocks on a full pipe, and keeps
 * every line. Lines are found two ways: taken one by one in order
 * (lineWith, command: a test that walks replies and events interleaved) or
 * looked up from an index without taking them (waitLine, lines(): a
 * harness that reads the events of a run). Every wait has a deadline.
 *
 * Needs no test framework: the benchmarks use it too.
 */
#ifndef VX_TESTS_SUPPORT_HOST_PROCESS_H
#define VX_TESTS_SUPPORT_HOST_PROCESS_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

/* How long a wait on a host lasts unless told otherwise: generous for
 * sanitizer builds on two cores, never a measure of speed. */
inline constexpr std::chrono::milliseconds kHostWait = std::chrono::seconds(60);

/* The engine_host of this build: under VX_TEST_BUILD_DIR when set (CTest
 * sets it), else the first found going up from this program's folder, in
 * a folder or in its sdks/ctk/box. */
inline std::string hostBinary() {
  namespace fs = std::filesystem;
  if (const char *dir = getenv("VX_TEST_BUILD_DIR"); dir != nullptr && *dir != '\0') {
    return (fs::path(dir) / "sdks/ctk/box/engine_host").string();
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  for (fs::path dir = self.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    for (const fs::path &candidate : {dir / "engine_host", dir / "sdks/ctk/box/engine_host"}) {
      if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    if (dir == dir.root_path()) break;
  }
  return (self.parent_path() / "engine_host").string();
}

/* How a host is started and ended. */
struct HostOptions {
  /* After the program's name: the configuration folder, then flags. */
  std::vector<std::string> args{};
  /* The program; empty: hostBinary(). */
  std::string binary{};
  /* Above 1: the engine's timers run this many times faster
   * (--time-scale). */
  long long timeScale = 1;
  /* Collect the standard error for stderrText(); false: it goes to this
   * process's standard error. */
  bool keepStderr = true;
  /* What the destructor does with a host still running: zero kills it at
   * once; else it sends "stop", closes the standard input and gives the
   * process this long to end before killing it. */
  std::chrono::milliseconds stopGrace{0};
  /* Called when a host had to be killed after stopGrace. */
  std::function<void()> onKilled{};
};

/* The rc of a reply line, -1 when there is none. */
inline int replyRc(const std::optional<std::string> &reply) {
  if (!reply) return -1;
  const size_t at = reply->find("\"rc\":");
  return at == std::string::npos ? -1 : atoi(reply->c_str() + at + 5);
}

/* A text member "key":"value" of a reply line, "" when missing or null. */
inline std::string replyText(const std::optional<std::string> &reply, const std::string &key) {
  if (!reply) return "";
  const std::string mark = "\"" + key + "\":\"";
  const size_t at = reply->find(mark);
  if (at == std::string::npos) return "";
  const size_t end = reply->find('"', at + mark.size());
  return reply->substr(at + mark.size(), end - at - mark.size());
}

class HostProcess {
 public:
  /* A host on `args` with the standard error kept, killed when destroyed. */
  explicit HostProcess(const std::vector<std::string> &args) : HostProcess(HostOptions{.args = args}) {}

  /* Starts the process; throws std::runtime_error when no process could
   * be made (an exec failure shows as exit status 127). */
  explicit HostProcess(HostOptions options) : options_(std::move(options)) {
    const std::string binary = options_.binary.empty() ? hostBinary() : options_.binary;
    std::vector<std::string> args = options_.args;
    if (options_.timeScale > 1) args.insert(args.end(), {"--time-scale", std::to_string(options_.timeScale)});
    std::vector<char *> argv{const_cast<char *>(binary.c_str())};
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    /* The input is a socket so that a write to a host that has ended fails
     * with EPIPE instead of raising SIGPIPE in this process. */
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const auto closeAll = [&] {
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        if (fd >= 0) close(fd);
      }
    };
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
        (options_.keepStderr && pipe2(err, O_CLOEXEC) != 0)) {
      const int saved = errno;
      closeAll();
      throw std::runtime_error(std::string("engine_host pipes: ") + strerror(saved));
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (err[1] >= 0) dup2(err[1], 2);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    if (pid_ < 0) {
      const int saved = errno;
      closeAll();
      throw std::runtime_error(std::string("engine_host fork: ") + strerror(saved));
    }
    close(in[0]);
    close(out[1]);
    if (err[1] >= 0) close(err[1]);
    in_ = in[1];
    errEnded_ = err[0] < 0;
    reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { readAll(outFd, errFd); });
  }

  ~HostProcess() {
    if (!exited_ && options_.stopGrace.count() > 0) {
      command("stop", options_.stopGrace);
      closeInput();
      if (!waitExit(options_.stopGrace) && options_.onKilled) options_.onKilled();
    }
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
    closeInput();
    reader_.join();
  }
  HostProcess(const HostProcess &) = delete;
  HostProcess &operator=(const HostProcess &) = delete;

  pid_t pid() const { return pid_; }

  /* Writes `command` and a newline; false when the host no longer reads. */
  bool send(const std::string &command) {
    const std::string line = command + "\n";
    for (size_t done = 0; done < line.size();) {
      if (in_ < 0) return false;
      const ssize_t n = ::send(in_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  /* Ends the standard input: the host sees the end of its commands. */
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  /* Takes the first line not yet taken that contains `part` (events and
   * replies interleave); nothing by the deadline or once the output ended
   * without one. */
  std::optional<std::string> lineWith(const std::string &part, std::chrono::milliseconds deadline = kHostWait) {
    return find(part, 0, deadline, true);
  }

  /* Sends a command and takes its reply line: the first that came after
   * the command was sent. */
  std::optional<std::string> command(const std::string &text, std::chrono::milliseconds deadline = kHostWait) {
    const std::string verb = text.substr(0, text.find(' '));
    const size_t from = lineCount();
    if (!send(text)) return std::nullopt;
    return find("{\"reply\":\"" + verb + "\"", from, deadline, true);
  }

  /* The first line from index `from` on that contains `part`, taken or
   * not; it stays where it is. */
  std::optional<std::string> waitLine(const std::string &part, size_t from = 0,
                                      std::chrono::milliseconds deadline = kHostWait) {
    return find(part, from, deadline, false);
  }

  /* Every line of standard output so far. */
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  size_t lineCount() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

  /* The exit status (or 128 + signal) once the process ended, or nothing
   * by the deadline. The output read up to the end is kept. */
  std::optional<int> waitExit(std::chrono::milliseconds deadline = kHostWait) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    if (!exited_) {
      for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          exited_ = true;
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          break;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    /* The pipes close with the process (unless it left a child holding
     * them): wait for the last of its output. */
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, end, [&] { return outEnded_ && errEnded_; });
    return status_;
  }

  /* SIGKILL and the end of the process. */
  void kill9() {
    if (exited_) return;
    kill(pid_, SIGKILL);
    waitExit();
  }

  /* The standard error so far (empty unless keepStderr). */
  std::string stderrText() const {
    std::lock_guard lock(mu_);
    return errText_;
  }

 private:
  std::optional<std::string> find(const std::string &part, size_t from, std::chrono::milliseconds deadline,
                                  bool take) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, deadline, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if ((take && taken_[i]) || lines_[i].find(part) == std::string::npos) continue;
        if (take) taken_[i] = true;
        found = lines_[i];
        return true;
      }
      return outEnded_;
    });
    return found;
  }

  /* The reader thread: both pipes until both end. */
  void readAll(int outFd, int errFd) {
    std::string buffer;
    char chunk[8192];
    for (;;) {
      pollfd fds[2];
      nfds_t count = 0;
      if (outFd >= 0) fds[count++] = {outFd, POLLIN, 0};
      if (errFd >= 0) fds[count++] = {errFd, POLLIN, 0};
      if (count == 0) break;
      if (poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        const bool isOut = fds[i].fd == outFd;
        const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n <= 0) {
          close(fds[i].fd);
          (isOut ? outFd : errFd) = -1;
          (isOut ? outEnded_ : errEnded_) = true;
        } else if (isOut) {
          buffer.append(chunk, static_cast<size_t>(n));
          for (size_t eol; (eol = buffer.find('\n')) != std::string::npos; buffer.erase(0, eol + 1)) {
            lines_.push_back(buffer.substr(0, eol));
            taken_.push_back(false);
          }
        } else {
          errText_.append(chunk, static_cast<size_t>(n));
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    outEnded_ = errEnded_ = true;
    cv_.notify_all();
  }

  HostOptions options_;
  pid_t pid_ = -1;
  int in_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_, as is all below
  std::vector<bool> taken_;
  std::string errText_;
  bool outEnded_ = false, errEnded_ = false;
};

}  // namespace kxtest

#endif
