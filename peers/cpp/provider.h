// Test support: the provider emulator (python3 -m vxpeers.provider), a real
// program that plays the user's provider and its provider lookup service on
// loopback, with its own cryptography. A test starts one, points the client
// at installSettingsPath() (the installation settings with the lookup
// service's public keys, the lookup hosts' URL pattern and the default
// identity) and at url() or the lookup, switches faults on through the
// server's fault switches and reads what happened from the counters.
//
// Key material is made once per build folder in <build>/testkeys (private
// parts stay there); each emulator writes its own installation settings into
// a fresh folder under <build>/peers-run. Failures to start or to reach the
// emulator throw std::runtime_error, like the other peers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peer.h"

namespace vxpeers {

struct ProviderOptions {
  std::string user = "alice@vxpeers.test";  // the first account
  std::string password = "alice's password";
  bool verbose = false;  // log every request to the test's stderr
  std::vector<std::string> extra_args;
  // The emulator module to run: vxpeers.mailops adds "sendEmail" (and takes
  // "--mail-store DIR" in extra_args).
  std::string module = "vxpeers.provider";
};

// One lookup request as the emulator saw it, in arrival order.
struct LookupRecord {
  int host = 0;            // 1 to 3
  std::string status;      // "OK", "INVALID", "ERROR", "dropped"
  std::string email_hash;  // as sent
  std::string salt;        // passHashSalt as sent
};

// One provider session.
struct SessionRecord {
  std::string id;    // webSessionId
  std::string user;  // empty before login
  bool logged_in = false;
};

// The emulator's own view (GET /__control/provider?format=tsv).
struct ProviderView {
  std::vector<LookupRecord> lookups;
  std::vector<SessionRecord> sessions;
  bool has_login = false;  // the last login data that decrypted and verified:
  int login_key_id = 0;
  std::string login_identity_hash;
  std::string login_user;
  std::vector<int> LookupHosts() const;  // host numbers in the order tried
};

// One transaction registered with the clearing service ("newTransaction").
struct TransactionRecord {
  std::vector<std::string> tids;
  std::string container_key;            // as the client boxed it
  std::string container_hash;
  std::string identity_hash;            // "" when the sender used the default identity
  std::vector<std::string> recipients;  // lower case, in order
  int clearing_key_id = 0;
};

// One key request ("requestKey") as the clearing service answered it.
struct KeyRequestRecord {
  bool ok = false;
  int code = 0;                // the refusal code
  std::string tid;             // answered, "" when none
  std::string container_hash;  // as opened from the request, "" when it did not open
  std::string identity_hash;   // as sent, "" when none
};

// The clearing service's view (GET /__control/clearing?format=tsv).
struct ClearingView {
  std::vector<TransactionRecord> transactions;  // in registration order
  std::vector<KeyRequestRecord> key_requests;   // in arrival order
  std::vector<std::string> containers;          // ids served by "getVxn"
};

class ProviderEmulator {
 public:
  explicit ProviderEmulator(ProviderOptions options = {});
  ~ProviderEmulator();
  ProviderEmulator(const ProviderEmulator&) = delete;
  ProviderEmulator& operator=(const ProviderEmulator&) = delete;

  int port() const { return process_->port(); }
  // The provider URL "http://127.0.0.1:<port>" (no trailing "/"); what a
  // successful lookup answers unless the account or a switch says otherwise.
  std::string url() const;
  // url() + "/vexano2.php": the protocol endpoint.
  std::string protoUrl() const;
  // "http://127.0.0.1:<port>/pls/%d/": "%d" stands for the host number 1 to 3.
  std::string lookupUrlPattern() const;
  std::string lookupUrl(int host) const;  // the pattern filled in
  // The installation settings INI (section [toolkit]) for the client.
  std::string installSettingsPath() const { return dir_ + "/installation.ini"; }
  // Folder of the key material (private parts: material.json).
  std::string keysDir() const;
  const ProviderOptions& options() const { return options_; }

  // One value of the installation settings written for this emulator
  // (e.g. "plsKey2"), "" when missing; "defaultIdentity" is unescaped.
  std::string InstallSetting(const std::string& key) const;

  // Control paths; these throw when the control request fails.
  Reply Control(const std::string& method, const std::string& path,
                const std::string& body = {}) const;
  Stats GetStats() const;
  long long Counter(const std::string& name) const;  // 0 when never counted
  void Reset() const;                                // statistics, switches, sessions, lookups
  void SetFaults(const std::string& json_object) const;
  // Merges provider settings, e.g. {"accounts": {"bob": {"password": "pw"}}}.
  void Configure(const std::string& json_object) const;
  void KillSessions() const;
  ProviderView View() const;

  // The clearing service: what it registered and answered; a container text
  // stored byte for byte and served by "getVxn" under `id`, or removed.
  ClearingView Clearing() const;
  void StoreContainer(const std::string& id, const std::string& text) const;
  void RemoveContainer(const std::string& id) const;

  void Stop();

 private:
  ProviderOptions options_;
  std::string dir_;
  std::unique_ptr<PeerProcess> process_;
};

// The test key material folder of this build (made on first use).
std::string TestKeysDir();

// Runs `python3 -m vxpeers.keys <args>` (e.g. {"verify", key, message,
// signature}); the result of the tool.
CommandResult KeysTool(const std::vector<std::string>& args);

// Runs `python3 -m vxpeers.provclient --ini <settings> --user U --password P
// <steps>` against the emulator: one output line per step.
CommandResult ProviderClient(const ProviderEmulator& emulator,
                             const std::vector<std::string>& steps, const std::string& user = {},
                             const std::string& password = {});

// A multipart/form-data body holding one field "data" with `text`, and its
// content type, as the client posts them.
struct FormBody {
  std::string body;
  std::string content_type;
};
FormBody DataForm(const std::string& text);

}  // namespace vxpeers
