/*
 * Public share links; see shares.h. The request documents are written by
 * hand (their keys have a fixed order), the replies read with the
 * utility library's JSON reader.
 */
#include "shares.h"

#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "koravel.h"
#include "settings.h"
#include "shell.h"
#include "startup.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vxec.h"

namespace shell {

using vx::utils::JsonStringValue;
using vx::utils::Kv;
using vx::utils::UiOk;
using vx::utils::UiResult;

namespace {

// Publishes local files as a share on a box's provider, and lists and removes such shares. Calls
// enter through the natives set by InstallShares, which fetch the service from a slot filled at
// task start and emptied at task stop. GetList and Delete return their result, while Upload spawns
// DoShare and answers through a callback. All three look up the box with BoxOf and send requests
// through PostJson. An upload keeps a fixed order: split the files into a temporary folder, push
// the file list, send the chunks under the returned session, finalize, build the link.
constexpr char kShareEndpoint[] = "share.php";
/* Replies of the share endpoint are small; a longer one is refused unread. */
constexpr size_t kReplyLimit = 16 << 20;
constexpr char kDefaultSupportEmail[] = "support@koravel.net";

UiResult Failure(int64_t code, std::string text) { return vx::utils::UiError(vx::VxError(code, std::move(text))); }

std::string WithSlash(std::string url) {
  // An empty URL becomes "/", so a caller that must tell a missing URL apart has to test for it
  // first, as BoxOf does.
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

/* A share id goes into a URL path: letters, digits, "-" and "_" only. */
bool IsShareId(const std::string &id) {
  // ShareLink uses the first two characters as a path segment of their own, so a shorter id cannot
  // form a link.
  if (id.size() < 2) return false;
  // The characters are taken as unsigned char because isalnum is undefined for negative values,
  // which bytes above 127 can be in a plain char.
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::string ErrnoText(int err) { return std::strerror(err); }

/* A failure with errno `err`; its text after `path` and ": " when given. */
Status ErrnoStatus(int err, const std::string &path = {}) {
  return {errno2vxec(err), (path.empty() ? "" : path + ": ") + ErrnoText(err)};
}

/* Removes a temporary folder with everything in it at the end of a scope. */
struct FolderRemover {
  std::string path;
  ~FolderRemover() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

/* Writes all of `data`; false with errno set on failure. */
bool WriteAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    // write may take fewer bytes than asked for, so the loop moves on by what was taken and tries
    // the rest again; a signal before any byte was written just repeats the call.
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

/* Reads up to `size` bytes, fewer only at the end of the file; -1 with errno
 * on failure. */
ssize_t ReadFull(int fd, char *data, size_t size) {
  // Collects partial reads until the buffer is full. ShareSplit depends on this: a count below
  // `size` then means the end of the file, not a read that happened to be short.
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

/* A file entry of the push document. */
struct PushFile {
  std::string filename;
  std::string id;
  std::string hash;
  int64_t size = 0;
  int64_t chunks = 0;
};

}  // namespace

/* --- Paths, links and chunks ------------------------------------------------------------- */

std::optional<std::string> SharePathOfUrl(const std::string &url) {
  GError *error = nullptr;
  char *hostname = nullptr;
  char *path = g_filename_from_uri(url.c_str(), &hostname, &error);
  if (error != nullptr) g_error_free(error);
  std::optional<std::string> out;
  const bool local = hostname == nullptr || std::strcmp(hostname, "localhost") == 0;
  if (path != nullptr && local && path[0] == '/') {
    // Normalizing is done on the text alone, without following symbolic links: "/a/./b/../c"
    // becomes "/a/c". DoShare later cuts the share root off this path by length, so both must be
    // in the same form.
    out = std::filesystem::path(path).lexically_normal().string();
  }
  // Both strings were allocated by GLib and must go back through g_free, which accepts null, so
  // the failed case needs no branch.
  g_free(path);
  g_free(hostname);
  return out;
}

// Compares whole folder names, not characters, so "/a/bc/1" and "/a/bd/2" share "/a/" and not
// "/a/b". For "/home/u/x/1.txt" and "/home/u/y/1.txt" the lists are home, u, x and home, u, y; two
// segments match and the root is "/home/u/". The result ends in a slash, so cutting its length off
// a path leaves a relative name.
std::string ShareRoot(const std::vector<std::string> &paths) {
  if (paths.empty()) return {};
  std::vector<std::string> common;
  bool first = true;
  for (const std::string &p : paths) {
    // The parent folder's segments.
    std::vector<std::string> segs;
    for (const auto &seg : std::filesystem::path(p).lexically_normal().parent_path()) {
      const std::string s = seg.string();
      if (!s.empty() && s != "/") segs.push_back(s);
    }
    if (first) {
      common = std::move(segs);
      first = false;
      continue;
    }
    size_t n = 0;
    while (n < common.size() && n < segs.size() && common[n] == segs[n]) ++n;
    // The common list can only shrink from file to file; once it is empty the root stays "/".
    common.resize(n);
  }
  std::string root = "/";
  for (const std::string &seg : common) root += seg + "/";
  return root;
}

std::string ShareLink(const std::string &providerUrl, const std::string &shareId) {
  // For the id "abCD1" the part after the provider URL is "pb/ab/abCD1/".
  return WithSlash(providerUrl) + "pb/" + shareId.substr(0, 2) + "/" + shareId + "/";
}

ShareChunks ShareSplit(const vx::logger::Conf &log, const std::string &folder, const std::string &id,
                       const std::string &path) {
  ShareChunks out;
  vu::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    out.readFailed = true;
    out.status = ErrnoStatus(errno);
    return out;
  }
  struct stat st {};
  // The check uses the open descriptor, so it is about the very file that will be read. It is
  // needed because opening a folder for reading succeeds and would fail only at the first read.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.readFailed = true;
    out.status = {VXEC_INVALID_PARAMETER, S_ISDIR(st.st_mode) ? "is a folder" : "is no regular file"};
    return out;
  }
  if (st.st_size >= kShareChunkSize) {
    // The count is rounded up: with a chunk size of 10, a file of 25 bytes gives (25 + 9) / 10 =
    // 3. It serves the log line alone; the loop below goes by the bytes it really reads.
    log.Verbf("Will chunk to %lld chunks", static_cast<long long>((st.st_size + kShareChunkSize - 1) / kShareChunkSize));
  }
  // The checksum runs over the whole file across its chunks, and the smart pointer frees it on the
  // early returns as well.
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_SHA1), &g_checksum_free);
  std::vector<char> buf(static_cast<size_t>(kShareChunkSize));
  // Chunk numbers start at 1 and are part of the file name, "<id>_<k>"; DoShare rebuilds the same
  // names when it uploads.
  for (int64_t k = 1;; ++k) {
    ssize_t n = ReadFull(in.get(), buf.data(), buf.size());
    if (n < 0) {
      out.readFailed = true;
      out.status = ErrnoStatus(errno);
      return out;
    }
    // A further chunk only for bytes left; the first one always, also empty.
    if (n == 0 && k > 1) break;
    const std::string target = folder + "/" + id + "_" + std::to_string(k);
    log.Verbf("Copy %s to %s", path, target);
    // O_EXCL makes an existing file of that name an error instead of overwriting it, so two files
    // must not be given the same id in one folder.
    vu::Fd chunk(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (chunk.get() < 0 || !WriteAll(chunk.get(), buf.data(), static_cast<size_t>(n))) {
      out.status = ErrnoStatus(errno, target);
      return out;
    }
    g_checksum_update(sum.get(), reinterpret_cast<const guchar *>(buf.data()), static_cast<gssize>(n));
    out.size += n;
    out.chunks = k;
    // A chunk that is not full was the last one. A file of exactly one chunk size passes this
    // test, reads 0 bytes in the next round and leaves through the check above, so no empty extra
    // chunk is written.
    if (static_cast<size_t>(n) < buf.size()) break;
  }
  // Asking for the digest closes the checksum, so this must come after the last update. The
  // returned text belongs to the checksum object.
  out.sha1 = g_checksum_get_string(sum.get());
  return out;
}

/* --- The service ---------------------------------------------------------------------------- */

struct Shares::Box {
  int64_t id = 0;
  std::string uid, name, email, accessCode, providerUrl;

