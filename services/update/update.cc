/*
 * The update check, the installer's signature check and its download
 * (update.h). The desktop opener lives in update_gio.cc.
 */
#include "update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yajl/yajl_tree.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <cryptopp/xed25519.h>

#include "koravel.h"
#include "koravel_types.h"
#include "tk_install.h"
#include "vu_string.h"
#include "vxec.h"

namespace vx::update {

namespace {

using vx::vxerror::New;
using vx::vxerror::Newf;

/* The manifest is outside input: a bigger body is refused before parsing. */
constexpr size_t kMaxManifestBytes = 1 << 20;
/* How much of an error page reaches the log. */
constexpr size_t kMaxLoggedBody = 256;

// Frees the whole tree at once, so each pointer that parseJ or TextOf hands out is valid only
// while the YajlTree it came from is alive.
struct YajlFree {
  void operator()(yajl_val v) const { yajl_tree_free(v); }
};
using YajlTree = std::unique_ptr<yajl_val_s, YajlFree>;

// An unset setting and one set to empty text look the same to callers, which test with empty().
std::string Setting(const char *key) {
  const char *value = tkInstallSetting(key);
  return value != nullptr ? value : "";
}

/* "scheme://host[:port]/" of a URL, empty when it has no host part. */
std::string UrlRoot(const std::string &url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return {};
  // The search starts behind the three characters of "://": with a five-letter scheme the
  // separator is at 5 and the host begins at 8. A port stays in the result, while path, query and
  // fragment are cut off.
  const size_t end = url.find_first_of("/?#", scheme + 3);
  if (end == scheme + 3) return {};
  return url.substr(0, end == std::string::npos ? url.size() : end) + "/";
}

/* The first line of yajl's parse error: its later lines quote the text. */
std::string FirstLine(const char *text) {
  std::string line(text);
  const size_t end = line.find('\n');
  return std::string(vu::trimmed(std::string_view(line).substr(0, end)));
}

// A missing value and one that is not a string both give nullptr, so one test covers both. The
// text is not copied and still belongs to the tree.
const char *TextOf(const yajl_val_s *v) { return v != nullptr && YAJL_IS_STRING(v) ? v->u.string : nullptr; }

}  // namespace

/* --- Getter and settings --------------------------------------------------------------------- */

UrlGetter RestGetter(std::function<vx::koravel::Koravel *()> engine) {
  return [engine = std::move(engine)](const std::string &url) {
    GetResult r;
    auto [rest, err] = vx::koravel::NewRest(engine ? engine() : nullptr, url);
    if (err) {
      r.err = err;
      return r;
    }
    if (auto sent = rest.Send()) {
      r.err = sent;
      return r;
    }
    auto [code, codeErr] = rest.Code();
    if (codeErr) {
      r.err = codeErr;
      return r;
    }
    auto [body, bodyErr] = rest.Body();
    if (bodyErr) {
      r.err = bodyErr;
      return r;
    }
    // Status and body are filled only once every step has passed, so a result with err set keeps
    // status 0 and an empty body.
    r.status = code;
    r.body = std::move(body);
    return r;  // the request is released with `rest`
  };
}

// Pointers of 8 bytes give "64". This is the word size of the running program, so a 32-bit build
// asks for "32" even on a 64-bit system.
std::string WordSize() { return std::to_string(sizeof(void *) * 8); }

Settings SettingsFromInstallation() {
  Settings s;
  s.manifestUrl = Setting("updateManifest");
  s.publicKey = Setting("updateKey");
  s.downloadPage = Setting("updatePage");
  return s;
}

// The result goes into a file name, so only plain letters and digits pass. A URL ending in
// "setup.tar.gz" gives ".gz", while "setup.run?x=1" gives nothing because of the "?" and "=".
std::string DownloadExtension(std::string_view url) {
  const size_t dot = url.rfind('.');
  if (dot == std::string_view::npos || url.find('/', dot) != std::string_view::npos) return {};
  const std::string_view ext = url.substr(dot + 1);
  if (ext.empty() || ext.size() > 16) return {};
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  }
  return std::string(url.substr(dot));
}

/* --- parseJ ---------------------------------------------------------------------------------- */

