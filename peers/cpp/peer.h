// Test support: real local network peers for the tests of the toolkit and
// the engine. It starts the Python peers of ../vxpeers (an HTTP/HTTPS server
// that records what it receives, and tinyproxy as a real proxy) as child
// processes on loopback and free ports, waits until they are ready, talks to
// the server's control paths, and stops them again. It also makes the test
// certificates (once per build folder) and runs pactester.
//
// Failures to start or reach a peer throw std::runtime_error: this is test
// support, and a test that cannot get its peer should fail loudly. Peers are
// stopped by their destructors; a test process that dies takes its peers
// with it (they end when the pipe to their standard input closes).
//
// Linking this library clears the proxy variables (http_proxy, https_proxy,
// all_proxy, no_proxy, upper case too) from the test process's environment
// at start-up, so libcurl in the tests never picks a proxy up from them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vxpeers {

// The build folder of this test run: $VX_TEST_BUILD_DIR when set, else the
// CMake binary folder this library was built in.
std::string BuildDir();

// The folder that holds the Python package vxpeers (put on PYTHONPATH).
std::string PeersDir();

// Removes the proxy variables from this process's environment. Runs once at
// start-up already; call it again only before any thread is started.
void ClearProxyEnvironment();

// ---------------------------------------------------------------------------
// Test certificates

// The certificates a TLS test server can present.
enum class Cert {
  kLocalhost,   // signed by the test CA for localhost, 127.0.0.1 and ::1
  kWrongName,   // signed by the test CA for another host name only
  kExpired,     // signed by the test CA for localhost, no longer valid
  kSelfSigned,  // for localhost, signed by its own key (not by the test CA)
};

struct TestCerts {
  std::string dir;                        // <build>/testcerts
  std::string ca_file;                    // ca.pem: the one certificate a client should trust
  std::string ca_dir;                     // ca.d: the same CA as a hashed certificate folder
  std::string CertFile(Cert cert) const;  // <dir>/<name>.pem
  std::string KeyFile(Cert cert) const;   // <dir>/<name>.key
};

// The test certificates of this build folder, written on first use by
// `python3 -m vxpeers.certs` (safe when several test processes race).
const TestCerts& Certs();

// ---------------------------------------------------------------------------
// Running programs

struct CommandResult {
  int exit_status = -1;  // exit code, or 128 + signal when killed
  std::string out;       // standard output
  std::string err;       // standard error
};

// Runs argv[0] (looked up on PATH) with the proxy-free environment, waits at
// most `deadline` (then kills it and throws).
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds deadline = std::chrono::seconds(30));

// What pactester answers for the PAC file and URL (trimmed), e.g.
// "PROXY 127.0.0.1:3128; DIRECT". `host` defaults to the URL's host and
// `client_ip` is what the script's myIpAddress() reports when given.
// Throws when pactester fails.
std::string PacTest(const std::string& pac_file, const std::string& url,
                    const std::string& host = {}, const std::string& client_ip = {});

// A peer program started with `/usr/bin/python3 -m <module> <args>` in its own
// process group; ready when it printed "READY <port>".
class PeerProcess {
 public:
  PeerProcess(const std::string& module, const std::vector<std::string>& args,
              std::chrono::milliseconds deadline = std::chrono::seconds(30));
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Ends the process group: SIGTERM, then SIGKILL after 5 seconds. Idempotent.
  void Stop();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // the peer ends when this closes
  int port_ = 0;
};

// ---------------------------------------------------------------------------
// A small HTTP client for the tests and the control paths (libcurl)

struct FetchOptions {
  std::string method = "GET";  // "GET", "POST", "PUT", "DELETE", "HEAD"
  std::string body;            // sent for every method but GET and HEAD
  std::string content_type;    // of the body, when not empty
  std::string ca_file;         // CURLOPT_CAINFO (unset: libcurl's default bundle)
  std::string ca_dir;          // CURLOPT_CAPATH (unset: none, never the system folder)
  bool verify = true;          // TLS peer and host verification
  std::string proxy;           // proxy URL; empty: no proxy at all
  std::string proxy_userpwd;   // "user:password" for the proxy, when not empty
  bool tunnel = false;         // CONNECT through the proxy even for http://
  long timeout_ms = 15000;     // whole transfer
};

