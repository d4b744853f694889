/*
 * The proxy tester (proxy.h). A test makes a throwaway toolkit context whose
 * resolver holds the settings under test, asks it for the target's proxy
 * the way the engine's connections do, and sends one HEAD request through
 * that proxy with libcurl, tunnelled (CONNECT) as the toolkit tunnels. The
 * proxy's answer to CONNECT decides: 200 proves it even when the target
 * itself fails afterwards (a TLS or HTTP error is the target's business).
 *
 * The toolkit has one script evaluator per process. While the engine's own
 * resolver holds it (a script is configured), a test cannot evaluate
 * another script: it then proves only that the script can be read.
 */
#include "proxy.h"

#include <curl/curl.h>

#include <cctype>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "logger.h"
#include "tk_context.h"
#include "tk_install.h"
#include "tk_proxy.h"
#include "vu_file.h"
#include "vu_string.h"
#include "vxec.h"
#include "vxerror.h"

namespace vx::proxy {
namespace {

using vx::utils::UiError;
using vx::utils::UiOk;
using vx::utils::UiResult;

UiResult Fail(int64_t code, std::string text) { return UiError(VxError(code, std::move(text))); }

/* The proxy as it may be shown: credentials written into its URL left
 * out. */
std::string Shown(const std::string &proxy) {
  const auto scheme = proxy.find("://");
  const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const auto at = proxy.find('@', hostStart);
  if (at == std::string::npos || proxy.find('/', hostStart) < at) return proxy;
  return proxy.substr(0, hostStart) + proxy.substr(at + 1);
}

bool HasControlOrBlank(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

/* The first lookup host of the installation settings, empty without one. */
std::string LookupHost() {
  const char *pattern = tkInstallSetting("plsHostPattern");
  if (pattern == nullptr) return {};
  const std::string_view text(pattern);
  const size_t at = text.find("%d");
  if (at == std::string_view::npos) return std::string(text);
  std::string url(text.substr(0, at));
  url.append("1").append(text.substr(at + 2));
  return url;
}

struct CurlDeleter {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

struct ContextDeleter {
  void operator()(tkctx *c) const { freeContext(c); }
};
struct TextDeleter {
  void operator()(char *p) const { free(p); }
};

int AbortWhenCancelled(void *cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto *flag = static_cast<const std::atomic<bool> *>(cancel);
  return flag != nullptr && flag->load() ? 1 : 0;
}

size_t Discard(char *, size_t size, size_t count, void *) { return size * count; }

/* A new easy handle for the test, with the time limit and cancelling set. */
Curl NewHandle(const ProxyCheck &check, const std::atomic<bool> *cancel, char *errors) {
  Curl curl(curl_easy_init());
  if (!curl) return curl;
  CURL *c = curl.get();
  const long total = static_cast<long>(check.timeout.count());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total > 0 ? total : 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, total > 0 ? total : 1L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool> *>(cancel));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  return curl;
}

/* Reads the script at `location` as the resolver will (a file, or an
 * http(s) URL fetched directly) and checks it looks like one. */
UiResult ReadScript(const ProxyCheck &check, const std::string &location, const std::atomic<bool> *cancel) {
  std::string script;
  const bool remote = location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0;
  if (!remote) {
    const std::string path = location.rfind("file://", 0) == 0 ? location.substr(7) : location;
    char *raw = nullptr;
    const int32_t rc = vuFileGetContents(path.c_str(), &raw, nullptr);
    std::unique_ptr<char, TextDeleter> contents(raw);
    if (rc != VXEC_OK || !contents) {
      return Fail(vuIsFile(path.c_str()) ? VXEC_CANT_OPEN_FILE : VXEC_FILE_NOT_FOUND,
                  "cannot read the proxy auto-configuration file " + path);
    }
    script = contents.get();
  } else {
    char errors[CURL_ERROR_SIZE] = {};
    Curl curl = NewHandle(check, cancel, errors);
    if (!curl) return Fail(VXEC_GENERAL, "cannot start a transfer");
    curl_easy_setopt(curl.get(), CURLOPT_URL, location.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");  // the script comes directly
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE, 4L << 20);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                     +[](char *data, size_t size, size_t count, void *out) {
                       static_cast<std::string *>(out)->append(data, size * count);
                       return size * count;
                     });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &script);
    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(VXEC_USER_ABORT, "proxy test cancelled");
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      return Fail(VXEC_NO_INTERNET, "cannot fetch the proxy auto-configuration script " + location + ": " +
                                        (errors[0] != '\0' ? errors : curl_easy_strerror(rc)));
    }
    if (status >= 400) {
      return Fail(VXEC_CANT_OPEN_FILE, "cannot fetch the proxy auto-configuration script " + location +
                                           ": HTTP status " + std::to_string(status));
    }
  }
  if (script.find("FindProxyForURL") == std::string::npos) {
    return Fail(VXEC_CANT_OPEN_FILE, location + " is no proxy auto-configuration script");
  }
  return UiOk();
}