const yajl_val_s *parseJ(const yajl_val_s *tree, const std::vector<std::string> &keys, const logger::Conf &log) {
  // Each key moves one level down. For the keys product, "linux" and "64" the walk passes three
  // objects and leaves the loop on the entry list, which the test below the loop returns.
  const yajl_val_s *at = tree;
  for (const std::string &key : keys) {
    if (at == nullptr) return nullptr;
    if (YAJL_IS_OBJECT(at)) {
      // If a member name occurs twice, the first one wins.
      const yajl_val_s *next = nullptr;
      for (size_t i = 0; i < at->u.object.len; ++i) {
        if (key == at->u.object.keys[i]) {
          next = at->u.object.values[i];
          break;
        }
      }
      if (next == nullptr) {
        log.Warnf("Invalid/not found field name [%s]", key);
        return nullptr;
      }
      at = next;
    } else if (YAJL_IS_ARRAY(at)) {
      char *end = nullptr;
      errno = 0;
      const long long index = std::strtoll(key.c_str(), &end, 10);
      // An empty key needs its own test because strtoll then leaves end at the terminator, as
      // after a clean number. A set errno catches overflow, and negative values must be ruled out
      // before the cast, which would turn them into huge ones.
      if (key.empty() || *end != '\0' || errno != 0 || index < 0 ||
          static_cast<unsigned long long>(index) >= at->u.array.len) {
        log.Warnf("Index [%s] out of range", key);
        return nullptr;
      }
      at = at->u.array.values[index];
    }
    // A scalar ends the walk, whatever keys remain.
    if (!YAJL_IS_OBJECT(at) && !YAJL_IS_ARRAY(at)) return at;
  }
  // Only a container gets through here. A scalar passed in with no keys at all is therefore
  // reported as nothing found.
  if (at != nullptr && (YAJL_IS_OBJECT(at) || YAJL_IS_ARRAY(at))) return at;
  log.Warnf("Nothing found in parseJ");
  return nullptr;
}

/* --- The check ------------------------------------------------------------------------------- */

Updater::Updater(Settings settings) : settings_(std::move(settings)) {}

void Updater::SetUrlGetter(UrlGetter getter) {
  std::lock_guard lock(mu_);
  getter_ = std::move(getter);
}

void Updater::SetLogger(std::shared_ptr<const logger::Conf> conf) {
  std::lock_guard lock(mu_);
  log_ = std::move(conf);
}

// Takes mu_ itself, and the mutex is not recursive, so callers must not hold it. The returned
// pointer keeps the logger alive even if SetLogger replaces it during a long check or download.
std::shared_ptr<const logger::Conf> Updater::Log() const {
  std::lock_guard lock(mu_);
  // Until one is set, the page utilities' logger: the shell keeps it current.
  return log_ ? log_ : vx::utils::Logger();
}

std::string Updater::OSVersion() const {
  std::ifstream f(settings_.osReleasePath);
  if (!f) return {};
  std::ostringstream text;
  text << f.rdbuf();
  return vx::utils::OSVersionFromRelease(text.str());
}