  /* For log lines: everything but the access code. */
  std::string Describe() const {
    return "{uid " + uid + ", name " + name + ", boxId " + std::to_string(id) + ", email " + email +
           ", providerUrl " + providerUrl + "}";
  }
  /* The leading members of the box's requests. */
  std::string Head(const char *op, bool forLog) const {
    // The object is left open on purpose: the caller appends its own members, starting with a
    // comma, and the closing brace. With forLog set, the access code is replaced by "<hidden>";
    // log lines must use that form.
    return "{\"op\":" + vu::JsonQuoted(op) + ",\"email\":" + vu::JsonQuoted(email) +
           ",\"accessCode\":" + vu::JsonQuoted(forLog ? "<hidden>" : accessCode) + ",\"boxId\":" + std::to_string(id);
  }
};

// The outcome of one request. err is unset only when the provider answered with status "OK". body
// is filled once the reply has proved to be a JSON object, so an empty body together with err
// means that the request or the parsing failed.
struct Shares::Reply {
  std::string body;
  vx::Error err;
  vu::UniqueJson doc;
  /* A text member of the reply; empty when missing or no text. */
  std::string Text(const char *key) const {
    int32_t st = 0;
    const char *v = doc ? vuJsonKeyStr(doc.get(), key, &st) : nullptr;
    return st == 0 && v != nullptr ? std::string(v) : std::string();
  }
};

Shares::Shares(Shell &shell, std::string tmpRoot) : shell_(shell), tmpRoot_(std::move(tmpRoot)) {}

Shares::~Shares() { Stop(); }

void Shares::Stop() {
  // The flag is set before the task group is closed, so that a running upload sees it at its next
  // check. Stop can run twice, from the stop hook and again from the destructor.
  stop_ = true;
  tasks_.Close();
}

std::shared_ptr<const vx::logger::Conf> Shares::Log() const { return shell_.Log(); }

std::string Shares::SupportEmail() const {
  if (shell_.settings) return shell_.settings->Read("common", "supportEmail", kDefaultSupportEmail);
  return kDefaultSupportEmail;
}

std::optional<Shares::Box> Shares::BoxOf(const std::string &uid, const char *what) {
  // An empty uid would ask the engine for every box.
  if (uid.empty() || !shell_.kxl) return std::nullopt;
  auto [infos, err] = shell_.kxl->GetBoxInfoList(uid, "");
  // The uid is compared once more so that a different box is not used by mistake. The provider URL
  // is tested here because WithSlash would turn an empty one into "/".
  if (err || infos.empty() || infos[0].Uid != uid || infos[0].ProviderUrl.empty()) {
    if (err) Log()->Verbf("%s: box %s: %s", what, uid, err->Error());
    return std::nullopt;
  }
  const auto &info = infos[0];
  // The fields are gathered into a Box of their own, so the later requests of an upload work from
  // this one lookup.
  return Box{info.Id, info.Uid, info.Name, info.SubscriberEmail, info.AccessCode, WithSlash(info.ProviderUrl)};
}

// Sends one request, with the JSON text as field "json" and, when filePath is given, that file as
// field "data". Failures are reported in err of the reply, and callers must test it before they
// use the body.
Shares::Reply Shares::PostJson(const std::string &url, const std::string &json, const std::string &filePath) {
  Reply r;
  auto [rest, err] = vx::koravel::NewRest(shell_.kxl.get(), url);
  if (err) {
    r.err = err;
    return r;
  }
  if (auto e = rest.Post("json", json)) {
    r.err = e;
    return r;
  }
  if (!filePath.empty()) {
    // A missing chunk fails the request: sending the rest would publish an
    // incomplete share.
    if (!vx::utils::IsFile(filePath)) {
      r.err = vx::vxerror::New(VXEC_FILE_NOT_FOUND, "Given file [" + filePath + "] does not exist.");
      return r;
    }
    if (auto e = rest.PostFile("data", filePath)) {
      r.err = e;
      return r;
    }
  }
  if (auto e = rest.Send()) {
    r.err = e;
    return r;
  }
  auto [bytes, berr] = rest.Body();
  if (berr) {
    r.err = berr;
    return r;
  }
  std::string body(bytes.begin(), bytes.end());
  int32_t st = 0;
  r.doc.reset(vuJsonParseLimited(body.c_str(), kReplyLimit, &st));
  int32_t kind = 0;
  // Only the code matters here: this lookup finds out whether the parsed value is an object at
  // all. A missing status is dealt with further down as an answer that is not "OK".
  if (r.doc != nullptr) vuJsonKeyStr(r.doc.get(), "status", &kind);  // 77: no object
  if (r.doc == nullptr || kind == VXEC_INVALID_PARAMETER) {
    std::string why = r.doc == nullptr ? "reply is no JSON (code " + std::to_string(st) + ")" : "reply is no JSON object";
    r.doc.reset();
    r.err = vx::vxerror::New(VXEC_PROTOCOL_ERROR, why);
    return r;
  }
  r.body = std::move(body);
  if (r.Text("status") == "OK") {
    Log()->Verbf("Result: %s", r.body);
    return r;
  }
  int32_t cst = 0, dst = 0;
  const double code = vuJsonKeyDouble(r.doc.get(), "code", &cst);
  const char *desc = vuJsonKeyStr(r.doc.get(), "desc", &dst);
  // The provider's own code and text are passed on only if both are usable. Converting a NaN, an
  // infinity or a number beyond the int64 range would be undefined, hence the bound of 1e15, below
  // which a double also holds whole numbers exactly.
  if (cst == 0 && dst == 0 && desc != nullptr && std::isfinite(code) && std::fabs(code) < 1e15) {
    r.err = vx::vxerror::New(static_cast<int64_t>(code), desc);
  } else {
    // Without a usable code and text, the whole reply becomes the error text.
    r.err = vx::vxerror::New(VXEC_PROTOCOL_ERROR, r.body);
  }
  return r;
}

// Splits a failure in two: the log gets the reply and the real error, the page gets the given code
// and text. r.err must be set, as it is dereferenced here.
UiResult Shares::RequestFailed(const std::string &url, const Reply &r, int64_t code, std::string pageText) {
  Log()->Warnf("koravel request from %s failed. Body: [%s] Error: [%s]", url, r.body, r.err->Error());
  return Failure(code, std::move(pageText));
}

UiResult Shares::GetList(const std::vector<std::string> &argsJson) {
  auto uid = argsJson.empty() ? std::nullopt : JsonStringValue(argsJson[0]);
  if (!uid) return Failure(VXEC_PARAMETER_NOT_SET, "shareGetList params not set");
  auto box = BoxOf(*uid, "shareGetList");
  if (!box) return Failure(VXEC_GENERAL, "Failed to get box data");
  Log()->Verbf("Data of koravel for List: %s", box->Describe());
  // Closes the object that Head leaves open. The same tail goes into the logged and the sent
  // request, so the two differ only in the access code.
  const std::string tail = ",\"mode\":\"short\"}";
  Log()->Verbf("Share list request: %s", box->Head("list", true) + tail);
  const std::string url = box->providerUrl + kShareEndpoint;
  Reply r = PostJson(url, box->Head("list", false) + tail, "");
  if (r.err) return RequestFailed(url, r, r.err->Code(), "Failed to get share list from provider");
  Log()->Verbf("jBody %s", r.body);
  // The reply goes to the page as the provider's JSON text, not taken apart here.
  return UiOk({Kv("data", r.body)});
}

UiResult Shares::Delete(const std::vector<std::string> &argsJson) {
  // Both arguments are required: with fewer than two neither is read, and an argument that is no
  // JSON string counts as not set.
  auto uid = argsJson.size() < 2 ? std::nullopt : JsonStringValue(argsJson[0]);
  auto shareId = argsJson.size() < 2 ? std::nullopt : JsonStringValue(argsJson[1]);
  if (!uid || !shareId) return Failure(VXEC_PARAMETER_NOT_SET, "shareDelete params not set");
  auto box = BoxOf(*uid, "shareDelete");
  if (!box) return Failure(VXEC_GENERAL, "Failed to get box data");
  Log()->Verbf("Data of koravel for Delete: %s", box->Describe());
  const std::string tail = ",\"shareId\":" + vu::JsonQuoted(*shareId) + "}";
  Log()->Verbf("Delete share request: %s", box->Head("remove", true) + tail);
  const std::string url = box->providerUrl + kShareEndpoint;
  Reply r = PostJson(url, box->Head("remove", false) + tail, "");
  if (r.err) return RequestFailed(url, r, r.err->Code(), "Failed to remove share from provider");
  return UiOk({Kv("data", r.body)});
}

// Each path through here answers `done` once if it is given: at once when the service has stopped,
// from the task after DoShare, or below when the task is not accepted.
void Shares::Upload(const std::string &boxUid, const std::vector<std::string> &files, const std::string &shareName,
                    int64_t hours, Callback done, Callback progress) {
  auto stopped = [] { return Failure(VXEC_USER_ABORT, "Share stopped: the program ends"); };
  if (stop_) {
    if (done) done(stopped());
    return;
  }
  // The arguments are captured by copy because the work can outlive this call. It also leaves the
  // local `done` usable after `work` has been moved away.
  auto work = [this, boxUid, files, shareName, hours, done, progress] {
    UiResult r = DoShare(boxUid, files, shareName, hours, progress);
    if (done) done(r);
  };
  if (!tasks_.Spawn(std::move(work)) && done) done(stopped());
}

UiResult Shares::DoShare(const std::string &boxUid, const std::vector<std::string> &files,
                         const std::string &shareName, int64_t hours, const Callback &progress) {
  auto log = Log();
  auto report = [&](int64_t pos, int64_t max, const char *key, const std::string &value) {
    if (progress) progress(UiOk({Kv("pos", pos), Kv("max", max), Kv(key, value)}));
  };
  auto stopped = [] { return Failure(VXEC_USER_ABORT, "Share stopped: the program ends"); };

  // 1, 2.
  report(0, static_cast<int64_t>(files.size()) + 2, "text", "Share Init");
  auto box = BoxOf(boxUid, "shareUpload");
  if (!box) {
    log->Critf("GetBoxInfoList failed: %s", "no box " + boxUid);
    return Failure(VXEC_GENERAL, "GetBoxInfoList failed. Please contact " + SupportEmail() + ".");
  }
  log->Verbf("Data of used koravel for Sharing: %s", box->Describe());

  // 3: the files are named below their longest common parent, so files of
  // sibling folders keep distinct names.
  std::vector<std::optional<std::string>> paths;
  std::vector<std::string> known;
  for (const std::string &url : files) {
    // paths keeps one entry per URL, empty for an unusable one, so that its index matches files.
    // known holds the usable paths, from which the root is worked out.
    paths.push_back(SharePathOfUrl(url));
    if (paths.back()) known.push_back(*paths.back());
  }
  const std::string root = ShareRoot(known);
  log->Verbf("Determined sharing root folder (local): %s", root);

  // 4.
  std::string tmpl = tmpRoot_;
  if (tmpl.empty()) {
    const char *env = std::getenv("TMPDIR");
    tmpl = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  tmpl += "/boxShare_XXXXXX";
  // mkdtemp replaces the six X in place, so it needs the string's own buffer, and tmpl holds the
  // real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    log->Critf("Failed getting temp directory [%s]", ErrnoText(errno));
    return Failure(VXEC_GENERAL, "Get temporary folder failed. Try disabling stupid antivirus...");
  }
  // Created only once the folder exists. It stays until DoShare returns, since the chunk uploads
  // read from this folder, and it then cleans up on success, failure and stop alike.
  FolderRemover remover{tmpl};
  const std::string &tmp = tmpl;
  log->Verbf("Determined sharing temp dir: [%s]", tmp);

  // 5, 6.
  std::string notes;
  std::vector<PushFile> entries;
  for (size_t j = 0; j < files.size(); ++j) {
    if (stop_) return stopped();
    if (!paths[j]) {
      log->Warnf("Can not access file [%s]: %s", files[j], "not a local file URL");
      notes += "Unable to access [" + files[j] + "]. It is not shared!\n";
      continue;
    }
    const std::string &path = *paths[j];
    // The number is the position in files, so skipped files leave gaps: if the second of three is
    // unusable, the ids are fileIdNo0 and fileIdNo2.
    const std::string id = "fileIdNo" + std::to_string(j);
    const std::string name = path.substr(root.size());
    ShareChunks cut = ShareSplit(*log, tmp, id, path);
    if (cut.chunks == 0 && cut.readFailed) {
      log->Warnf("Can not access file [%s]: %s", path, cut.status.reason);
      notes += "Unable to access [" + path + "]. It is not shared!\n";
      continue;
    }
    if (cut.chunks == 0) {
      log->Warnf("Failed to write file %s", cut.status.reason);
      notes += "Unable to chunk [" + name + "]. It is not shared!\n";
      continue;
    }
    entries.push_back(PushFile{name, id, cut.sha1, cut.size, cut.chunks});
  }
  // Also reached when files was empty from the start. Nothing has been sent to the provider up to
  // here.
  if (entries.empty()) {
    log->Verbf("No files left to share");
    return Failure(VXEC_FILE_NOT_FOUND, notes);
  }
  if (stop_) return stopped();

  // 7.
  std::string list;
  for (const PushFile &f : entries) {
    list += std::string(list.empty() ? "" : ",") + "{\"filename\":" + vu::JsonQuoted(f.filename) + ",\"id\":" + vu::JsonQuoted(f.id) +
            ",\"hash\":" + vu::JsonQuoted(f.hash) + ",\"size\":" + std::to_string(f.size) +
            ",\"chunks\":" + std::to_string(f.chunks) + "}";
  }
  const std::string tail = ",\"name\":" + vu::JsonQuoted(shareName) + ",\"duration\":" + std::to_string(hours) +
                           ",\"files\":[" + list + "]}";
  log->Verbf("Sharing request: %s", box->Head("push", true) + tail);
  const std::string url = box->providerUrl + kShareEndpoint;
  Reply pushed = PostJson(url, box->Head("push", false) + tail, "");
  // The session ties the chunks and the final request to this push. A reply with status "OK" but
  // no session is therefore a failure too.
  std::string session = pushed.err ? std::string() : pushed.Text("session");
  if (pushed.err || session.empty()) {
    // The provider's reply is preferred as the text for the page; the error's description steps in
    // when no valid reply came back.
    std::string why = !pushed.body.empty() ? pushed.body : pushed.err ? pushed.err->Description() : "no session";
    if (pushed.err) return RequestFailed(url, pushed, VXEC_FEATURE_NOT_SUPPORTED, why);
    return Failure(VXEC_FEATURE_NOT_SUPPORTED, why);
  }
  log->Verbf("Sharing Session: %s", session);

  // 8.
  const int64_t max = static_cast<int64_t>(entries.size()) + 2;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PushFile &f = entries[i];
    log->Verbf("Start uploading file: %s (%s)", f.filename, f.id);
    for (int64_t k = 1; k <= f.chunks; ++k) {
      // Stopping is checked before each chunk, so a request already under way is finished first.
      if (stop_) return stopped();
      report(static_cast<int64_t>(i) + 1, max, "file",
             std::string(vu::nameOf(f.filename)) + "(" + std::to_string(k) + "/" + std::to_string(f.chunks) + ")");
      // The box's email and access code are left out here; the session stands in their place.
      const std::string doc = "{\"op\":\"chunk\",\"session\":" + vu::JsonQuoted(session) +
                              ",\"chunkNo\":" + std::to_string(k) + ",\"id\":" + vu::JsonQuoted(f.id) + "}";
      log->Verbf("Chunk request: %s", doc);
      const std::string chunkPath = tmp + "/" + f.id + "_" + std::to_string(k);
      log->Verbf("Uploading file data from [%s]...", chunkPath);
      Reply sent = PostJson(url, doc, chunkPath);
      // The first failed chunk ends the whole share. The finalizing request is then not sent.
      if (sent.err) return RequestFailed(url, sent, sent.err->Code(), !sent.body.empty() ? sent.body : sent.err->Description());
    }
  }
  if (stop_) return stopped();

