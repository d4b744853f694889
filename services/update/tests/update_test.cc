/*
 * The update check and the installer download against the test HTTP
 * server, through the engine's REST requests: the manifest and the files
 * are stored on the server and served back; the openers are hooks the
 * tests watch, so nothing is ever launched.
 */
#include "update.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <yajl/yajl_tree.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include <cryptopp/osrng.h>
#include <cryptopp/xed25519.h>
#include <gtest/gtest.h>

#include "koravel.h"
#include "peer.h"
#include "tk_install.h"
#include "vxec.h"

namespace vx::update {
namespace {

// Writes the high half of each byte first, so 0x0a becomes "0a"; the result has two digits for
// each byte.
std::string Hex(const uint8_t *data, size_t size) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

/* An Ed25519 key pair from a fixed seed. */
std::array<uint8_t, 32> Secret(uint8_t seed) {
  std::array<uint8_t, 32> secret;
  // Seed 1 gives the bytes 1 to 32 and seed 77 gives 77 to 108, so the two keys used in these
  // tests differ. The cast lets larger sums wrap within a byte.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(seed + i);
  return secret;
}

// The public key is derived from the signer, so the two halves match. Tests hand publicHex to the
// updater as its trusted key and publish signatures made with SignHex.
struct KeyPair {
  explicit KeyPair(uint8_t seed) : signer(Secret(seed).data()) {
    CryptoPP::ed25519Verifier verifier(signer);
    // GetPublicKey returns a general interface; the cast reaches the Ed25519 class that exposes
    // the raw 32 bytes, 64 digits in hex.
    const auto &pub = static_cast<const CryptoPP::ed25519PublicKey &>(verifier.GetPublicKey());
    publicHex = Hex(pub.GetPublicKeyBytePtr(), 32);
  }
  std::string SignHex(const std::string &message) const {
    // The signing interface asks for a random source, although Ed25519 signatures are
    // deterministic: the same message and key give the same text. A signature has 64 bytes, hence
    // 128 hex digits.
    CryptoPP::AutoSeededRandomPool rng;
    std::string sig(signer.MaxSignatureLength(), '\0');
    signer.SignMessage(rng, reinterpret_cast<const uint8_t *>(message.data()), message.size(),
                       reinterpret_cast<uint8_t *>(sig.data()));
    return Hex(reinterpret_cast<const uint8_t *>(sig.data()), sig.size());
  }
  CryptoPP::ed25519Signer signer;
  std::string publicHex;
};

/* Log lines of all levels, kept for the assertions. */
struct CapturedLog {
  // The sink points back to this object, so it has to outlive whatever logs through the returned
  // configuration. Critical lines go into both texts, which lets a test demand that there were
  // none.
  std::shared_ptr<const logger::Conf> Conf() {
    return std::make_shared<logger::Conf>(logger::LogDbug, "", [this](logger::LogLevel level, const std::string &line) {
      std::lock_guard lock(mu);
      text += line;
      if (level == logger::LogCrit) crit += line;
    });
  }
  std::string All() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text, crit;
};

/* What an opener was asked to open. */
struct Opened {
  // The target is recorded even when the hook answers with an error, so a refused opening can
  // still be counted. Without an argument the hook reports success. It refers to this object,
  // which must outlive the updater that uses it.
  Opener Hook(vx::Error answer = std::nullopt) {
    return [this, answer](const std::string &target) {
      std::lock_guard lock(mu);
      targets.push_back(target);
      return answer;
    };
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu);
    return targets;
  }
  std::mutex mu;
  std::vector<std::string> targets;
};

// A file that cannot be opened reads as empty text, so comparing with the expected bytes also
// proves that the file exists.
std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

// A folder that cannot be opened gives an empty list, just like one without entries.
std::vector<std::string> FilesIn(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// Nested by product, system and bitness, with the newest release first. The mac entry and the
// other product carry higher versions that fit any system in the tests, so a lookup that took a
// wrong branch would show up as 9.0.0 or 99.
constexpr char kManifest[] = R"({
  "koravel": {
    "mac": {"64": [{"version": "9.0.0", "requires": "1", "url": "https://example.invalid/mac.dmg"}]},
    "linux": {
      "64": [
        {"version": "3.0.3", "requires": "13", "url": "https://example.invalid/3.0.3.deb"},
        {"version": "3.0.2-18600", "requires": "12", "url": "https://example.invalid/3.0.2.deb",
         "link": "https://example.invalid/notes/3.0.2"},
        {"version": "3.0.1-18500", "requires": "11", "url": "https://example.invalid/3.0.1.deb"}
      ]
    }
  },
  "other": {"linux": {"64": [{"version": "99", "requires": "1", "url": "https://example.invalid/o.deb"}]}}
})";

