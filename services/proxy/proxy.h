/*
 * Proxy settings of the desktop program: the proxy tester, which tries
 * settings before the user's choice is stored, and (proxy_window.h) the
 * window side of the proxy dialog, the page /proxy/proxy.html of the
 * resource box "proxy" that edits the values its opener hands it.
 *
 * A test resolves the proxy for a target URL the way the engine will (a
 * static server, or the answer of a proxy auto-configuration script run by
 * the toolkit's resolver) and sends one request to the target through it,
 * tunnelled like the engine's own connections and with the proxy
 * credentials. Any answer of the target proves the proxy; a proxy that
 * cannot be reached, refuses the tunnel or the credentials, or a script
 * that cannot be read or evaluated, fails the test. Passwords never appear
 * in a result or a log line.
 */
#ifndef VX_SERVICES_PROXY_PROXY_H
#define VX_SERVICES_PROXY_PROXY_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "utils.h"

namespace vx::proxy {

/* The dialog's selection and the kinds of proxy settings. */
enum ProxyType : int32_t { ProxyNone = 0, ProxyStatic = 1, ProxyPac = 2 };

/* What one test tries. */
struct ProxyCheck {
  /* The URL reached through the proxy (the provider's). Empty: the first
   * provider lookup host of the installation settings; with none either,
   * the test reaches the proxy only (its port, and the script when one is
   * given). */
  std::string target;
  /* A static proxy, "host:port" or a URL; empty: none. */
  std::string server;
  /* A proxy auto-configuration script: a path, a file:// URL or an http(s)
   * URL (fetched directly); empty: none. Decides over `server`. */
  std::string pacFile;
  /* Proxy credentials; an empty user sends none. */
  std::string user;
  std::string password;
  /* The longest a test may take. */
  std::chrono::milliseconds timeout{20000};
};

/* Runs one test and returns its UI result object: {status "OK"}, or the
 * error form with code 58 (proxy or target not reachable, tunnel refused),
 * 10 (proxy credentials refused), 60 (script not found), 69 (script not
 * readable or not evaluable), 97 (no script evaluator installed), 98
 * (cancelled through `cancel`). No proxy at all answers OK at once. Blocks
 * for at most check.timeout; any thread. */
vx::utils::UiResult TestProxy(const ProxyCheck &check, const std::atomic<bool> *cancel = nullptr);

/* The answer of a test, called once from the test's own thread. */
using Done = std::function<void(const vx::utils::UiResult &)>;

/* Runs tests on threads of its own. Each Start answers through its `done`
 * once; Stop (and the destructor) cancels the tests still running, which
 * then answer code 98, and joins their threads. Thread-safe. */
class Tester {
 public:
  /* `target` gives the URL of a check that names none (the provider URL
   * of the moment); unset or empty: see ProxyCheck::target. */
  explicit Tester(std::function<std::string()> target = {});
  ~Tester();
  Tester(const Tester &) = delete;
  Tester &operator=(const Tester &) = delete;

  /* Logs "Testing proxy config" and starts the test of `check`; after Stop
   * it answers code 98 at once. */
  void Start(ProxyCheck check, Done done);
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/* The shape of the native checkProxy's hook: selection, server, script,
 * user, password and the answer. */
using CheckProxyFn = std::function<void(int selection, const std::string &server, const std::string &pacFile,
                                        const std::string &user, const std::string &password, Done done)>;

/* A checkProxy hook over one Tester shared by its copies: selection 1
 * tests the server, 2 the script, 0 nothing (OK); user and password go
 * with 1 and 2. `target` as for Tester. */
CheckProxyFn CheckProxyHook(std::function<std::string()> target = {});

}  // namespace vx::proxy

#endif  // VX_SERVICES_PROXY_PROXY_H