  // 9.
  report(max - 1, max, "text", "Share Finalize");
  const std::string fin = "{\"op\":\"finalizePush\",\"session\":" + vu::JsonQuoted(session) + "}";
  log->Verbf("Sharing request: %s", fin);
  Reply finished = PostJson(url, fin, "");
  if (finished.err) {
    return RequestFailed(url, finished, finished.err->Code(), !finished.body.empty() ? finished.body : finished.err->Description());
  }
  log->Verbf("Finalizing result: %s", finished.body);
  const std::string shareId = finished.Text("shareId");
  // The id comes from the reply and becomes part of a URL, so its form is checked before ShareLink
  // uses it.
  if (!IsShareId(shareId)) return Failure(VXEC_PROTOCOL_ERROR, finished.body);

  // 10.
  report(max, max, "text", "Share Done");
  const std::string link = ShareLink(box->providerUrl, shareId);
  log->Verbf("Final share-link: %s", link);
  // Success is returned in the form of an error with code 0 whose text is the link; the caller
  // must look at the code, not at the kind of result.
  return vx::utils::UiError(vx::VxError(0, link));
}

/* --- Wiring ----------------------------------------------------------------------------------- */

namespace {

/* The service of the running program, present between the start and the
 * stop of the background tasks. */
struct ShareSlot {
  std::mutex mu;
  std::shared_ptr<Shares> shares;
  // Returns a shared pointer of its own, so a call in progress keeps the service object alive even
  // if the stop hook empties the slot meanwhile.
  std::shared_ptr<Shares> Get() {
    std::lock_guard lock(mu);
    return shares;
  }
};

}  // namespace

void InstallShares(StartupHooks &hooks) {
  // The lambdas below share this one slot, so the natives can be installed before the service
  // exists.
  auto slot = std::make_shared<ShareSlot>();
  hooks.natives.shareUpload = [slot](const std::string &boxUid, const std::vector<std::string> &files,
                                     const std::string &shareName, int64_t hours, Callback done, Callback progress) {
    if (auto s = slot->Get()) return s->Upload(boxUid, files, shareName, hours, std::move(done), std::move(progress));
    // Reached only while the slot is empty; done has not been moved from in that case. The default
    // address is used because there is no service to ask for the configured one.
    if (done) done(Failure(VXEC_GENERAL, std::string("GetBoxInfoList failed. Please contact ") + kDefaultSupportEmail + "."));
  };
  hooks.natives.shareGetList = [slot](const std::vector<std::string> &args) {
    auto s = slot->Get();
    return s ? s->GetList(args) : Failure(VXEC_GENERAL, "Failed to get box data");
  };
  hooks.natives.shareDelete = [slot](const std::vector<std::string> &args) {
    auto s = slot->Get();
    return s ? s->Delete(args) : Failure(VXEC_GENERAL, "Failed to get box data");
  };
  // The hook set earlier is captured before it is replaced, which makes a chain: other tasks start
  // first, then the service appears in the slot.
  hooks.startTasks = [slot, before = hooks.startTasks](Shell &shell) {
    if (before) before(shell);
    std::lock_guard lock(slot->mu);
    slot->shares = std::make_shared<Shares>(shell);
  };
  hooks.stopTasks = [slot, before = hooks.stopTasks](Shell &shell) {
    std::shared_ptr<Shares> s;
    {
      std::lock_guard lock(slot->mu);
      // Emptying the slot first turns new calls away. Stop runs after the lock is released, so
      // natives that call Get meanwhile are not held up by it.
      s = std::move(slot->shares);
    }
    if (s) s->Stop();
    // The earlier hook runs last, the reverse of the start order, so what was started before the
    // service is stopped after it.
    if (before) before(shell);
  };
}

}  // namespace shell