// Builds updaters whose manifest, signatures, system version, download folder and openers are all
// under the test's control. The updaters are created inside the tests and so go away before the
// log and the hooks they point to.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, through the string's own buffer.
    std::string tmpl = ::testing::TempDir() + "update_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    downloads_ = dir_ + "/downloads";
    ASSERT_EQ(mkdir(downloads_.c_str(), 0700), 0);
    SetOsRelease("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian 12\"\n");
  }

  // Replaces the whole file, so a test can change the system's version between two updaters.
  void SetOsRelease(const std::string &text) { std::ofstream(dir_ + "/os-release") << text; }

  // Returned by value, so a test can alter single settings before it builds its own updater. The
  // manifest address is where PutPac stores "update.json".
  Settings MakeSettings(const std::string &publicKey) {
    Settings s;
    s.manifestUrl = server_.url("/pac/update.json");
    s.publicKey = publicKey;
    s.downloadPage = "https://example.invalid/download";
    s.osReleasePath = dir_ + "/os-release";
    s.tempDir = downloads_;
    s.openFile = file_.Hook();
    s.openPage = page_.Hook();
    return s;
  }

  std::unique_ptr<Updater> MakeUpdater(const std::string &publicKey) {
    auto u = std::make_unique<Updater>(MakeSettings(publicKey));
    // There is no engine instance to supply, so the getter is given a function that returns null.
    u->SetUrlGetter(RestGetter([] { return nullptr; }));
    u->SetLogger(log_.Conf());
    return u;
  }

  /* Stores an installer and, unless empty, its signature text. */
  std::string PutInstaller(const std::string &name, const std::string &bytes, const std::string &sigText) {
    server_.PutPac(name, bytes);
    // The signature lies next to the installer under the same name with ".sig" added; leaving it
    // out makes that request fail with 404.
    if (!sigText.empty()) server_.PutPac(name + ".sig", sigText);
    return server_.url("/pac/" + name);
  }

  vxpeers::HttpServer server_;
  KeyPair maker_{1};
  CapturedLog log_;
  Opened file_, page_;
  std::string dir_, downloads_;
};

