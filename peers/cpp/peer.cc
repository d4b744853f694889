// Child processes, the certificate set, the small libcurl client and the
// control-path parsing behind peer.h.
#include "peer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "peer_text.h"

// Runs helper programs and local test servers as child processes and talks to them over HTTP.
// Spawn is the one place that starts a child. RunWithEnvironment runs a child to its end and
// collects its output, while PeerProcess keeps one running until Stop. Both leave the child as
// leader of its own process group, which EndGroup relies on to signal it together with its
// descendants. HttpServer and Proxy wrap a PeerProcess; HttpServer sends its control requests
// through Fetch and turns failed ones into exceptions. The certificate set is made at most once
// per process and shared through Certs.
extern char** environ;

#ifndef VXPEERS_SOURCE_DIR
#error "VXPEERS_SOURCE_DIR must name the folder that holds the vxpeers package"
#endif
#ifndef VXPEERS_BUILD_DIR
#error "VXPEERS_BUILD_DIR must name the CMake binary folder"
#endif

namespace vxpeers {
namespace {

using detail::CertName;
using detail::Failure;
using detail::kPython;
using detail::Split;
using detail::Trim;

// Shared by ClearProxyEnvironment, which unsets these in this process, and IsProxyVariable, which
// filters them out for children. Names are compared with case, so both spellings must be listed.
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "all_proxy",   "no_proxy",
                                           "ftp_proxy",  "HTTP_PROXY",  "HTTPS_PROXY", "ALL_PROXY",
                                           "NO_PROXY",   "FTP_PROXY"};
constexpr auto kStopGrace = std::chrono::seconds(5);

// The initializer runs during static initialization, normally before main and so before tests
// start threads; unsetenv must not race with other threads reading the environment.
[[maybe_unused]] const bool kProxyEnvironmentCleared = (ClearProxyEnvironment(), true);

// Takes the error number as a parameter because posix_spawnp returns its error instead of setting
// errno.
std::runtime_error SystemFailure(const std::string& what, int err) {
  return Failure(what + ": " + std::strerror(err));
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  // The source is left at -1, so exactly one object closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership without closing; the caller must close the descriptor from then on.
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Pipe MakePipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other children. Without it, a second peer would inherit
  // the write end of the first one's standard input, and the first would not see end of file when
  // this process closes its copy or dies.
  if (pipe2(fds, O_CLOEXEC) != 0) throw SystemFailure("pipe", errno);
  return {Fd(fds[0]), Fd(fds[1])};
}

bool IsProxyVariable(std::string_view entry) {
  for (const char* name : kProxyVariables) {
    std::string_view n(name);
    // The '=' check demands the whole name: "no_proxy=x" matches, "no_proxy_list=x" does not. The
    // size test comes first so that entry[n.size()] is in range.
    if (entry.size() > n.size() && entry.substr(0, n.size()) == n && entry[n.size()] == '=')
      return true;
  }
  return false;
}

// This process's environment without proxy variables, with `extra`
// ("NAME=value") replacing variables of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // environ may be null, for example after clearenv, hence the test before the loop reads it.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (IsProxyVariable(entry) || entry.substr(0, 11) == "PYTHONHOME=") continue;
    bool replaced = false;
    for (const auto& x : extra) {
      auto eq = x.find('=');
      // Compares up to and including '='. For "PYTHONPATH=/p", eq is 10 and the first 11
      // characters must be equal. An extra without '=' gives npos, so the size test fails and it
      // replaces nothing.
      if (entry.size() > eq && entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1))
        replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Unbuffered output matters for PeerProcess: with a pipe as standard output, Python would
// otherwise hold the READY line in its buffer. The other settings make the vxpeers package
// importable, keep bytecode files out of its folder and leave out the user's own site packages.
std::vector<std::string> PythonEnvironment() {
  return {"PYTHONPATH=" + PeersDir(), "PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1",
          "PYTHONNOUSERSITE=1"};
}

// The pointers refer into `strings`, which must stay alive and unchanged while they are used. The
// null at the end is the terminator that the spawn call expects.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Child {
  pid_t pid = -1;
  Fd in;   // write end of its standard input, when piped
  Fd out;  // read end of its standard output
  Fd err;  // read end of its standard error, when captured
};

