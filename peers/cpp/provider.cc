// Starting the provider emulator, its key material and the parsing of its
// control answers behind provider.h.
#include "provider.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

#include "peer_text.h"

namespace vxpeers {
namespace {

using detail::Failure;
using detail::kPython;
using detail::Split;
using detail::Trim;

// argv of a vxpeers module run through env(1), so that it finds the package.
std::vector<std::string> PythonModule(const std::string& module,
                                      const std::vector<std::string>& args) {
  // env reads NAME=value words until the first word without "=", which it runs as the command, so
  // the assignments must stay ahead of kPython. Words after the module name reach the module as
  // its own arguments, which is why `args` goes last.
  std::vector<std::string> argv = {"env",
                                   "PYTHONPATH=" + PeersDir(),
                                   "PYTHONDONTWRITEBYTECODE=1",
                                   "PYTHONNOUSERSITE=1",
                                   kPython,
                                   "-m",
                                   module};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Makes a fresh folder for each emulator, so that several can run side by side without sharing
// settings or a default box store.
std::string MakeRunDir() {
  std::filesystem::path parent = std::filesystem::path(BuildDir()) / "peers-run";
  std::error_code ec;
  // A parent folder that already exists is no error, and a real failure is not checked here: it
  // surfaces as the mkdtemp failure below.
  std::filesystem::create_directories(parent, ec);
  std::string tmpl = (parent / "provider-XXXXXX").string();
  // mkdtemp overwrites the six X characters inside `tmpl` itself, so the string returned
  // afterwards is the name of the folder made.
  if (!mkdtemp(tmpl.data())) throw Failure("mkdtemp " + tmpl + ": " + std::strerror(errno));
  return tmpl;
}

}  // namespace

// Runs the key tool once per process and keeps the folder it prints. If the lambda throws,
// call_once leaves the flag unset, so the next caller tries again instead of getting an empty
// path.
std::string TestKeysDir() {
  static std::string dir;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string wanted = BuildDir() + "/testkeys";
    auto r = RunCommand(PythonModule("vxpeers.keys", {wanted}), std::chrono::seconds(120));
    if (r.exit_status != 0)
      throw Failure("making the test keys failed (" + std::to_string(r.exit_status) +
                    "): " + r.err);
    // The path comes from the tool's standard output; Trim drops the line end that would otherwise
    // become part of it.
    dir = Trim(r.out);
  });
  return dir;
}

CommandResult KeysTool(const std::vector<std::string>& args) {
  return RunCommand(PythonModule("vxpeers.keys", args), std::chrono::seconds(60));
}

// An empty `user` or `password` falls back to the emulator's own account, so an empty credential
// cannot be sent through here. The steps follow the options on the command line.
CommandResult ProviderClient(const ProviderEmulator& emulator,
                             const std::vector<std::string>& steps, const std::string& user,
                             const std::string& password) {
  std::vector<std::string> args = {
      "--ini",      emulator.installSettingsPath(),
      "--user",     user.empty() ? emulator.options().user : user,
      "--password", password.empty() ? emulator.options().password : password,
      "--provider", emulator.url()};
  args.insert(args.end(), steps.begin(), steps.end());
  return RunCommand(PythonModule("vxpeers.provclient", args), std::chrono::seconds(60));
}

FormBody DataForm(const std::string& text) {
  std::random_device random;
  // The boundary must not occur in `text`, which is inserted unescaped; two random draws make a
  // clash very unlikely. BoxForm reads the boundary back from the content type, as what follows
  // its first "=".
  std::string boundary = "vxpeers-form-" + std::to_string(random()) + std::to_string(random());
  FormBody form;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  form.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n" + text +
              "\r\n--" + boundary + "--\r\n";
  return form;
}

// --- ProviderEmulator ---