TEST_F(UpdateTest, CheckPicksTheFirstNewerReleaseThisSystemRuns) {
  server_.PutPac("update.json", kManifest);
  struct Case {
    const char *mine, *osVersion, *version, *url, *link;
  } cases[] = {
      // 3.0.3 needs a newer system; 3.0.2 requires exactly ours and has a link.
      {"3.0.1-18440", "12", "3.0.2-18600", "https://example.invalid/3.0.2.deb", "https://example.invalid/notes/3.0.2"},
      // On an older system the next one fits; it has no link.
      {"3.0.0", "11.4", "3.0.1-18500", "https://example.invalid/3.0.1.deb", ""},
      {"3.0.0", "13", "3.0.3", "https://example.invalid/3.0.3.deb", ""},
      // The same version as ours is no update, and neither is an older one.
      {"3.0.2-18600", "12", "", "", ""},
      {"3.1", "13", "", "", ""},
      // A system older than every "requires".
      {"1.0", "10", "", "", ""},
  };
  for (const Case &c : cases) {
    // The system version is written before the updater is built, so it is in place whenever the
    // updater reads it.
    SetOsRelease(std::string("VERSION_ID=\"") + c.osVersion + "\"\n");
    // The check works without a public key; the key matters for the download.
    auto updater = MakeUpdater("");
    EXPECT_EQ(updater->OSVersion(), c.osVersion);
    // Take 3.0.1-18440 on system 12: the entry for 3.0.3 requires 13 and is passed over, the next
    // is newer than ours and requires exactly 12, so it is chosen and the search ends. On 11.4
    // that one is out of reach too, and the entry requiring 11 is taken.
    const Release r = updater->CheckAutoUpdate("koravel", c.mine);
    EXPECT_EQ(r.version, c.version) << c.mine << " on " << c.osVersion;
    EXPECT_EQ(r.url, c.url) << c.mine << " on " << c.osVersion;
    EXPECT_EQ(r.link, c.link) << c.mine << " on " << c.osVersion;
  }
  EXPECT_NE(log_.All().find("Local Bitness: 64 OS: linux OSVersion: 12"), std::string::npos);
  // Entries are numbered from 0, so entry 1 is the second in the list, 3.0.2-18600. The log
  // gathers the lines of all cases, which is why these checks can follow the loop.
  EXPECT_NE(log_.All().find("Identified entry 1 as suitable update! URL: https://example.invalid/3.0.2.deb"),
            std::string::npos);
  EXPECT_NE(log_.All().find("Up to date (no update or suitable entry found)!"), std::string::npos);
}

TEST_F(UpdateTest, CheckSkipsEntriesThatAreNotTextAndNeverLogsTheManifest) {
  // The marker stands for anything the maker's server might put there.
  server_.PutPac("update.json", R"({"koravel": {"linux": {"64": [
      "not an entry",
      {"version": 4, "requires": "1", "url": "https://example.invalid/a.deb", "secret": "MARKER-1"},
      {"version": "4.0", "url": "https://example.invalid/b.deb"},
      {"version": "4.0", "requires": "1", "url": ""},
      {"version": "3.5", "requires": "1", "url": "https://example.invalid/c.deb", "link": 7}]}}})");
  // The unusable entries come first and claim version 4 or 4.0, so getting 3.5 shows that they
  // were skipped and did not end the search. A link that is not text merely drops the link, not
  // the release.
  const Release r = MakeUpdater("")->CheckAutoUpdate("koravel", "3.0");
  EXPECT_EQ(r.version, "3.5");
  EXPECT_EQ(r.url, "https://example.invalid/c.deb");
  EXPECT_EQ(r.link, "");
  EXPECT_EQ(log_.All().find("MARKER-1"), std::string::npos);
}

TEST_F(UpdateTest, CheckFailuresEndInNoUpdateWithALogLine) {
  // A server that is started and stopped again leaves an address where nothing answers.
  vxpeers::HttpServer gone;
  const std::string goneUrl = gone.url("/pac/update.json");
  gone.Stop();
  struct Case {
    const char *name;
    std::string manifestUrl;
    const char *body;  // stored as update.json when not null
    // An empty string is found in any text, so a row with "" here asks for no particular message.
    const char *logged;
  } cases[] = {
      {"unreachable", goneUrl, nullptr, "Unable to get update file content. Error: ["},
      {"404", server_.url("/pac/missing.json"), nullptr, "Unable to parse update file content. Error: ["},
      {"not JSON", "", "<html>MARKER-2 maintenance</html>", "Unable to parse update file content. Error: ["},
      {"an array", "", "[\"MARKER-2\"]", "not a JSON object"},
      {"no product", "", R"({"someone": {"MARKER-2": 1}})", "Invalid/not found field name [koravel]"},
      {"no system", "", R"({"koravel": {"mac": {"64": []}}})", "Invalid/not found field name [linux]"},
      {"a text", "", R"({"koravel": {"linux": "MARKER-2"}})", ""},
      {"not configured", "-", nullptr, "no update manifest configured"},
  };
  for (const Case &c : cases) {
    if (c.body != nullptr) server_.PutPac("update.json", c.body);
    Settings s = MakeSettings("");
    // An empty address keeps the usual one, where the body was stored; "-" stands for a manifest
    // address that is really empty.
    if (!c.manifestUrl.empty()) s.manifestUrl = c.manifestUrl == "-" ? "" : c.manifestUrl;
    // A log of its own for each case, so a message from an earlier row cannot satisfy or spoil a
    // later one.
    CapturedLog log;
    Updater updater(s);
    updater.SetUrlGetter(RestGetter(nullptr));
    updater.SetLogger(log.Conf());
    const Release r = updater.CheckAutoUpdate("koravel", "1.0");
    EXPECT_TRUE(r.version.empty() && r.url.empty() && r.link.empty()) << c.name;
    EXPECT_NE(log.All().find(c.logged), std::string::npos) << c.name << "\n" << log.All();
    // Failing to find out is not the same as being up to date, and the log must not claim that it
    // is. The page would see an empty release in both cases.
    EXPECT_EQ(log.All().find("Up to date"), std::string::npos) << c.name;
    EXPECT_EQ(log.All().find("MARKER-2"), std::string::npos) << c.name;
    EXPECT_TRUE(log.crit.empty()) << c.name << "\n" << log.crit;
  }
}