/* The proxy the settings give for `target` through the toolkit's resolver:
 * empty for a direct connection. `evaluated` is false when the script could
 * not be run here (the process's evaluator is taken). */
UiResult Resolve(const ProxyCheck &check, const std::string &target, const std::atomic<bool> *cancel,
                 std::string &proxyOut, bool &evaluated) {
  evaluated = true;
  const std::string pac(vu::trimmed(check.pacFile));
  const std::string server(vu::trimmed(check.server));
  if (pac.empty()) {
    if (HasControlOrBlank(server)) return Fail(VXEC_INVALID_PARAMETER, "the proxy server holds blanks");
    proxyOut = server;
    return UiOk();
  }
  if (UiResult read = ReadScript(check, pac, cancel); !read.IsOk()) return read;
  tkctx *raw = nullptr;
  if (newContext(&raw, nullptr, nullptr, nullptr, nullptr) != VXEC_OK || raw == nullptr) {
    return Fail(VXEC_GENERAL, "cannot make a context for the proxy test");
  }
  std::unique_ptr<tkctx, ContextDeleter> ctx(raw);
  const int32_t rc = setPacUrl(ctx->prx, pac.c_str());
  if (rc == VXEC_INVALID_STATE) {
    evaluated = false;
    return UiOk();
  }
  if (rc == VXEC_FEATURE_NOT_SUPPORTED) {
    return Fail(VXEC_FEATURE_NOT_SUPPORTED, "proxy auto-configuration needs pacparser, which is not installed");
  }
  if (rc != VXEC_OK) return Fail(VXEC_CANT_OPEN_FILE, "cannot run the proxy auto-configuration script " + pac);
  if (target.empty()) return UiOk();
  std::unique_ptr<char, TextDeleter> found(getProxy(ctx.get(), ctx->prx, target.c_str(), nullptr));
  if (found) proxyOut = found.get();
  return UiOk();
}

/* One HEAD request for `target` through `proxy`; without a target only the
 * proxy's port is reached. */
UiResult TryProxy(const ProxyCheck &check, const std::string &target, const std::string &proxy,
                  const std::atomic<bool> *cancel) {
  char errors[CURL_ERROR_SIZE] = {};
  Curl curl = NewHandle(check, cancel, errors);
  if (!curl) return Fail(VXEC_GENERAL, "cannot start a transfer");
  CURL *c = curl.get();
  if (target.empty()) {
    std::string plain = proxy;
    if (plain.find("://") == std::string::npos) plain = "http://" + plain;
    curl_easy_setopt(c, CURLOPT_URL, plain.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (!check.user.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, check.user.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, check.password.c_str());
    }
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(VXEC_USER_ABORT, "proxy test cancelled");
  long connectCode = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  const std::string shown = Shown(proxy);
  // 407 asks for credentials; some proxies answer refused ones with 401.
  if (connectCode == 407 || connectCode == 401) {
    return Fail(VXEC_INVALID_CREDENTIALS, "the proxy " + shown + " refused the " +
                                              (check.user.empty() ? std::string("missing ") : std::string()) +
                                              "proxy credentials");
  }
  if (rc == CURLE_OK || (connectCode >= 200 && connectCode < 300)) return UiOk();
  std::string why = errors[0] != '\0' ? errors : curl_easy_strerror(rc);
  if (connectCode != 0) why = "it answered the tunnel request with HTTP status " + std::to_string(connectCode);
  return Fail(VXEC_NO_INTERNET, "cannot reach " + (target.empty() ? std::string("the proxy") : target) +
                                    " through the proxy " + shown + ": " + why);
}

}  // namespace

