// Starting the websocket endpoint and reading its control answers behind
// kxws.h.
#include "kxws.h"

#include <curl/curl.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "peer_text.h"

namespace vxpeers {
namespace {

std::vector<std::string> KxwsArgs(const KxwsOptions& o) {
  std::vector<std::string> args;
  // This assignment replaces the whole list, so options that apply with or without TLS have to be
  // appended after it.
  if (o.tls) args = {"--tls", "--cert-dir", Certs().dir, "--cert", detail::CertName(o.cert)};
  if (o.verbose) args.push_back("--verbose");
  return args;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // A lone "-" means no bytes. Whitespace-separated reading in Events could not see an empty
  // column.
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

int ConnectionsReached(const Reply& r) {
  const auto pos = r.body.find("\"connections\":");
  if (pos == std::string::npos) throw std::runtime_error("vxpeers: kxws control answer: " + r.body);
  // 14 is the length of the quoted key with its colon. std::stoi skips blanks and stops at the
  // first non-digit, so {"connections": 2} gives 2.
  return std::stoi(r.body.substr(pos + 14));
}

// members is pasted in as it stands, so it must already be valid JSON. Order("\"drop\": true", 3)
// gives {"connection": 3, "drop": true}, while zero or a negative number leaves the connection
// out.
std::string Order(const std::string& members, int connection) {
  if (connection > 0) return "{\"connection\": " + std::to_string(connection) + ", " + members + "}";
  return "{" + members + "}";
}

}  // namespace

// The process arguments are built from options_, not from the moved-from parameter, so options_
// has to be declared before process_ in the class.
KxwsServer::KxwsServer(KxwsOptions options)
    : options_(std::move(options)), process_("vxpeers.kxws", KxwsArgs(options_)) {}

std::string KxwsServer::providerUrl() const {
  return std::string(tls() ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port()) + "/";
}

Reply KxwsServer::Control(const std::string& method, const std::string& path, const std::string& body) const {
  FetchOptions o;
  o.method = method;
  o.body = body;
  o.content_type = "application/json";
  if (tls()) {
    o.ca_file = Certs().ca_file;
    // Verification is on only for Cert::kLocalhost, though the CA file is set for every TLS
    // endpoint.
    o.verify = options_.cert == Cert::kLocalhost;
  }
  // providerUrl ends in a slash, so one leading slash is cut from path to avoid a double one. path
  // must not be empty, since front() is read.
  Reply r = Fetch(providerUrl() + path.substr(path.front() == '/' ? 1 : 0), o);
  // A transport error and any status but 200 both throw, so callers can parse the body without
  // checking again.
  if (r.curl_code != CURLE_OK || r.status != 200) {
    throw std::runtime_error("vxpeers: kxws " + method + " " + path + " failed: " + r.error + " " + r.body);
  }
  return r;
}

void KxwsServer::SetFaults(const std::string& json_object) const { Control("POST", "/__control/faults", json_object); }

int KxwsServer::Send(const std::string& frames_json, int connection) const {
  return ConnectionsReached(Control("POST", "/__control/kxws", Order("\"send\": " + frames_json, connection)));
}

int KxwsServer::Close(const std::string& close_json, int connection) const {
  return ConnectionsReached(Control("POST", "/__control/kxws", Order("\"close\": " + close_json, connection)));
}

int KxwsServer::Drop(int connection) const {
  return ConnectionsReached(Control("POST", "/__control/kxws", Order("\"drop\": true", connection)));
}

void KxwsServer::ResetEvents() const { Control("POST", "/__control/kxws", "{\"reset\": true}"); }

// Fetches and parses the listing anew on each call. Lines whose first word is not "event" are
// skipped.
std::vector<WsEvent> KxwsServer::Events() const {
  std::vector<WsEvent> events;
  std::istringstream in(Control("GET", "/__control/kxws?format=tsv").body);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    fields >> word;
    if (word != "event") continue;
    WsEvent ev;
    int fin = 1;
    std::string hex;
    // The line "event 2 text 1 1 0 6869" gives connection 2, kind "text", opcode 1, fin true, code
    // 0 and payload "hi". If a line ends before the fin column, fin keeps its preset 1.
    fields >> ev.connection >> ev.kind >> ev.opcode >> fin >> ev.code >> hex;
    ev.fin = fin != 0;
    ev.payload = FromHex(hex);
    events.push_back(std::move(ev));
  }
  return events;
}

bool KxwsServer::WaitForEvents(const std::function<bool(const std::vector<WsEvent>&)>& done,
                               std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The condition is tested before the clock, so even a zero deadline gets one look at the
    // events. An exception from Events ends the wait, and a slow request can carry it past the
    // deadline.
    if (done(Events())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool KxwsServer::WaitForEvent(const std::string& kind, WsEvent* found, std::chrono::milliseconds deadline) const {
  return WaitForEvents(
      [&](const std::vector<WsEvent>& events) {
        for (const WsEvent& ev : events) {
          if (ev.kind != kind) continue;
          // Copies the first match in listing order, which may be an event from before this call.
          // On a timeout *found is left untouched.
          if (found != nullptr) *found = ev;
          return true;
        }
        return false;
      },
      deadline);
}

}  // namespace vxpeers