struct Reply {
  int curl_code = 0;        // CURLcode of the transfer
  std::string error;        // libcurl's error text when curl_code != 0
  long status = 0;          // HTTP status of the last response
  long connect_status = 0;  // the proxy's answer to CONNECT, when tunnelling
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of every response, trimmed
  std::string Header(std::string_view name) const;           // last value of that name, or ""
};

// One request on a fresh connection. Never throws for network failures:
// they are in curl_code and error.
Reply Fetch(const std::string& url, const FetchOptions& options = {});

// ---------------------------------------------------------------------------
// The test HTTP server (python3 -m vxpeers.httpd)

struct RequestRecord {
  int index = 0;       // server-wide request number, from 1
  int connection = 0;  // connection id, from 1
  int client_port = 0;
  std::string method;
  std::string target;  // path and query as sent
  long long body_length = 0;
  std::string body_sha256;
  std::string content_type;
};

// Statistics since the server started or was last reset. Control requests
// are never counted.
struct Stats {
  int requests = 0;
  int connections = 0;               // connections that carried counted requests
  int tls_failures = 0;              // TLS handshakes that failed
  std::map<std::string, int> paths;  // request path -> count
  std::vector<int> client_ports;     // distinct, ascending
  std::map<std::string, long long> counters;
  std::vector<RequestRecord> records;  // the last 256, oldest first
  int PathCount(std::string_view path) const;
};

// The statistics from the TSV form of GET /__control/stats.
Stats ParseStats(const std::string& tsv);

struct HttpServerOptions {
  bool tls = false;
  Cert cert = Cert::kLocalhost;  // with tls
  bool verbose = false;          // log every request to the test's stderr
  std::vector<std::string> extra_args;

  // Options of an HTTPS server presenting `cert`.
  static HttpServerOptions Tls(Cert cert = Cert::kLocalhost) {
    HttpServerOptions o;
    o.tls = true;
    o.cert = cert;
    return o;
  }
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});

  int port() const { return process_.port(); }
  bool tls() const { return options_.tls; }
  std::string host_port() const;                                    // "127.0.0.1:<port>"
  std::string base_url(std::string_view host = "127.0.0.1") const;  // "http[s]://host:port"
  std::string url(std::string_view path_and_query, std::string_view host = "127.0.0.1") const;
  std::string ca_file() const { return Certs().ca_file; }

  // Control paths; these throw when the control request fails. A TLS server
  // with another certificate than kLocalhost is controlled without verification.
  Reply Control(const std::string& method, const std::string& path,
                const std::string& body = {}) const;
  Stats GetStats() const;
  std::string RequestsJson(int last = 0) const;  // full records, bodies included
  void Reset() const;
  void SetFaults(const std::string& json_object) const;                   // e.g. {"fail_next": 1}
  void PutPac(const std::string& name, const std::string& script) const;  // at /pac/<name>

  void Stop() { process_.Stop(); }

 private:
  HttpServerOptions options_;
  PeerProcess process_;
};

// ---------------------------------------------------------------------------
// The test proxy (tinyproxy through python3 -m vxpeers.proxy)

struct ProxyOptions {
  std::string user;  // Basic authentication when not empty
  std::string password;
  std::vector<int> connect_ports;  // CONNECT allowed to 443 and these; empty: any port
};

class Proxy {
 public:
  explicit Proxy(ProxyOptions options = {});
  ~Proxy();

  int port() const { return process_->port(); }
  std::string host_port() const;            // "127.0.0.1:<port>"
  std::string url() const;                  // "http://127.0.0.1:<port>"
  std::string dir() const { return dir_; }  // tinyproxy.conf and tinyproxy.log
  // The request lines tinyproxy logged so far, oldest first, e.g.
  // "GET http://127.0.0.1:4711/echo HTTP/1.1" or "CONNECT localhost:4712 HTTP/1.1"
  // (its own readiness probes left out).
  std::vector<std::string> RequestLines() const;
  void Stop();

 private:
  std::string dir_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace vxpeers