ProviderEmulator::ProviderEmulator(ProviderOptions options)
    : options_(std::move(options)), dir_(MakeRunDir()) {
  // Settled before Start(), which passes both values on. A box store inside dir_ is deleted with
  // the run folder, while a path from the options lies outside the emulator's care and is kept.
  box_db_ = options_.box_db.empty() ? dir_ + "/boxes.sqlite" : options_.box_db;
  port_ = options_.port;
  try {
    Start();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the run folder has to be removed here.
    // The error code overload keeps a cleanup problem from replacing the exception that is
    // rethrown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

// Builds the command line from the current options and members each time, which is how Restart()
// picks up a changed certificate while keeping the run folder, box store and port.
void ProviderEmulator::Start() {
  std::vector<std::string> args = {"--keys",   TestKeysDir(),     "--install-ini",
                                   installSettingsPath(),         "--user",
                                   options_.user,                 "--password",
                                   options_.password,             "--box-db",
                                   box_db_,  "--port",            std::to_string(port_)};
  if (options_.verbose) args.push_back("--verbose");
  if (options_.tls) {
    const TestCerts& certs = Certs();
    // The module takes the certificate's bare name along with its folder, so the folder and
    // extension are cut from the path: a file "expired.pem" would give "expired".
    const std::string name = std::filesystem::path(certs.CertFile(options_.cert)).stem();
    args.insert(args.end(), {"--tls", "--cert-dir", certs.dir, "--cert", name});
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  // The new process is constructed before the assignment destroys the old one, so on a restart the
  // old one must already be stopped, or both would want the same port.
  process_ = std::make_unique<PeerProcess>(options_.module, args);
  // With port 0 the first start gets a free port; storing it makes later starts ask for that same
  // number, so URLs handed out earlier stay valid.
  port_ = process_->port();
}

ProviderEmulator::~ProviderEmulator() { Stop(); }

void ProviderEmulator::Restart() {
  if (process_) process_->Stop();
  Start();
}

void ProviderEmulator::Restart(Cert cert) {
  if (!options_.tls) throw Failure("a certificate needs an emulator with tls");
  // Stored in the options rather than passed along, because both Start() and the verification
  // choice in Control() read it from there.
  options_.cert = cert;
  Restart();
}

// Leaves process_ and dir_ in place, unlike Stop(), which also deletes the run folder and with it
// the installation settings and a default box store.
void ProviderEmulator::Pause() {
  if (process_) process_->Stop();
}

// May run twice, once by an explicit call and again from the destructor. Removing a folder that is
// already gone is not an error for remove_all.
void ProviderEmulator::Stop() {
  if (process_) process_->Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string ProviderEmulator::url() const {
  return (options_.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

std::string ProviderEmulator::protoUrl() const { return url() + "/vexano2.php"; }

std::string ProviderEmulator::lookupUrlPattern() const { return url() + "/pls/%d/"; }

// Must keep the same shape as lookupUrlPattern(): host 2 gives url() + "/pls/2/", just what the
// pattern gives with 2 for "%d".
std::string ProviderEmulator::lookupUrl(int host) const {
  return url() + "/pls/" + std::to_string(host) + "/";
}

std::string ProviderEmulator::keysDir() const { return TestKeysDir(); }

// Reads the file afresh on each call and returns the first match in section [toolkit]. A file that
// cannot be opened yields no lines and so gives "", the same as a missing key.
std::string ProviderEmulator::InstallSetting(const std::string& key) const {
  std::ifstream in(installSettingsPath());
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      in_section = t == "[toolkit]";
      continue;
    }
    auto eq = t.find('=');
    if (!in_section || eq == std::string::npos || Trim(t.substr(0, eq)) != key) continue;
    // Only the first "=" separates key and value, so a value may contain more of them: "a = b=="
    // gives the key "a" and the value "b==".
    std::string value = Trim(t.substr(eq + 1));
    if (key != "defaultIdentity") return value;
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      // Handles each escape pair in one pass: backslash and "n" become a newline, and a backslash
      // before another character yields that character. A lone backslash at the end has no partner
      // and is kept.
      if (value[i] == '\\' && i + 1 < value.size()) {
        out += value[i + 1] == 'n' ? '\n' : value[i + 1];
        ++i;
      } else {
        out += value[i];
      }
    }
    return out;
  }
  return {};
}

// The shared path of the control methods. It throws only when the transfer itself fails; an HTTP
// error status comes back in the Reply, and the callers decide what it means.
Reply ProviderEmulator::Control(const std::string& method, const std::string& path,
                                const std::string& body) const {
  FetchOptions o;
  o.method = method;
  o.body = body;
  o.content_type = "application/json";
  if (options_.tls) {
    o.ca_file = Certs().ca_file;
    // The other test certificates are meant to fail a check, by name, date or issuer, so verifying
    // them would cut the test off from its own emulator.
    o.verify = options_.cert == Cert::kLocalhost;
  }
  Reply r = Fetch(url() + path, o);
  if (r.curl_code != CURLE_OK) throw Failure(method + " " + path + " failed: " + r.error);
  return r;
}

Stats ProviderEmulator::GetStats() const {
  Reply r = Control("GET", "/__control/stats?format=tsv");
  if (r.status != 200) throw Failure("stats answered " + std::to_string(r.status));
  return ParseStats(r.body);
}

// Fetches the whole statistics for each call. To compare several counters at one moment, take a
// single GetStats() result instead.
long long ProviderEmulator::Counter(const std::string& name) const {
  auto stats = GetStats();
  auto it = stats.counters.find(name);
  return it == stats.counters.end() ? 0 : it->second;
}

void ProviderEmulator::Reset() const {
  Reply r = Control("POST", "/__control/reset");
  if (r.status != 200) throw Failure("reset answered " + std::to_string(r.status));
}

void ProviderEmulator::SetFaults(const std::string& json_object) const {
  Reply r = Control("POST", "/__control/faults", json_object);
  if (r.status != 200) throw Failure("faults answered " + std::to_string(r.status) + ": " + r.body);
}

void ProviderEmulator::Configure(const std::string& json_object) const {
  Reply r = Control("POST", "/__control/provider", json_object);
  if (r.status != 200)
    throw Failure("provider settings answered " + std::to_string(r.status) + ": " + r.body);
}

void ProviderEmulator::KillSessions() const {
  Reply r = Control("POST", "/__control/provider/kill");
  if (r.status != 200) throw Failure("kill answered " + std::to_string(r.status));
}

// Turns tab-separated lines into records by their first field. Split returns at least one element
// even for an empty line, so f[0] exists, and the empty piece after a final newline matches no
// branch. Unknown or short lines are skipped, but a number field that does not parse makes
// std::stoi throw.
ProviderView ProviderEmulator::View() const {
  Reply r = Control("GET", "/__control/provider?format=tsv");
  if (r.status != 200) throw Failure("provider view answered " + std::to_string(r.status));
  ProviderView view;
  for (const auto& line : Split(r.body, '\n')) {
    auto f = Split(line, '\t');
    if (f[0] == "lookup" && f.size() >= 5) {
      // A "-" stands for an empty field here: "lookup", "2", "OK", "-", "-" becomes host 2 with
      // status "OK" and empty hash and salt.
      view.lookups.push_back(
          {std::stoi(f[1]), f[2], f[3] == "-" ? "" : f[3], f[4] == "-" ? "" : f[4]});
    } else if (f[0] == "session" && f.size() >= 4) {
      view.sessions.push_back({f[1], f[2] == "-" ? "" : f[2], f[3] == "1"});
    } else if (f[0] == "login" && f.size() >= 4) {
      // There is one set of login fields, so if several login lines came, the last would win.
      // has_login tells "no login yet" apart from a key id of 0.
      view.has_login = true;
      view.login_key_id = std::stoi(f[1]);
      view.login_identity_hash = f[2] == "-" ? "" : f[2];
      view.login_user = f[3];
    }
  }
  return view;
}

ClearingView ProviderEmulator::Clearing() const {
  Reply r = Control("GET", "/__control/clearing?format=tsv");
  if (r.status != 200) throw Failure("clearing view answered " + std::to_string(r.status));
  auto text = [](const std::string& field) { return field == "-" ? std::string() : field; };
  // The "-" case needs its own branch because Split of an empty string gives one empty element,
  // not an empty list. "a,b" gives two entries.
  auto list = [](const std::string& field) {
    return field == "-" ? std::vector<std::string>() : Split(field, ',');
  };
  ClearingView view;
  for (const auto& line : Split(r.body, '\n')) {
    auto f = Split(line, '\t');
    if (f[0] == "transaction" && f.size() >= 7) {
      // The braces fill TransactionRecord by position, so the order here must follow the order of
      // its members; the same holds for the key request below.
      view.transactions.push_back(
          {list(f[1]), f[2], f[3], text(f[4]), list(f[5]), std::stoi(f[6])});
    } else if (f[0] == "keyrequest" && f.size() >= 6) {
      view.key_requests.push_back(
          {f[1] == "OK", std::stoi(f[2]), text(f[3]), text(f[4]), text(f[5])});
    } else if (f[0] == "container" && f.size() >= 2) {
      view.containers.push_back(f[1]);
    }
  }
  return view;
}

void ProviderEmulator::StoreContainer(const std::string& id, const std::string& text) const {
  Reply r = Control("PUT", "/__control/vxn/" + id, text);
  if (r.status != 200) throw Failure("storing container " + id + " answered " +
                                     std::to_string(r.status));
}

void ProviderEmulator::RemoveContainer(const std::string& id) const {
  // The reply is dropped, so the status of the answer has no effect here; only a failed transfer
  // throws.
  Control("DELETE", "/__control/vxn/" + id);
}

// --- the box endpoint ---

namespace {

// The integer after "\"<member>\": " in a reply written by Python's json module.
long long JsonInteger(const std::string& body, const std::string& member) {
  // The opening quote is part of the marker, so looking for "id" does not stop at "boxId". The
  // space after the colon is needed too, as Python's json module writes it by default. The first
  // match counts.
  std::string marker = "\"" + member + "\": ";
  auto at = body.find(marker);
  if (at == std::string::npos) throw Failure("no " + member + " in " + body);
  // std::stoll stops at the first character that is no digit, so "12, ..." gives 12 without
  // finding the end of the number first.
  return std::stoll(body.substr(at + marker.size()));
}

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall into the control
  // character branch; they are copied unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Undoes the escaping that lets tabs and newlines travel inside a tab-separated line, so it must
// run after Split. Going left to right keeps an escaped backslash followed by "n" as a backslash
// and an "n", not a newline.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 1 < field.size()) {
      char next = field[++i];
      out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::string ProviderEmulator::boxUrl() const { return url() + "/box.php"; }

long long ProviderEmulator::AddBox(const std::string& email, const std::string& access_code,
                                   const std::string& name) const {
  Reply r = Control("POST", "/__control/box",
                    "{\"email\": " + JsonText(email) + ", \"accessCode\": " +
                        JsonText(access_code) + ", \"name\": " + JsonText(name) + "}");
  if (r.status != 200) throw Failure("making a box answered " + std::to_string(r.status) + ": " +
                                     r.body);
  return JsonInteger(r.body, "boxId");
}

long long ProviderEmulator::AddBoxMember(long long box_id, const BoxMemberSpec& m) const {
  std::string body = "{\"email\": " + JsonText(m.email) +
                     ", \"accessCode\": " + JsonText(m.access_code) +
                     ", \"roleId\": " + std::to_string(m.role_id) +
                     ", \"name\": " + JsonText(m.name) + ", \"notes\": " + JsonText(m.notes) +
                     ", \"meta\": " + JsonText(m.meta) + ", \"cipher\": " + JsonText(m.cipher) +
                     "}";
  Reply r = Control("POST", "/__control/box/" + std::to_string(box_id) + "/members", body);
  if (r.status != 200) throw Failure("adding a member answered " + std::to_string(r.status) +
                                     ": " + r.body);
  return JsonInteger(r.body, "id");
}

long long ProviderEmulator::AddBoxMember(long long box_id, const std::string& email,
                                         const std::string& access_code, int role_id) const {
  // The fields not set here keep the defaults of BoxMemberSpec, so name, notes, meta and cipher
  // are sent as empty strings.
  BoxMemberSpec m;
  m.email = email;
  m.access_code = access_code;
  m.role_id = role_id;
  return AddBoxMember(box_id, m);
}

void ProviderEmulator::RemoveBox(long long box_id) const {
  Reply r = Control("DELETE", "/__control/box/" + std::to_string(box_id));
  if (r.status != 200) throw Failure("removing box " + std::to_string(box_id) + " answered " +
                                     std::to_string(r.status));
}

std::string ProviderEmulator::BoxRecords(long long box_id) const {
  Reply r = Control("GET", "/__control/box/" + std::to_string(box_id));
  if (r.status != 200) throw Failure("box " + std::to_string(box_id) + " answered " +
                                     std::to_string(r.status));
  return r.body;
}

std::vector<BoxRequestRecord> ProviderEmulator::BoxRequests() const {
  Reply r = Control("GET", "/__control/box/requests?format=tsv");
  if (r.status != 200) throw Failure("box requests answered " + std::to_string(r.status));
  std::vector<BoxRequestRecord> out;
  auto text = [](const std::string& field) {
    // "-" is tested on the raw field, before unescaping, because it marks an absent value.
    return field == "-" ? std::string() : Unescape(field);
  };
  for (const auto& line : Split(r.body, '\n')) {
    auto f = Split(line, '\t');
    // All twelve fields are required, since f[11] is read below; the empty piece after the last
    // newline is dropped here as well.
    if (f[0] != "request" || f.size() < 12) continue;
    BoxRequestRecord rec;
    rec.index = std::stoi(f[1]);
    rec.box_id = std::stoll(f[2]);
    rec.op = text(f[3]);
    rec.data_type = text(f[4]);
    rec.common_first = f[5] == "1";
    rec.answer = text(f[6]);
    rec.code = std::stoi(f[7]);
    // The length column doubles as the file marker: "-" means no file part, while "0" is a file
    // part with no bytes. Without a file, the length, hash and name keep their defaults.
    rec.has_file = f[8] != "-";
    if (rec.has_file) {
      rec.file_length = std::stoll(f[8]);
      rec.file_sha1 = f[9];
      rec.file_name = text(f[10]);
    }
    // Not passed through text(): a form field holding just "-" has to be reported as "-", not as
    // empty.
    rec.data = Unescape(f[11]);
    out.push_back(std::move(rec));
  }
  return out;
}

std::string ProviderEmulator::ChunkBytes(const std::string& object_name, int chunk_num) const {
  Reply r = Control("GET", "/__control/box/chunk/" + object_name + "/" + std::to_string(chunk_num));
  if (r.status != 200) throw Failure("chunk " + std::to_string(chunk_num) + " of " + object_name +
                                     " answered " + std::to_string(r.status));
  return r.body;
}

void ProviderEmulator::CorruptChunk(const std::string& object_name, int chunk_num,
                                    const std::string& how) const {
  Reply r = Control("POST", "/__control/box/chunk/" + object_name + "/" +
                                std::to_string(chunk_num) + "?how=" + how);
  if (r.status != 200) throw Failure("damaging chunk " + std::to_string(chunk_num) + " of " +
                                     object_name + " answered " + std::to_string(r.status) +
                                     ": " + r.body);
}

std::string ProviderEmulator::BoxContentCheck(const std::string& object_name,
                                              const std::string& key_hex) const {
  // Only the HTTP status is judged here; whether the decryption worked is told by "ok" in the
  // returned JSON, which the caller has to read.
  Reply r = Control("GET", "/__control/box/content/" + object_name + "?key=" + key_hex);
  if (r.status != 200) throw Failure("content check of " + object_name + " answered " +
                                     std::to_string(r.status));
  return r.body;
}

// A null `file` gives a form without a file part, while a pointer to an empty string gives a file
// part with no bytes.
FormBody BoxForm(const std::string& data, const std::string* file, const std::string& file_name) {
  FormBody form = DataForm(data);
  if (!file) return form;
  std::string boundary = form.content_type.substr(form.content_type.find('=') + 1);
  std::string closing = "--" + boundary + "--\r\n";
  // Cuts the closing delimiter off DataForm's body so that a second part can follow. The length
  // must match the end DataForm writes; the line break before the delimiter stays and ends the
  // "data" part.
  form.body.resize(form.body.size() - closing.size());
  form.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
               file_name + "\"\r\n\r\n" + *file + "\r\n" + closing;
  return form;
}

std::vector<ChunkInfo> ExpectedChunks(const std::string& plain_file, const std::string& key_hex,
                                      const std::string& iv_hex, const std::string& out_dir) {
  std::vector<std::string> args = {"chunks", key_hex, iv_hex, plain_file};
  if (!out_dir.empty()) args.push_back(out_dir);
  // Runs a separate Python program, so the result does not depend on the C++ client's own
  // chunking.
  auto r = RunCommand(PythonModule("vxpeers.boxep", args), std::chrono::seconds(120));
  if (r.exit_status != 0) throw Failure("chunking " + plain_file + " failed: " + r.err);
  std::vector<ChunkInfo> out;
  for (const auto& line : Split(r.out, '\n')) {
    auto f = Split(line, ' ');
    // A chunk line has three fields separated by single spaces, number, size and name; other
    // lines, such as the empty one after the last newline, are passed over.
    if (f.size() != 3) continue;
    out.push_back({std::stoi(f[0]), std::stoll(f[1]), f[2]});
  }
  return out;
}

std::vector<int> ProviderView::LookupHosts() const {
  // Repeats are kept, so hosts tried as 2, 2, 1 come back as exactly that list.
  std::vector<int> hosts;
  for (const auto& l : lookups) hosts.push_back(l.host);
  return hosts;
}

}  // namespace vxpeers
