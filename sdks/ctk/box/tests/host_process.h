/*
 * engine_host as a child process of a test: its standard input for
 * commands, its standard output read line by line with a deadline, its
 * standard error collected, its exit status.
 */
#ifndef KX_TESTS_HOST_PROCESS_H
#define KX_TESTS_HOST_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace kxtest {

/* The engine_host binary beside the test binary. */
inline std::string hostBinary() {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + "engine_host";
}

class HostProcess {
 public:
  explicit HostProcess(const std::vector<std::string> &args) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    const std::string binary = hostBinary();
    std::vector<char *> argv{const_cast<char *>(binary.c_str())};
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~HostProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }
  HostProcess(const HostProcess &) = delete;
  HostProcess &operator=(const HostProcess &) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string &command) {
    const std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) < 0) return;
  }

  /* The next line of standard output, or nothing by the deadline. */
  std::optional<std::string> nextLine(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const size_t eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        lines_.push_back(line);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  /* The first line, read earlier and not yet taken or read now, that
   * contains `part` (events and replies interleave); or nothing. */
  std::optional<std::string> lineWith(const std::string &part,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->find(part) != std::string::npos) {
        std::string line = *it;
        pending_.erase(it);
        return line;
      }
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<std::string> line = nextLine(left);
      if (!line) return std::nullopt;
      if (line->find(part) != std::string::npos) return line;
      pending_.push_back(*line);
    }
  }

  /* Sends a command and returns its reply line. */
  std::optional<std::string> command(const std::string &text) {
    send(text);
    const std::string verb = text.substr(0, text.find(' '));
    return lineWith("{\"reply\":\"" + verb + "\"");
  }

  /* The exit status (or 128 + signal) once the process ended, or nothing by
   * the deadline. */
  std::optional<int> waitExit(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        drainErr();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      drainErr();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  void kill9() {
    kill(pid_, SIGKILL);
    waitExit();
  }

  const std::string &stderrText() {
    drainErr();
    return err_text_;
  }

 private:
  void drainErr() {
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(err_, chunk, sizeof chunk)) > 0) err_text_.append(chunk, static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string buffer_;
  std::string err_text_;
  std::vector<std::string> lines_;
  std::vector<std::string> pending_;
};

}  // namespace kxtest

#endif