TEST_F(UpdateTest, ASignedInstallerIsWrittenAndOpened) {
  const std::string bytes = "#!/bin/sh\necho installing koravel 3.0.2\n";
  // The newlines around the hex text are there on purpose: white space at the ends of a signature
  // file must not make it invalid.
  const std::string url = PutInstaller("koravel-3.0.2.deb", bytes, "\n" + maker_.SignHex(bytes) + "\n");
  auto updater = MakeUpdater(maker_.publicHex);
  ASSERT_FALSE(updater->DoAutoUpdate(url));

  const auto opened = file_.Targets();
  ASSERT_EQ(opened.size(), 1u);
  const std::string &path = opened[0];
  // The file gets a name of the updater's own in the temporary folder; only the extension is taken
  // over from the address, as the next check shows.
  EXPECT_EQ(path.rfind(downloads_ + "/vexano_autoupdate_", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".deb");
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_TRUE(page_.Targets().empty());
}

TEST_F(UpdateTest, AnUnverifiedInstallerIsNeverOpenedOnlyTheDownloadPage) {
  const std::string bytes = "#!/bin/sh\necho installing\n";
  KeyPair stranger(77);
  std::string flipped = maker_.SignHex(bytes);
  // Swaps one hex digit for another that is sure to differ, so the text keeps its length and stays
  // valid hex while the signature no longer matches.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  struct Case {
    const char *name;
    std::string key;
    std::string sigText;  // empty: no signature on the server
    // False where the key itself is unusable: with nothing to verify against, the installer is not
    // even requested. "key not Ed25519" drops two digits and so leaves 31 bytes instead of 32.
    bool fetched;         // the installer is downloaded at all
  } cases[] = {
      {"signed by another key", maker_.publicHex, stranger.SignHex(bytes), true},
      {"signature altered", maker_.publicHex, flipped, true},
      {"signature of other bytes", maker_.publicHex, maker_.SignHex(bytes + " "), true},
      {"signature not hex", maker_.publicHex, std::string(128, 'z'), true},
      {"signature short", maker_.publicHex, maker_.SignHex(bytes).substr(0, 126), true},
      {"no signature", maker_.publicHex, "", true},
      {"no key", "", maker_.SignHex(bytes), false},
      {"key not Ed25519", maker_.publicHex.substr(2), maker_.SignHex(bytes), false},
  };
  int n = 0;
  for (const Case &c : cases) {
    // A new name for each case keeps the request count separate and makes sure that no signature
    // stored for an earlier case is found.
    const std::string name = "installer" + std::to_string(n++) + ".deb";
    const std::string url = PutInstaller(name, bytes, c.sigText);
    auto updater = MakeUpdater(c.key);
    // The rows fail at different points: 128 letters z have the right length but are not hex, and
    // 126 digits make 63 bytes, one short of a signature. The caller still sees the same code each
    // time, with the download page in the text.
    const vx::Error err = updater->DoAutoUpdate(url);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Code(), VXEC_GENERAL) << c.name;
    EXPECT_NE(err->Description().find("https://example.invalid/download"), std::string::npos) << c.name;
    EXPECT_TRUE(file_.Targets().empty()) << c.name;
    EXPECT_EQ(page_.Targets(), std::vector<std::string>{"https://example.invalid/download"}) << c.name;
    EXPECT_EQ(server_.GetStats().PathCount("/pac/" + name), c.fetched ? 1 : 0) << c.name;
    // Nothing may remain in the folder, since a rejected installer left there could still be
    // started by hand.
    EXPECT_TRUE(FilesIn(downloads_).empty()) << c.name;
    // The page opener is shared by the cases, so its record is emptied for the next one. The file
    // opener's record needs no clearing, as it has to stay empty throughout.
    page_.targets.clear();
  }
}

