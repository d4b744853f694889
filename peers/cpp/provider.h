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
  // The emulator module to run. Every emulator has "sendEmail"; it takes
  // "--mail-store DIR" and "--mail-relay PORT" in extra_args.
  std::string module = "vxpeers.provider";
  // Port to listen on; 0: a free one. Restart() keeps the port it got.
  int port = 0;
  // The box endpoint's store (a SQLite file, created when missing). Empty: a
  // file in the emulator's run folder, removed with it; a path given here is
  // the test's and outlives the emulator, so that another emulator started
  // on it finds the same boxes, records and chunks.
  std::string box_db;
  // HTTPS and WSS presenting `cert` (a test certificate, Certs()); url()
  // then begins with "https://" and the installation settings name the test
  // CA (`trustedCertificates`), so that a client of this emulator trusts it
  // and nothing else beyond its system's store.
  bool tls = false;
  Cert cert = Cert::kLocalhost;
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

// One member of a box on the box endpoint.
struct BoxMemberSpec {
  std::string email;
  std::string access_code;
  int role_id = 4;  // 5: owner
  std::string name, notes, meta, cipher;  // stored as given (the "users" record)
};

// One request to the box endpoint as the emulator received and answered it
// (GET /__control/box/requests?format=tsv), in arrival order since the last
// Reset().
struct BoxRequestRecord {
  int index = 0;           // the server's request number
  long long box_id = 0;    // "boxId" as sent (0 when missing or not an integer)
  std::string op;          // "op" as sent
  std::string data_type;   // "dataType" of a push, else ""
  std::string data;        // the form field "data" exactly as received
  bool common_first = false;  // the first six keys were op, clientOs, clientVersion,
                              // boxId, email, accessCode in this order
  bool has_file = false;   // a form field "file" came with it:
  std::string file_name;   // its file name in the part header
  long long file_length = 0;
  std::string file_sha1;   // upper-case hexadecimal
  std::string answer;      // "OK", "ERROR", "INVALID", "chunk" (requestFile bytes),
                           // "raw" (a switched body), "dropped", "cut" (body cut short)
  int code = 0;            // the refusal code, 0 when none
};

// One chunk as an independent reading of the chunk format gives it.
struct ChunkInfo {
  int num = 0;
  long long size = 0;  // encrypted bytes
  std::string name;    // "<num>_<SHA-1 of the encrypted bytes, upper case>"
};

class ProviderEmulator {
 public:
  explicit ProviderEmulator(ProviderOptions options = {});
  ~ProviderEmulator();
  ProviderEmulator(const ProviderEmulator&) = delete;
  ProviderEmulator& operator=(const ProviderEmulator&) = delete;

  int port() const { return process_->port(); }
  // The provider URL "http://127.0.0.1:<port>" ("https://" with tls; no
  // trailing "/"); what a successful lookup answers unless the account or a
  // switch says otherwise.
  std::string url() const;
  // url() + "/vexano2.php": the protocol endpoint.
  std::string protoUrl() const;
  // url() + "/pls/%d/": "%d" stands for the host number 1 to 3.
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

  // Control paths; these throw when the control request fails. Over TLS they
  // trust the test CA; an emulator presenting another certificate than
  // kLocalhost is controlled without checks (as HttpServer is).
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

  // --- the box endpoint (box.php) ---
  // url() + "/box.php": the provider URL ending in "/" with "box.php".
  std::string boxUrl() const;
  // The SQLite file of the box store.
  std::string boxDbPath() const { return box_db_; }
  // Makes a box whose first member (the owner, role 5) is `email` with
  // `access_code`; returns the provider's box id.
  long long AddBox(const std::string& email, const std::string& access_code,
                   const std::string& name = {}) const;
  // Adds a member; returns its record id ("users" table).
  long long AddBoxMember(long long box_id, const BoxMemberSpec& member) const;
  long long AddBoxMember(long long box_id, const std::string& email,
                         const std::string& access_code, int role_id = 4) const;
  // Removes a box with all its records and chunks (its requests then get 48).
  void RemoveBox(long long box_id) const;
  // The box's records as JSON text: {"boxId", "name", "microTime", "users",
  // "files", "versions", "events"}; each a list of records with the members
  // a pull carries ("nodeId", "id", "microTime", ...), versions also with
  // "chunkCount" (chunks the size calls for), "complete" and "chunks"
  // ([{"num", "name", "size", "sum"}]). Throws for an unknown box.
  std::string BoxRecords(long long box_id) const;
  // Box requests since the last Reset(), in arrival order.
  std::vector<BoxRequestRecord> BoxRequests() const;
  // The stored bytes of a chunk; throws when there is none.
  std::string ChunkBytes(const std::string& object_name, int chunk_num) const;
  // Damages a stored chunk for good: "flip" (one bit of byte 0 flipped, the
  // Check-Sum answered stays that of the bytes as uploaded), "shorten" (the
  // last 16 bytes dropped; Check-Sum of the shortened bytes), "empty" (no
  // bytes; the answer is an empty body). Throws for an unknown chunk.
  void CorruptChunk(const std::string& object_name, int chunk_num,
                    const std::string& how) const;
  // Decrypts a stored version with the box key (hexadecimal) and the IV of
  // its recipe, independently of the client: JSON text {"ok", "error",
  // "chunks", "plainSize", "plainSha1" (lower case), "chkSumMatches"}.
  std::string BoxContentCheck(const std::string& object_name, const std::string& key_hex) const;
  // Fault switches of the box endpoint (same store as SetFaults; see
  // peers/README.md), e.g. {"box_fail_push_updateFile": {"code": 48, "count": 2}}.
  void SetBoxFaults(const std::string& json_object) const { SetFaults(json_object); }

  // Stops the program and starts it again on the same port, run folder and
  // box store (sessions, switches and statistics start afresh).
  void Restart();
  // The same, presenting `cert` from now on (an emulator with tls only).
  void Restart(Cert cert);
  // Stops the program but keeps its run folder and box store, so that a
  // later Restart() brings it back on the same port (the provider off-line).
  void Pause();

  void Stop();

 private:
  void Start();
  std::string box_db_;
  int port_ = 0;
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

// A box-endpoint form: the field "data" with `data` and, when `file` is given,
// the file part "file" (file name `file_name`, no content type) with its bytes.
FormBody BoxForm(const std::string& data, const std::string* file = nullptr,
                 const std::string& file_name = "chunk");

// The chunks of a plain file in the content chunk format (5,242,879 plain
// bytes each, CBC-AES-256 with PKCS padding under `key_hex` and `iv_hex`),
// computed by the emulator's own Python code (python3 -m vxpeers.boxep chunks);
// with `out_dir`, the chunk files are written there as well. Throws on failure.
std::vector<ChunkInfo> ExpectedChunks(const std::string& plain_file, const std::string& key_hex,
                                      const std::string& iv_hex,
                                      const std::string& out_dir = {});

}  // namespace vxpeers