Release Updater::CheckAutoUpdate(const std::string &productName, const std::string &myVersion) {
  const auto log = Log();
  UrlGetter getter;
  {
    // The getter is copied so that the lock is not held during the transfer, which would block
    // SetUrlGetter and Log for as long as the network takes.
    std::lock_guard lock(mu_);
    getter = getter_;
  }
  log->Verbf("AutoUpdate CHECK");
  const std::string bits = WordSize();
  const std::string osVersion = OSVersion();
  log->Verbf("Local Bitness: %s OS: %s OSVersion: %s", bits, std::string(kSystemKey), osVersion);
  if (settings_.manifestUrl.empty() || !getter) {
    log->Warnf("Unable to get update file content. Error: [%s]", "no update manifest configured");
    return {};
  }

  GetResult got = getter(settings_.manifestUrl);
  if (got.err) {
    log->Warnf("Unable to get update file content. Error: [%s]", got.err->Error());
    return {};
  }
  // The body is never logged: only its size and why it was refused.
  if (got.body.size() > kMaxManifestBytes) {
    log->Warnf("Unable to parse update file content. Error: [%zu bytes, more than %zu]", got.body.size(),
               kMaxManifestBytes);
    return {};
  }
  // The parser wants a terminated string, and the body is raw bytes without a terminator, hence
  // the copy.
  const std::string text(got.body.begin(), got.body.end());
  char why[512] = "";
  YajlTree tree(yajl_tree_parse(text.c_str(), why, sizeof why));
  // The length comparison refuses a body with a zero byte inside. With one at position 10 of 40
  // bytes the parser would see only the first 10, and strlen gives 10 instead of 40.
  if (tree == nullptr || !YAJL_IS_OBJECT(tree.get()) || text.size() != std::strlen(text.c_str())) {
    log->Warnf("Unable to parse update file content. Error: [%s (HTTP status %d, %zu bytes)]",
               tree == nullptr ? FirstLine(why) : std::string("not a JSON object"), got.status, text.size());
    return {};
  }

  const yajl_val_s *list = parseJ(tree.get(), {productName, std::string(kSystemKey), bits}, *log);
  // parseJ also returns a scalar met early, such as a text stored under the product name, so a
  // result that is not null still has to be checked for being a list.
  if (list == nullptr || !YAJL_IS_ARRAY(list)) return {};
  for (size_t i = 0; i < list->u.array.len; ++i) {
    const yajl_val_s *entry = list->u.array.values[i];
    if (!YAJL_IS_OBJECT(entry)) {
      log->Warnf("Skipping update entry %zu: not an object", i);
      continue;
    }
    const char *version = TextOf(parseJ(entry, {"version"}, *log));
    const char *requires_ = TextOf(parseJ(entry, {"requires"}, *log));
    const char *url = TextOf(parseJ(entry, {"url"}, *log));
    // The link is optional, so it is looked up by hand: parseJ would log a warning for every entry
    // without one.
    const yajl_val_s *linkNode = nullptr;
    for (size_t k = 0; k < entry->u.object.len; ++k) {
      if (std::strcmp(entry->u.object.keys[k], "link") == 0) linkNode = entry->u.object.values[k];
    }
    const char *link = TextOf(linkNode);
    if (version == nullptr || requires_ == nullptr || url == nullptr || *url == '\0') {
      log->Warnf("Skipping update entry %zu: version, requires and url must be texts", i);
      continue;
    }
    log->Verbf("Online Version: %s requires OS %s", version, requires_);
    // The first match ends the search, so the manifest's order decides. With program 2.0 on system
    // 22.04, an entry 3.0 requiring 24.04 is passed over and a following 2.5 requiring 20.04 is
    // taken. An equal version is no update.
    if (vx::utils::CompareVersion(osVersion, requires_) >= 0 && vx::utils::CompareVersion(version, myVersion) == 1) {
      // The texts are copied into the Release because the tree they point into is freed on return.
      Release r{version, url, link != nullptr ? link : ""};
      log->Verbf("Identified entry %zu as suitable update! URL: %s LINK: %s", i, r.url, r.link);
      return r;
    }
  }
  log->Verbf("Up to date (no update or suitable entry found)!");
  return {};
}

/* --- The download ---------------------------------------------------------------------------- */

vx::Error Updater::OfferDownloadPage(const std::string &why, std::string message) {
  const auto log = Log();
  // Every way out of this method returns an error, even when the page opens, because no installer
  // was started. DoAutoUpdate passes that error straight on.
  const std::string page = !settings_.downloadPage.empty() ? settings_.downloadPage : UrlRoot(settings_.manifestUrl);
  log->Warnf("Not opening the update installer: %s", why);
  if (page.empty()) return New(VXEC_GENERAL, message + " No download page is configured.");
  log->Verbf("Offering the download page [%s]", page);
  if (settings_.openPage) {
    if (auto err = settings_.openPage(page)) {
      log->Warnf("Cannot open the download page [%s]: %s", page, err->Error());
      return New(VXEC_GENERAL, message + " Please download the update from " + page);
    }
  }
  return New(VXEC_GENERAL, message + " The download page has been opened: " + page);
}