// Starts argv with the given environment. Standard input is a pipe kept by
// the caller (or /dev/null), standard output a pipe, standard error a pipe
// when `capture_err`, else shared with this process.
Child Spawn(std::vector<std::string> argv, std::vector<std::string> env, bool stdin_pipe,
            bool capture_err, bool own_group) {
  // The ends meant for the child are closed in this process when these objects go out of scope.
  // That is needed for end of file: a write end of `out` still open here would keep the reader
  // waiting after the child had exited.
  Pipe in, out, err;
  if (stdin_pipe) in = MakePipe();
  out = MakePipe();
  if (capture_err) err = MakePipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_pipe)
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate made by dup2 does not carry close-on-exec, so descriptor 1 survives the exec
  // while the original pipe ends are closed by it.
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  if (capture_err) posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the signal mask are inherited across exec. If the test process ignores or
  // blocks SIGTERM, the child would otherwise do so too, and EndGroup would have to wait out its
  // grace time.
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which is what makes kill(-pid,
    // ...) in EndGroup reach the child and its descendants.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // The arrays point into the by-value parameters argv and env, which live until this function
  // returns.
  auto cargv = CStrings(argv);
  auto cenv = CStrings(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw SystemFailure("cannot start " + argv[0], rc);
  // An end that was not asked for is still -1 here, so the caller can test for it and its
  // destructor does nothing.
  return {pid, std::move(in.write), std::move(out.read), std::move(err.read)};
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Ends a process group whose leader is `pid` and reaps the leader: SIGTERM,
// then SIGKILL after the grace time. Stragglers of the group get SIGKILL
// while the leader is still unreaped, so the group id cannot have been reused.
int EndGroup(pid_t pid) {
  kill(-pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  siginfo_t info{};
  for (;;) {
    // With WNOHANG, waitid also returns 0 when nothing has ended yet; si_pid staying 0 is what
    // tells that case apart, so it is cleared before each call.
    info.si_pid = 0;
    // WNOWAIT only looks at the exit and leaves the leader a zombie, so its pid stays taken until
    // the waitpid below. Errors other than EINTR end the wait early.
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) break;
    if (info.si_pid == pid || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Sent even when the leader has already ended, for group members that outlived it. A leader that
  // is already a zombie keeps its exit status, so the result is still its own.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ExitStatus(status);
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". A deadline 1500 ms ahead
// gives about 1500, one that passed 20 ms ago gives 0.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

CommandResult RunWithEnvironment(std::vector<std::string> argv, std::vector<std::string> env,
                                 std::chrono::milliseconds deadline_in) {
  // Copied before argv is moved into Spawn, for use in the timeout message.
  std::string name = argv.empty() ? "" : argv[0];
  Child child = Spawn(std::move(argv), std::move(env), false, true, true);
  auto deadline = std::chrono::steady_clock::now() + deadline_in;
  CommandResult result;
  std::string* sinks[2] = {&result.out, &result.err};
  Fd* fds[2] = {&child.out, &child.err};
  // Both pipes are drained together. Reading one to its end first could block for good if the
  // child filled the other pipe and stopped writing.
  while (child.out.get() >= 0 || child.err.get() >= 0) {
    pollfd p[2];
    // A stream that has ended has descriptor -1; poll skips negative entries and sets their
    // revents to 0.
    for (int i = 0; i < 2; ++i) p[i] = {fds[i]->get(), POLLIN, 0};
    int n = poll(p, 2, MillisLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    // Covers the timeout (0) and a failing poll (-1). The group is ended and the child reaped
    // before the throw, so neither a running process nor a zombie is left behind.
    if (n <= 0) {
      EndGroup(child.pid);
      throw Failure(name + " did not finish in time");
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      // Data can still be waiting when POLLHUP is reported, so the stream is closed only once read
      // returns 0 or a real error.
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got > 0)
        sinks[i]->append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        fds[i]->Reset();
    }
  }
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = ExitStatus(status);
  return result;
}

// --- libcurl ---

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl treats a return value other than the number of bytes it passed as a failure and aborts
// the transfer, so the full size is returned.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    static_cast<Reply*>(user)->headers.emplace_back(Trim(line.substr(0, colon)),
                                                    Trim(line.substr(colon + 1)));
  }
  return size * count;
}

std::string MakeRunDir(const std::string& prefix) {
  std::filesystem::path parent = std::filesystem::path(BuildDir()) / "peers-run";
  std::error_code ec;
  // The error is not checked here because a missing parent folder makes mkdtemp fail just below,
  // and that throws.
  std::filesystem::create_directories(parent, ec);
  std::string tmpl = (parent / (prefix + "-XXXXXX")).string();
  // mkdtemp creates the folder and overwrites the X characters in place, so tmpl then holds the
  // real name.
  if (!mkdtemp(tmpl.data())) throw SystemFailure("mkdtemp " + tmpl, errno);
  return tmpl;
}

}  // namespace

std::string BuildDir() {
  const char* env = std::getenv("VX_TEST_BUILD_DIR");
  // A variable that is set but empty counts as unset.
  return env && *env ? env : VXPEERS_BUILD_DIR;
}

std::string PeersDir() { return VXPEERS_SOURCE_DIR; }

void ClearProxyEnvironment() {
  for (const char* name : kProxyVariables) unsetenv(name);
}

std::string TestCerts::CertFile(Cert cert) const { return dir + "/" + CertName(cert) + ".pem"; }

std::string TestCerts::KeyFile(Cert cert) const { return dir + "/" + CertName(cert) + ".key"; }

const TestCerts& Certs() {
  static TestCerts certs;
  static std::once_flag once;
  // If the function throws, the flag stays unset and the next caller tries again; the exception
  // reaches the current caller.
  std::call_once(once, [] {
    std::string dir = BuildDir() + "/testcerts";
    auto r = RunWithEnvironment({kPython, "-m", "vxpeers.certs", dir},
                                ChildEnvironment(PythonEnvironment()), std::chrono::seconds(60));
    if (r.exit_status != 0)
      throw Failure("making the test certificates failed (" + std::to_string(r.exit_status) +
                    "): " + r.err);
    // The folder is taken from what the program printed, not from `dir`, so its standard output
    // must carry nothing but that path.
    certs.dir = Trim(r.out);
    certs.ca_file = certs.dir + "/ca.pem";
    certs.ca_dir = certs.dir + "/ca.d";
  });
  return certs;
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  // Spawn uses argv[0] as the program name, so an empty list must be stopped here.
  if (argv.empty()) throw Failure("RunCommand without a program");
  return RunWithEnvironment(argv, ChildEnvironment({}), deadline);
}

std::string PacTest(const std::string& pac_file, const std::string& url, const std::string& host,
                    const std::string& client_ip) {
  std::vector<std::string> argv = {"pactester", "-p", pac_file, "-u", url};
  if (!host.empty()) argv.insert(argv.end(), {"-h", host});
  if (!client_ip.empty()) argv.insert(argv.end(), {"-c", client_ip});
  auto r = RunCommand(argv, std::chrono::seconds(20));
  if (r.exit_status != 0)
    throw Failure("pactester failed (" + std::to_string(r.exit_status) + "): " + r.err + r.out);
  return Trim(r.out);
}

// --- PeerProcess ---

PeerProcess::PeerProcess(const std::string& module, const std::vector<std::string>& args,
                         std::chrono::milliseconds deadline_in) {
  std::vector<std::string> argv = {kPython, "-m", module, "--exit-with-stdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Standard input is piped for the shutdown signal, standard error stays shared so that the
  // peer's messages show up in the test's output, and it gets its own group for EndGroup.
  Child child = Spawn(argv, ChildEnvironment(PythonEnvironment()), true, false, true);
  pid_ = child.pid;
  // The descriptor and the pid are stored before anything below can fail, so that Stop can clean
  // up after a failed start.
  stdin_fd_ = child.in.release();

  auto deadline = std::chrono::steady_clock::now() + deadline_in;
  std::string line;
  std::string failure;
  // The line may arrive in pieces, such as "READY 47" and then "11\n"; parsing waits for the
  // newline so that a port is not cut short.
  while (failure.empty() && line.find('\n') == std::string::npos) {
    pollfd p = {child.out.get(), POLLIN, 0};
    int n = poll(&p, 1, MillisLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = "no READY line in time";
      break;
    }
    char buf[256];
    ssize_t got = read(child.out.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      failure = "ended before it was ready";
    else
      line.append(buf, static_cast<size_t>(got));
  }
  if (failure.empty()) {
    std::istringstream in(line);
    std::string word;
    in >> word >> port_;
    // A port that is not a number makes the extraction store 0, so "READY abc" is refused here as
    // well.
    if (word != "READY" || port_ <= 0) failure = "unexpected first line '" + Trim(line) + "'";
  }
  if (!failure.empty()) {
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // ended here.
    Stop();
    throw Failure(module + " " + failure + " (its messages are on stderr)");
  }
}

PeerProcess::~PeerProcess() { Stop(); }

// Closing standard input comes first and already asks the peer to end; EndGroup then enforces it
// and reaps. Both members are set to -1, so a second call does not signal a pid that may since
// belong to another process.
void PeerProcess::Stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) EndGroup(pid_);
  pid_ = -1;
}

// --- Fetch ---

std::string Reply::Header(std::string_view name) const {
  std::string found;
  for (const auto& [key, value] : headers) {
    // Header names are compared without regard to case. The loop runs on after a match, so with
    // several responses, such as a proxy's CONNECT answer and the server's reply, the later value
    // wins.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
      found = value;
  }
  return found;
}

// An HTTP error status is not a transfer failure: a 404 gives curl_code 0 and status 404.
// Redirects are not followed, so a 302 is returned as it came.
Reply Fetch(const std::string& url, const FetchOptions& o) {
  Reply reply;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    reply.curl_code = CURLE_FAILED_INIT;
    reply.error = "curl_easy_init failed";
    return reply;
  }
  CURL* c = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  // Declared outside the branch that fills it because libcurl keeps only the pointer, and the list
  // must live until the transfer is done.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which does not work well in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  if (o.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (o.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // The explicit size lets the body contain zero bytes. POSTFIELDS does not copy the data;
    // o.body outlives the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body.data());
    // PUT and DELETE use the POST machinery, and only the method word in the request line is
    // replaced.
    if (o.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
    std::string type =
        "Content-Type: " +
        (o.content_type.empty() ? std::string("application/octet-stream") : o.content_type);
    // curl_slist_append copies the text, so `type` may go out of scope. Without this header
    // libcurl would label the body as a URL-encoded form.
    headers.reset(curl_slist_append(nullptr, type.c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  // Trust only what is asked for: no default certificate folder, and no
  // default bundle either when only a folder is given.
  curl_easy_setopt(c, CURLOPT_CAPATH, o.ca_dir.empty() ? nullptr : o.ca_dir.c_str());
  // With neither a file nor a folder given, CAINFO is left alone and libcurl's default bundle
  // applies.
  if (!o.ca_file.empty())
    curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  else if (!o.ca_dir.empty())
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, o.verify ? 1L : 0L);
  // The value 2 requires the certificate to match the host name in the URL.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, o.verify ? 2L : 0L);
  // An empty proxy text turns off proxies, those of the environment included.
  curl_easy_setopt(c, CURLOPT_PROXY, o.proxy.c_str());
  if (!o.proxy.empty()) {
    if (o.tunnel) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (!o.proxy_userpwd.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, o.proxy_userpwd.c_str());
    }
  }
  CURLcode rc = curl_easy_perform(c);
  reply.curl_code = rc;
  // The buffer can stay empty for some errors; the general text for the code then stands in.
  if (rc != CURLE_OK) reply.error = error[0] ? error : curl_easy_strerror(rc);
  // Read after failures too: a transfer that times out in the middle of the body still reports the
  // status it received, and 0 means no response arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &reply.connect_status);
  return reply;
}

// --- HttpServer ---

namespace {

std::vector<std::string> HttpdArgs(const HttpServerOptions& o) {
  std::vector<std::string> args;
  if (o.tls) {
    // Calling Certs here makes the certificates exist before the server starts; a plain server
    // does not trigger their creation.
    args = {"--tls", "--cert-dir", Certs().dir, "--cert", CertName(o.cert)};
  }
  if (o.verbose) args.push_back("--verbose");
  args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
  return args;
}

}  // namespace

// HttpdArgs reads options_, so options_ must stay declared before process_ in the class: members
// are initialized in declaration order.
HttpServer::HttpServer(HttpServerOptions options)
    : options_(std::move(options)), process_("vxpeers.httpd", HttpdArgs(options_)) {}

std::string HttpServer::host_port() const { return "127.0.0.1:" + std::to_string(port()); }

std::string HttpServer::base_url(std::string_view host) const {
  return std::string(tls() ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port());
}

std::string HttpServer::url(std::string_view path_and_query, std::string_view host) const {
  return base_url(host) + std::string(path_and_query);
}

Reply HttpServer::Control(const std::string& method, const std::string& path,
                          const std::string& body) const {
  FetchOptions o;
  o.method = method;
  o.body = body;
  o.content_type = "application/json";
  if (tls()) {
    o.ca_file = Certs().ca_file;
    o.verify = options_.cert == Cert::kLocalhost;
  }
  Reply r = Fetch(url(path), o);
  // Only transfer failures throw here. Callers that need a 200 check the status themselves.
  if (r.curl_code != CURLE_OK) throw Failure(method + " " + path + " failed: " + r.error);
  return r;
}

Stats HttpServer::GetStats() const {
  Reply r = Control("GET", "/__control/stats?format=tsv");
  if (r.status != 200) throw Failure("stats answered " + std::to_string(r.status));
  return ParseStats(r.body);
}

// Each line is a kind followed by tab-separated fields: "path\t/echo\t3" sets paths["/echo"] to 3.
// Unknown kinds and lines with too few fields are skipped, but a number field that does not parse
// makes std::stoi or std::stoll throw.
Stats ParseStats(const std::string& tsv) {
  Stats stats;
  for (const auto& line : Split(tsv, '\n')) {
    auto f = Split(line, '\t');
    const std::string& kind = f[0];
    if (kind == "requests" && f.size() >= 2) {
      stats.requests = std::stoi(f[1]);
    } else if (kind == "connections" && f.size() >= 2) {
      stats.connections = std::stoi(f[1]);
    } else if (kind == "tls_failures" && f.size() >= 2) {
      stats.tls_failures = std::stoi(f[1]);
    } else if (kind == "path" && f.size() >= 3) {
      stats.paths[f[1]] = std::stoi(f[2]);
    } else if (kind == "port" && f.size() >= 2) {
      stats.client_ports.push_back(std::stoi(f[1]));
    } else if (kind == "counter" && f.size() >= 3) {
      stats.counters[f[1]] = std::stoll(f[2]);
    } else if (kind == "record" && f.size() >= 9) {
      RequestRecord rec;
      rec.index = std::stoi(f[1]);
      rec.connection = std::stoi(f[2]);
      rec.client_port = std::stoi(f[3]);
      rec.method = f[4];
      rec.target = f[5];
      rec.body_length = std::stoll(f[6]);
      rec.body_sha256 = f[7];
      rec.content_type = f[8];
      stats.records.push_back(std::move(rec));
    }
  }
  return stats;
}

int Stats::PathCount(std::string_view path) const {
  // Uses find because operator[] would insert a missing path and cannot be called on a const map.
  auto it = paths.find(std::string(path));
  return it == paths.end() ? 0 : it->second;
}

std::string HttpServer::RequestsJson(int last) const {
  Reply r = Control("GET", "/__control/requests?last=" + std::to_string(last));
  if (r.status != 200) throw Failure("requests answered " + std::to_string(r.status));
  return r.body;
}

void HttpServer::Reset() const {
  Reply r = Control("POST", "/__control/reset");
  if (r.status != 200) throw Failure("reset answered " + std::to_string(r.status));
}

void HttpServer::SetFaults(const std::string& json_object) const {
  Reply r = Control("POST", "/__control/faults", json_object);
  if (r.status != 200) throw Failure("faults answered " + std::to_string(r.status) + ": " + r.body);
}

void HttpServer::PutPac(const std::string& name, const std::string& script) const {
  Reply r = Control("PUT", "/__control/pac/" + name, script);
  if (r.status != 200)
    throw Failure("storing PAC " + name + " answered " + std::to_string(r.status));
}

// --- Proxy ---

Proxy::Proxy(ProxyOptions options) : dir_(MakeRunDir("proxy")) {
  std::vector<std::string> args = {"--dir", dir_};
  if (!options.user.empty())
    args.insert(args.end(), {"--user", options.user, "--password", options.password});
  for (int p : options.connect_ports)
    args.insert(args.end(), {"--connect-port", std::to_string(p)});
  try {
    process_ = std::make_unique<PeerProcess>("vxpeers.proxy", args);
  } catch (...) {
    // The destructor will not run after a throw from the constructor, so the run folder is removed
    // here before passing the error on.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

Proxy::~Proxy() { Stop(); }

// The process is stopped before its folder is deleted, so it does not write there during the
// removal. process_ is kept, so port() still answers afterwards. Repeated calls are harmless
// because removing a missing folder does nothing.
void Proxy::Stop() {
  if (process_) process_->Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Reads the log file afresh on each call. Stop deletes that file, so call this before stopping; a
// log that cannot be opened gives an empty list.
std::vector<std::string> Proxy::RequestLines() const {
  std::ifstream log(dir_ + "/tinyproxy.log");
  std::vector<std::string> lines;
  const std::string_view marker = "]: Request (file descriptor ";
  for (std::string line; std::getline(log, line);) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    auto rest = line.find("): ", at + marker.size());
    if (rest == std::string::npos) continue;
    std::string request = Trim(std::string_view(line).substr(rest + 3));
    if (request.find("vxpeers-proxy.stats") == std::string::npos) lines.push_back(request);
  }
  return lines;
}

std::string Proxy::host_port() const { return "127.0.0.1:" + std::to_string(port()); }

std::string Proxy::url() const { return "http://" + host_port(); }

}  // namespace vxpeers