TEST_F(UpdateTest, DownloadPageFallsBackToTheUpdateHost) {
  Settings s = MakeSettings("");
  s.downloadPage.clear();
  s.manifestUrl = "https://updates.example.invalid:8443/update.json";
  Updater updater(s);
  updater.SetUrlGetter(RestGetter(nullptr));
  // Without a key the update is refused, which leads to the download page. As none is configured,
  // the page is made from the manifest address: scheme, host and port stay and the path becomes
  // "/".
  ASSERT_TRUE(updater.DoAutoUpdate(server_.url("/pac/x.deb")));
  EXPECT_EQ(page_.Targets(), std::vector<std::string>{"https://updates.example.invalid:8443/"});
}

TEST_F(UpdateTest, DownloadFailuresAreReported) {
  vxpeers::HttpServer gone;
  const std::string goneUrl = gone.url("/pac/a.deb");
  gone.Stop();
  auto updater = MakeUpdater(maker_.publicHex);

  // The key is valid here, so the updater does go to the server and reports the status it got; a
  // server that cannot be reached has a code of its own below.
  vx::Error err = updater->DoAutoUpdate(server_.url("/pac/missing.deb"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code(), VXEC_GENERAL);
  EXPECT_EQ(err->Description(), "Response Code: 404");

  err = updater->DoAutoUpdate(goneUrl);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code(), VXEC_NO_INTERNET);
  EXPECT_FALSE(err->Description().empty());

  // A desktop that cannot open the file: reported, not success.
  const std::string bytes = "installer";
  const std::string url = PutInstaller("plain", bytes, maker_.SignHex(bytes));
  Settings s = MakeSettings(maker_.publicHex);
  // The signature is right, so the updater gets as far as opening the file; the error then comes
  // from the hook and has to reach the caller unchanged.
  s.openFile = file_.Hook(vx::vxerror::New(VXEC_CANT_OPEN_FILE, "no application"));
  Updater refused(s);
  refused.SetUrlGetter(RestGetter(nullptr));
  err = refused.DoAutoUpdate(url);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code(), VXEC_CANT_OPEN_FILE);
  ASSERT_EQ(file_.Targets().size(), 1u);
  EXPECT_EQ(DownloadExtension(file_.Targets()[0]), "");  // "/pac/plain" has no extension

  // A temporary folder that cannot take the file.
  s = MakeSettings(maker_.publicHex);
  // The parent folder exists but this one does not, so writing the verified installer fails.
  s.tempDir = dir_ + "/no-such-folder";
  Updater unwritable(s);
  unwritable.SetUrlGetter(RestGetter(nullptr));
  err = unwritable.DoAutoUpdate(url);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code(), VXEC_CANT_WRITE_FILE);
}

