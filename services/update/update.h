/*
 * The update check and the installer download. An Updater reads the update
 * manifest from the maker's update host, picks the first release that is
 * newer than the running program and runs on this system, and, when the
 * user agrees, downloads that release's installer, checks it against its
 * detached Ed25519 signature and opens it with the desktop's default
 * handler. The shell offers both to the page as the natives updateCheck and
 * updateDo (Natives below).
 *
 * The manifest (JSON): {"<product>": {"linux": {"64": [entries]}}}, the
 * entries newest first; an entry holds "version", "requires" (the lowest
 * VERSION_ID of /etc/os-release it runs on), "url" (the installer) and
 * optionally "link" (a web page about the release). Other members are
 * ignored.
 *
 * The installer at URL u is signed by the maker: u + ".sig" holds the
 * Ed25519 signature of the installer's bytes as 128 hexadecimal digits
 * (white space around them ignored). The public key comes from the
 * installation settings. Without a usable key, or when the signature is
 * missing or wrong, nothing downloaded is ever opened: the download page is
 * opened in the browser instead and the call fails, so the program keeps
 * running.
 *
 * Installation settings (tk_install.h, section [toolkit]): updateManifest
 * (the manifest's URL), updateKey (the Ed25519 public key, 64 hexadecimal
 * digits), updatePage (the download page; when unset, the root of the
 * manifest's host).
 *
 * Downloads go through a UrlGetter: in the program RestGetter, the engine's
 * REST requests, so that its proxy and TLS settings apply. Opening files and
 * pages goes through Openers, so that tests never launch anything.
 *
 * Threads: an Updater keeps no mutable state besides its getter and logger,
 * which are set before use; Check and Download may run on any thread.
 */
#ifndef VX_SERVICES_UPDATE_H
#define VX_SERVICES_UPDATE_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger.h"
#include "utils.h"
#include "vxerror.h"

struct yajl_val_s;

namespace vx::koravel {
class Koravel;
}

namespace vx::update {

/* The answer of a GET: the body, the HTTP status, and the error of a
 * transfer that failed (then the body is empty and the status 0). */
struct GetResult {
  std::vector<uint8_t> body;
  int32_t status = 0;
  vx::Error err;
};
using UrlGetter = std::function<GetResult(const std::string &url)>;

/* A GET over the engine's REST requests on the instance `engine()` gives
 * (nullptr: a direct connection), looked up at each call. */
UrlGetter RestGetter(std::function<vx::koravel::Koravel *()> engine);

/* Opens a local file or a web page; an error when it could not. */
using Opener = std::function<vx::Error(const std::string &target)>;
/* Opens `target` with the desktop's default application through GIO: a
 * local path as its file URI, a text with a URI scheme as that URI. */
vx::Error OpenWithDesktop(const std::string &target);

/* The system key of the manifest and the machine word size. */
inline constexpr std::string_view kSystemKey = "linux";
std::string WordSize();

struct Settings {
  std::string manifestUrl;
  std::string publicKey;  // 64 hexadecimal digits; empty: none configured
  std::string downloadPage;
  std::string osReleasePath = "/etc/os-release";
  std::string tempDir;  // empty: $TMPDIR, else /tmp
  Opener openFile = OpenWithDesktop;
  Opener openPage = OpenWithDesktop;
};

/* The settings of the installation (updateManifest, updateKey,
 * updatePage), the rest defaults. */
Settings SettingsFromInstallation();

/* A release the manifest offers; three empty texts for none. */
struct Release {
  std::string version;
  std::string url;
  std::string link;
};

class Updater {
 public:
  explicit Updater(Settings settings);

  /* Set before the first check. */
  void SetUrlGetter(UrlGetter getter);
  void SetLogger(std::shared_ptr<const logger::Conf> conf);

  /* The first release in the manifest's list for this system and word
   * size that is newer than `myVersion` and whose "requires" the system
   * version meets. Every failure (no manifest URL, a getter error, a body
   * that is no JSON object, a missing list) ends in no release, with a log
   * line; the manifest itself is never logged. */
  Release CheckAutoUpdate(const std::string &productName, const std::string &myVersion);