UiResult TestProxy(const ProxyCheck &check, const std::atomic<bool> *cancel) {
  if (cancel != nullptr && cancel->load()) return Fail(VXEC_USER_ABORT, "proxy test cancelled");
  if (vu::trimmed(check.server).empty() && vu::trimmed(check.pacFile).empty()) return UiOk();
  const std::string target = vu::trimmed(check.target).empty() ? LookupHost() : std::string(vu::trimmed(check.target));
  std::string proxy;
  bool evaluated = true;
  if (UiResult r = Resolve(check, target, cancel, proxy, evaluated); !r.IsOk()) return r;
  auto log = vx::utils::Logger();
  if (!evaluated) {
    log->Verb("proxy auto-configuration script read; not evaluated while the engine uses the evaluator");
    return UiOk();
  }
  if (proxy.empty()) {
    // The script sends this target directly (or there is no target to ask
    // it about): nothing is left that a proxy could fail.
    log->Verbf("no proxy for %s", target);
    return UiOk();
  }
  log->Verbf("trying proxy %s for %s", Shown(proxy), target);
  return TryProxy(check, target, proxy, cancel);
}

// ---------------------------------------------------------------------------
// Tester

struct Tester::Impl {
  std::function<std::string()> target;
  std::mutex mu;
  std::atomic<bool> cancel{false};
  bool stopped = false;  // under mu
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Task> tasks;  // under mu

  /* Joins the tasks that have ended. Under mu. */
  void Reap() {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Tester::Tester(std::function<std::string()> target) : impl_(std::make_unique<Impl>()) {
  impl_->target = std::move(target);
}

Tester::~Tester() { Stop(); }

void Tester::Start(ProxyCheck check, Done done) {
  vx::utils::Logger()->Verb("Testing proxy config");
  if (vu::trimmed(check.target).empty() && impl_->target) check.target = impl_->target();
  std::unique_lock lock(impl_->mu);
  impl_->Reap();
  if (impl_->stopped) {
    lock.unlock();  // the answer may start another test
    if (done) done(Fail(VXEC_USER_ABORT, "proxy test cancelled"));
    return;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Impl *impl = impl_.get();
  std::thread thread([impl, finished, check = std::move(check), done = std::move(done)] {
    const UiResult result = TestProxy(check, &impl->cancel);
    if (done) done(result);
    finished->store(true);
  });
  impl_->tasks.push_back({std::move(thread), std::move(finished)});
}

void Tester::Stop() {
  std::list<Impl::Task> tasks;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    impl_->cancel.store(true);
    tasks.swap(impl_->tasks);
  }
  for (auto &task : tasks) task.thread.join();
}

CheckProxyFn CheckProxyHook(std::function<std::string()> target) {
  auto tester = std::make_shared<Tester>(std::move(target));
  return [tester](int selection, const std::string &server, const std::string &pacFile, const std::string &user,
                  const std::string &password, Done done) {
    ProxyCheck check;
    if (selection == ProxyStatic) check.server = server;
    if (selection == ProxyPac) check.pacFile = pacFile;
    if (selection == ProxyStatic || selection == ProxyPac) {
      check.user = user;
      check.password = password;
    }
    tester->Start(std::move(check), std::move(done));
  };
}

}  // namespace vx::proxy