TEST_F(UpdateTest, NativesAnswerTheCheckAndTheDownloadFromTheirTask) {
  server_.PutPac("update.json", kManifest);
  const std::string bytes = "#!/bin/sh\n";
  const std::string url = PutInstaller("k.deb", bytes, maker_.SignHex(bytes));
  // Natives takes over the updater. The log and the hooks it uses belong to the fixture and live
  // longer.
  Natives natives(MakeUpdater(maker_.publicHex), "koravel", "3.0.1-18440");

  const auto check = natives.Check();
  EXPECT_EQ(check.ToJson(),
            R"({"status":"OK","version":"3.0.2-18600","url":"https://example.invalid/3.0.2.deb",)"
            R"("link":"https://example.invalid/notes/3.0.2"})");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;
  // The answers may come from the task's own thread while the test is waiting, so the list is
  // guarded by the mutex.
  auto done = [&](const vx::utils::UiResult &r) {
    std::lock_guard lock(mu);
    answers.push_back(r.ToJson());
    cv.notify_all();
  };
  natives.Download(url, done);
  natives.Download(server_.url("/pac/missing.deb"), done);  // while the first may still run
  {
    std::unique_lock lock(mu);
    // The order of the two answers is left open; the test waits for their number and then looks
    // for the successful one.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() == 2; }));
  }
  natives.Stop();
  // Success is the error form with code 0; the second either waited its
  // turn (404) or was refused while the first ran.
  EXPECT_NE(std::find(answers.begin(), answers.end(), R"({"status":"ERROR","ec":0,"desc":""})"), answers.end());
  // Whichever way the second request ended, it had no installer to open, so the opener was asked
  // once.
  EXPECT_EQ(file_.Targets().size(), 1u);
  // There is no wait after this call, because a stopped service answers before Download returns.
  natives.Download(url, done);
  std::lock_guard lock(mu);
  ASSERT_EQ(answers.size(), 3u);  // answered at once after Stop
  EXPECT_NE(answers[2].find("\"ec\":99"), std::string::npos);
}

/* The shape of the program's start-up hooks, as Install fills them. */
struct FakeShell {
  std::unique_ptr<vx::koravel::Koravel> kxl;  // none: downloads go direct
};
// Install fills in the two natives and wraps the task hooks that are already set, so a test has to
// assign its own hooks before calling it.
struct FakeHooks {
  struct {
    std::function<vx::utils::UiResult()> updateCheck;
    std::function<void(const std::string &, std::function<void(const vx::utils::UiResult &)>)> updateDo;
  } natives;
  std::function<void(FakeShell &)> startTasks, stopTasks;
};

TEST_F(UpdateTest, InstallRunsTheServiceWithTheProgramsTasksFromTheInstallationSettings) {
  server_.PutPac("update.json", kManifest);
  const std::string ini = dir_ + "/installation.ini";
  std::ofstream(ini) << "[toolkit]\nupdateManifest = " << server_.url("/pac/update.json")
                     << "\nupdateKey = " << maker_.publicHex << "\nupdatePage = https://example.invalid/dl\n";
  const char *before = getenv(TK_INSTALL_SETTINGS_ENV);
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned. An
  // unset variable and an empty one both end up as an empty string and are unset again at the end.
  const std::string saved = before != nullptr ? before : "";
  setenv(TK_INSTALL_SETTINGS_ENV, ini.c_str(), 1);
  tkReloadInstallSettings();

  FakeHooks hooks;
  std::vector<std::string> calls;
  hooks.startTasks = [&](FakeShell &) { calls.push_back("start"); };
  hooks.stopTasks = [&](FakeShell &) { calls.push_back("stop"); };
  // Afterwards the service is tied to the task hooks: startTasks brings it up with the settings
  // from the file, and stopTasks shuts it down.
  Install(hooks, "3.0.1-18440");
  FakeShell shell;
  std::vector<std::string> answers;
  auto done = [&](const vx::utils::UiResult &r) { answers.push_back(r.ToJson()); };

  // Before the tasks have started there is no service to ask, and the answer is a plain success
  // without a release, not an error.
  EXPECT_EQ(hooks.natives.updateCheck().ToJson(), R"({"status":"OK","version":"","url":"","link":""})");
  hooks.startTasks(shell);
  EXPECT_NE(hooks.natives.updateCheck().ToJson().find(R"("version":"3.0.2-18600")"), std::string::npos);
  hooks.stopTasks(shell);
  hooks.natives.updateDo(server_.url("/pac/x.deb"), done);  // answered at once, nothing fetched
  // The hooks set by the test still run, once each, so Install adds to them and does not replace
  // them.
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find("\"ec\":99"), std::string::npos);
  EXPECT_EQ(server_.GetStats().PathCount("/pac/x.deb"), 0);

  if (saved.empty()) unsetenv(TK_INSTALL_SETTINGS_ENV);
  else setenv(TK_INSTALL_SETTINGS_ENV, saved.c_str(), 1);
  tkReloadInstallSettings();
}