  /* Downloads the installer at `url`, checks its signature, writes it to a
   * new file "vexano_autoupdate_<random><extension>" in the temporary
   * folder and opens it. Fails with 58 (the getter's error, unchanged), 99
   * ("Response Code: <status>" for a status other than 200; a missing key
   * or a failed signature check: the download page is opened instead), 85
   * (the file cannot be written) or 69 (the file is gone, or the desktop
   * cannot open it). */
  vx::Error DoAutoUpdate(const std::string &url);

  /* The system version the check compares with (VERSION_ID). */
  std::string OSVersion() const;

 private:
  std::shared_ptr<const logger::Conf> Log() const;
  vx::Error OfferDownloadPage(const std::string &why, std::string message);

  Settings settings_;
  mutable std::mutex mu_;
  UrlGetter getter_;
  std::shared_ptr<const logger::Conf> log_;
};

/* The value at the path `keys` in a decoded JSON tree: a scalar met on the
 * way ends the walk and is the value, an array is indexed by a key read as
 * a decimal number. None (with a log line at level 2) for a missing
 * member, an index out of range, or a container left when the keys end
 * with nothing found. */
const yajl_val_s *parseJ(const yajl_val_s *tree, const std::vector<std::string> &keys, const logger::Conf &log);

/* The extension a downloaded file keeps: the URL's text from its last "."
 * when no "/" follows it and it is one to sixteen letters or digits; else
 * empty. */
std::string DownloadExtension(std::string_view url);

/* The two natives over an Updater: Check answers {status "OK", version,
 * url, link}; Download runs DoAutoUpdate on a task of its own (one at a
 * time) and answers through `done`: {status "ERROR", ec 0, desc ""} on
 * success (the page then ends the program), the error form otherwise.
 * Stop (and the destructor) waits for a running download. */
class Natives {
 public:
  Natives(std::shared_ptr<Updater> updater, std::string productName, std::string myVersion);
  ~Natives();
  Natives(const Natives &) = delete;
  Natives &operator=(const Natives &) = delete;

  vx::utils::UiResult Check();
  void Download(const std::string &url, std::function<void(const vx::utils::UiResult &)> done);
  void Stop();

 private:
  std::shared_ptr<Updater> updater_;
  const std::string product_;
  const std::string version_;
  std::mutex mu_;
  bool busy_ = false;
  bool stopped_ = false;
  std::thread task_;
};

/* The natives of the running program: made when the program's background
 * tasks start (Start, with the installation settings and the engine
 * instance `engine()` for the downloads) and stopped before the engine
 * stops. Before Start and after Stop the check answers no update and a
 * download answers code 99. Any thread. */
class Service {
 public:
  Service(std::string productName, std::string myVersion);
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  void Start(std::function<vx::koravel::Koravel *()> engine);
  void Stop();
  vx::utils::UiResult Check();
  void Download(const std::string &url, std::function<void(const vx::utils::UiResult &)> done);

 private:
  std::shared_ptr<Natives> Current();

  const std::string product_;
  const std::string version_;
  std::mutex mu_;
  std::shared_ptr<Natives> natives_;
};

/* Sets the natives updateCheck and updateDo of the program's start-up
 * hooks `hooks` (natives, startTasks, stopTasks, with the shell's Shell
 * handed to the last two) to a Service for product "koravel" at
 * `myVersion`, started with the background tasks over the shell's engine
 * instance and stopped with them. Keeps and calls what startTasks and
 * stopTasks held before. A template so that this library needs nothing of
 * the shell above it. */
template <class StartupHooks>
void Install(StartupHooks &hooks, std::string myVersion) {
  auto service = std::make_shared<Service>("koravel", std::move(myVersion));
  hooks.natives.updateCheck = [service] { return service->Check(); };
  hooks.natives.updateDo = [service](const std::string &url, auto done) { service->Download(url, std::move(done)); };
  hooks.startTasks = [service, before = hooks.startTasks](auto &shell) {
    if (before) before(shell);
    service->Start([&shell] { return shell.kxl.get(); });
  };
  hooks.stopTasks = [service, before = hooks.stopTasks](auto &shell) {
    service->Stop();
    if (before) before(shell);
  };
}

}  // namespace vx::update

#endif
