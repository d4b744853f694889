// Test support: the notification websocket endpoint (python3 -m
// vxpeers.kxws) run alone on loopback, plain or with TLS (wss), for the tests
// of the engine's websocket client. The client's provider URL is
// providerUrl(); it appends "kxws". Tests switch the endpoint's behaviour
// with fault switches (SetFaults, see vxpeers/kxws.py), make it send frames,
// close or drop connections, and read what it received as events.
//
// Failures to start or reach the endpoint throw std::runtime_error, like the
// other peers; the process ends with the test.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "peer.h"

namespace vxpeers {

struct KxwsOptions {
  bool tls = false;
  Cert cert = Cert::kLocalhost;  // with tls
  bool verbose = false;
};

// One thing the endpoint saw on a connection, in order.
struct WsEvent {
  int connection = 0;  // from 1; 0 for a refused upgrade
  std::string kind;    // open, refused, message, ping, pong, close, unmasked, protocol, closed
  int opcode = 0;
  bool fin = true;
  int code = 0;         // close status (-1: no payload), refusal status, or 1002/1009
  std::string payload;  // the frame's payload bytes (unmasked)
};

class KxwsServer {
 public:
  explicit KxwsServer(KxwsOptions options = {});

  int port() const { return process_.port(); }
  bool tls() const { return options_.tls; }
  // "http[s]://127.0.0.1:<port>/" (https: "localhost", the certificate's name).
  std::string providerUrl() const;

  // Control requests; they throw when the request fails.
  Reply Control(const std::string& method, const std::string& path, const std::string& body = {}) const;
  void SetFaults(const std::string& json_object) const;
  // Writes the frames (a JSON list of frame objects) in one write on the
  // connection (0: every open one); the number of connections written to.
  int Send(const std::string& frames_json, int connection = 0) const;
  // A close frame ("{}": without payload, or {"code": n, "reason": text}).
  int Close(const std::string& close_json = "{}", int connection = 0) const;
  // Ends the connection without a close frame.
  int Drop(int connection = 0) const;
  void ResetEvents() const;

  std::vector<WsEvent> Events() const;
  // Polls until an event of `kind` exists (the first such one is returned in
  // *found), or the deadline passes.
  bool WaitForEvent(const std::string& kind, WsEvent* found = nullptr,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Polls until `done` holds for the events, or the deadline passes.
  bool WaitForEvents(const std::function<bool(const std::vector<WsEvent>&)>& done,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  void Stop() { process_.Stop(); }

 private:
  KxwsOptions options_;
  PeerProcess process_;
};

}  // namespace vxpeers