TEST(UpdateHelpers, DownloadExtension) {
  // The extension is taken from the last path segment, so the dot in "v1.2" does not count. It has
  // to be short and made of plain characters: ".AppImage" passes with its case kept, while a
  // query, a blank or 17 letters after the dot give none.
  const std::pair<const char *, const char *> cases[] = {
      {"https://h/koravel-3.0.2.deb", ".deb"}, {"https://h/a/installer", ""},   {"https://h/v1.2/installer", ""},
      {"https://h/x.AppImage", ".AppImage"},   {"https://h/x.deb?t=1", ""},      {"https://h/x.", ""},
      {"https://h/x.a b", ""},                 {"https://h/x.abcdefghijklmnopq", ""},
  };
  for (const auto &[url, ext] : cases) EXPECT_EQ(DownloadExtension(url), ext) << url;
}

TEST(UpdateHelpers, OpenWithDesktopRefusesARelativePathWithoutLaunching) {
  // The path does not start with a slash, which is enough for the refusal; no such file has to
  // exist.
  const vx::Error err = OpenWithDesktop("vexano_autoupdate_x.deb");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code(), VXEC_CANT_OPEN_FILE);
}

TEST(UpdateHelpers, ParseJWalksObjectsAndArrays) {
  char why[256];
  // The tree is freed by its own function when the pointer goes out of scope. The values parseJ
  // returns point into it, so it has to stay alive through all the checks.
  std::unique_ptr<yajl_val_s, void (*)(yajl_val)> tree(
      yajl_tree_parse(R"({"a": {"b": [10, {"c": "x"}], "s": "text", "o": {}}})", why, sizeof why), yajl_tree_free);
  ASSERT_NE(tree, nullptr);
  CapturedLog captured;
  const auto log = captured.Conf();
  // Turns the value found into text that is easy to compare. A null result becomes "none", and
  // what is neither text, integer nor object can only be an array in this tree.
  auto text = [&](std::vector<std::string> keys) -> std::string {
    const yajl_val_s *v = parseJ(tree.get(), keys, *log);
    if (v == nullptr) return "none";
    if (YAJL_IS_STRING(v)) return v->u.string;
    if (YAJL_IS_INTEGER(v)) return std::to_string(v->u.number.i);
    return YAJL_IS_OBJECT(v) ? "object" : "array";
  };
  // The walk goes through the objects a and b, reads "1" as the index of the second array element
  // and takes c from the object there.
  EXPECT_EQ(text({"a", "b", "1", "c"}), "x");
  EXPECT_EQ(text({"a", "b", "0", "ignored", "keys"}), "10");  // a scalar ends the walk
  EXPECT_EQ(text({"a", "s", "more"}), "text");
  EXPECT_EQ(text({"a", "b"}), "array");
  EXPECT_EQ(text({"a", "o"}), "object");
  // From here on the walk fails: an unknown field, an index past the end, a negative one, a key
  // that is not a number, and a field of an empty object. Each gives null instead of the last
  // value reached.
  EXPECT_EQ(text({"a", "zz"}), "none");
  EXPECT_EQ(text({"a", "b", "2"}), "none");
  EXPECT_EQ(text({"a", "b", "-1"}), "none");
  EXPECT_EQ(text({"a", "b", "x"}), "none");
  EXPECT_EQ(text({"a", "o", "k"}), "none");
  // The log names the key or index at which the walk ended, which is what helps to find a mistake
  // in a manifest.
  EXPECT_NE(captured.All().find("Invalid/not found field name [zz]"), std::string::npos);
  EXPECT_NE(captured.All().find("Index [2] out of range"), std::string::npos);
}

}  // namespace
}  // namespace vx::update