vx::Error Updater::DoAutoUpdate(const std::string &url) {
  const auto log = Log();
  UrlGetter getter;
  {
    std::lock_guard lock(mu_);
    getter = getter_;
  }
  if (!getter) return New(VXEC_GENERAL, "No downloader set for updates.");

  // Without a usable key nothing downloaded could be trusted: only the page.
  const std::string keyText(vu::trimmed(settings_.publicKey));
  // The key is checked before the first request, so an unusable one costs no download. Its 64
  // digits must decode to 32 bytes, the length the verifier reads from the bare pointer it is
  // given later.
  const auto key = vx::utils::HexBytes(keyText);
  if (keyText.empty())
    return OfferDownloadPage("no update key is configured", "The installer cannot be verified on this system.");
  if (!key || key->size() != CryptoPP::ed25519PrivateKey::PUBLIC_KEYLENGTH)
    return OfferDownloadPage("the configured update key is not an Ed25519 public key",
                             "The installer cannot be verified on this system.");

  GetResult got = getter(url);
  if (got.err) {
    log->Critf("Cannot get file [%s]", url);
    return New(VXEC_NO_INTERNET, got.err->Description());
  }
  if (got.status != 200) {
    const size_t shown = std::min(got.body.size(), kMaxLoggedBody);
    log->Critf("Response for [%s] was [%s]", url, std::string(got.body.begin(), got.body.begin() + shown));
    return Newf(VXEC_GENERAL, "Response Code: %d", got.status);
  }

  // The signature is checked on the bytes in memory: a file that fails is
  // never written, so nothing unverified is left to be opened.
  const std::string sigUrl = url + ".sig";
  GetResult sig = getter(sigUrl);
  // Holds the reason for refusal, and empty means verified. Any new branch below must either set
  // it or run the verification, since the test after the block is the only gate before the file is
  // written and opened.
  std::string failed;
  if (sig.err) {
    failed = "cannot get the signature [" + sigUrl + "]: " + sig.err->Error();
  } else if (sig.status != 200) {
    failed = "cannot get the signature [" + sigUrl + "]: HTTP status " + std::to_string(sig.status);
  } else {
    const std::string_view sigText(reinterpret_cast<const char *>(sig.body.data()), sig.body.size());
    const auto sigBytes = vx::utils::HexBytes(vu::trimmed(sigText));
    // 128 digits decode to the 64 bytes of a signature. Text that is not hexadecimal or has
    // another length ends here, before the verifier sees it.
    if (!sigBytes || sigBytes->size() != CryptoPP::ed25519PrivateKey::SIGNATURE_LENGTH) {
      failed = "the signature [" + sigUrl + "] is not an Ed25519 signature";
    } else {
      bool valid = false;
      try {
        CryptoPP::ed25519Verifier verifier(reinterpret_cast<const CryptoPP::byte *>(key->data()));
        valid = verifier.VerifyMessage(got.body.data(), got.body.size(),
                                       reinterpret_cast<const CryptoPP::byte *>(sigBytes->data()), sigBytes->size());
      } catch (const CryptoPP::Exception &e) {
        failed = std::string("the signature check failed: ") + e.what();
      }
      if (!valid && failed.empty()) failed = "the installer's signature does not match";
    }
  }
  if (!failed.empty()) return OfferDownloadPage(failed, "The installer failed its signature check.");

  std::string dir = settings_.tempDir;
  if (dir.empty()) {
    const char *tmp = std::getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  const std::string ext = DownloadExtension(url);
  std::string path = dir + "/vexano_autoupdate_XXXXXX" + ext;
  // mkstemps needs the six X directly before the suffix and is told the suffix length, 4 for
  // ".run". It creates a new file and writes the chosen name back into path, which all later steps
  // use.
  const int fd = ::mkstemps(path.data(), static_cast<int>(ext.size()));
  if (fd < 0) {
    // errno is saved first because the logging call may change it.
    const int saved = errno;
    log->Critf("Can not generate temp file [%s]", std::strerror(saved));
    return New(VXEC_CANT_WRITE_FILE, std::strerror(saved));
  }
  size_t written = 0;
  int saved = 0;
  // write may take fewer bytes than asked: if 4096 of 10000 go out, the next round starts at
  // offset 4096. An interrupted call is repeated, and a result of 0, which sets no errno, counts
  // as an I/O error.
  while (written < got.body.size()) {
    const ssize_t n = ::write(fd, got.body.data() + written, got.body.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      saved = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // Errors the system reports late show up in fsync or close, so both count. The descriptor is
  // closed in every case, the first error is the one kept, and a file that is not complete is
  // deleted.
  if (saved == 0 && ::fsync(fd) != 0) saved = errno;
  if (::close(fd) != 0 && saved == 0) saved = errno;
  if (saved != 0) {
    ::unlink(path.c_str());
    log->Critf("Can not write temp file [%s]: %s", path, std::strerror(saved));
    return New(VXEC_CANT_WRITE_FILE, std::strerror(saved));
  }

  if (!vx::utils::IsFile(path)) {
    log->Warnf("Can not find downloaded file [%s]. Antivirus cleaned/blocked?", path);
    return New(VXEC_CANT_OPEN_FILE, "Can not find/access downloaded file");
  }
  log->Verbf("Successfully downloaded [%s]", path);
  log->Verbf("I run it now and end myself");
  if (settings_.openFile) {
    // If opening fails the verified file stays on disk, and the message names its path.
    if (auto err = settings_.openFile(path)) {
      log->Warnf("Can not open downloaded file [%s]: %s", path, err->Error());
      return New(VXEC_CANT_OPEN_FILE, "Can not open the downloaded file " + path + ": " + err->Description());
    }
  }
  // Nothing here ends the program, despite the log line above. That is left to the receiver of the
  // answer.
  return std::nullopt;
}

/* --- The natives ----------------------------------------------------------------------------- */

Natives::Natives(std::shared_ptr<Updater> updater, std::string productName, std::string myVersion)
    : updater_(std::move(updater)), product_(std::move(productName)), version_(std::move(myVersion)) {}

// Destroying a std::thread that is still joinable would terminate the process, so the download has
// to be joined first.
Natives::~Natives() { Stop(); }

vx::utils::UiResult Natives::Check() {
  // Runs on the calling thread and blocks for the transfer. A failed check also answers OK, with
  // three empty texts.
  const Release r = updater_->CheckAutoUpdate(product_, version_);
  return vx::utils::UiOk({{"version", r.version}, {"url", r.url}, {"link", r.link}});
}

void Natives::Download(const std::string &url, std::function<void(const vx::utils::UiResult &)> done) {
  std::unique_lock lock(mu_);
  if (stopped_ || busy_) {
    const char *why = stopped_ ? "The program is ending." : "An update download is already running.";
    // The lock is released before done runs, so the callback may call back into this object
    // without a deadlock. A refusal is answered on the caller's thread, an accepted download on
    // the task's own.
    lock.unlock();
    done(vx::utils::UiError(VxError(VXEC_GENERAL, why)));
    return;
  }
  // Assigning to a thread that is still joinable would terminate the process, so the finished one
  // is joined before it is replaced.
  if (task_.joinable()) task_.join();  // the last one has ended (busy_ is false)
  busy_ = true;
  task_ = std::thread([this, url, done = std::move(done)] {
    const vx::Error err = updater_->DoAutoUpdate(url);
    // Success is answered as the error form with code 0: the page ends the
    // program so that the installer can replace it.
    done(err ? vx::utils::UiError(*err) : vx::utils::UiError(VxError(0, "")));
    // busy_ is cleared only after done has returned, so a Download started from inside done is
    // refused as already running.
    std::lock_guard lock(mu_);
    busy_ = false;
  });
}

void Natives::Stop() {
  std::thread task;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    // The thread is moved out and joined without the lock, because the task needs mu_ to clear
    // busy_ and would otherwise wait forever. Do not call this from done: the task would be
    // joining itself.
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

/* --- The program's service ------------------------------------------------------------------- */

Service::Service(std::string productName, std::string myVersion)
    : product_(std::move(productName)), version_(std::move(myVersion)) {}

Service::~Service() { Stop(); }

void Service::Start(std::function<vx::koravel::Koravel *()> engine) {
  auto updater = std::make_shared<Updater>(SettingsFromInstallation());
  updater->SetUrlGetter(RestGetter(std::move(engine)));
  auto natives = std::make_shared<Natives>(std::move(updater), product_, version_);
  // The new Natives is fully built before it is published under the lock, so other threads see
  // either none or a finished one.
  std::lock_guard lock(mu_);
  natives_ = std::move(natives);
}

void Service::Stop() {
  std::shared_ptr<Natives> natives;
  {
    std::lock_guard lock(mu_);
    // Once the pointer is moved out, new calls find no service, and the wait for a running
    // download happens without blocking them. A caller that took its copy earlier is refused by
    // the stopped flag in Natives.
    natives = std::move(natives_);
  }
  if (natives) natives->Stop();
}

// Returns a shared copy, so the Natives stays alive for the length of a call even if Stop drops it
// meanwhile.
std::shared_ptr<Natives> Service::Current() {
  std::lock_guard lock(mu_);
  return natives_;
}

vx::utils::UiResult Service::Check() {
  if (auto natives = Current()) return natives->Check();
  // Has the same form as an answer without an update, so the page needs no special case.
  return vx::utils::UiOk({{"version", ""}, {"url", ""}, {"link", ""}});
}

void Service::Download(const std::string &url, std::function<void(const vx::utils::UiResult &)> done) {
  if (auto natives = Current()) return natives->Download(url, std::move(done));
  done(vx::utils::UiError(VxError(VXEC_GENERAL, "The update service is not running.")));
}

}  // namespace vx::update
