/*
 * The natives without a window: every native's argument rules as one table
 * (no engine instance yet, so the natives that need one answer 64 once
 * their arguments pass), the settings natives on a real settings file, copy
 * and mv onto the same file, the meta data scrambling; and on real engines
 * with the provider emulator: configuration, boxes, invitations by key,
 * the invitation template, the tree through a callback, rmdir's limits and
 * a password that never comes back in an answer or a log line.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "events.h"
#include "natives.h"
#include "natives_fixture.h"
#include "settings.h"
#include "shell.h"
#include "ui_boxes.h"

namespace {

namespace fs = std::filesystem;
using vxtest::Eventually;
using nativestest::TempDir;

constexpr int64_t kOk = 0;
constexpr int64_t kRaw = -1000;  // the answer is compared as a whole

/* The status, ec and desc members of a result object text (empty when
 * missing); crude but enough for the objects UiResult writes. */
std::string Member(const std::string &json, const std::string &name) {
  const std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  if (json[at] != '"') return json.substr(at, json.find_first_of(",}", at) - at);
  std::string out;
  for (size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) {
    if (json.compare(i, 2, "\\u") == 0 && i + 5 < json.size()) {
      out += static_cast<char>(std::stoi(json.substr(i + 2, 4), nullptr, 16));  // ASCII is enough here
      i += 5;
      continue;
    }
    if (json[i] == '\\' && i + 1 < json.size()) ++i;
    out += json[i];
  }
  return out;
}

struct Row {
  std::string name, args;
  int64_t ec;  // kOk: status "OK"; kRaw: answer == desc
  std::string desc;
};

const std::string kCb = R"({"$callback":7})";

std::vector<Row> ArgumentRows() {
  auto p = [](const char *name) { return std::string(name) + " params not set"; };
  auto none = [](const char *name) { return std::string(name) + ": no engine instance yet"; };
  return {
      {"addBox", "[]", 64, p("addBox")},
      {"addBox", R"(["a", 1])", 64, p("addBox")},
      {"addBox", R"(["a", "b"])", 64, none("addBox")},
      {"addUser", R"(["u", 4, "e", "n", "no", "m", "s"])", 64, p("addUser")},
      {"addUser", R"(["u", "4", "e", "n", "no", "m", "s", "b"])", 64, p("addUser")},
      {"addUser", R"(["u", 4, "e", "n", "no", "m", "s", "b"])", 64, none("addUser")},
      {"checkConfig", "[]", 64, "checkConfig pasword not set"},
      {"checkConfig", "[5]", 64, "checkConfig pasword not set"},
      {"checkConfig", R"(["pw"])", 64, none("checkConfig")},
      {"deleteBox", R"(["u"])", 64, "delete params not set"},
      {"deleteBox", R"(["u", 1])", 64, "delete params not set"},
      {"deleteBox", R"(["u", true])", 64, none("deleteBox")},
      {"doSubscribe", R"(["u"])", 64, "unsubscribe params not set"},
      {"doSubscribe", R"(["u", true])", 64, "subscribe params not set"},
      {"doSubscribe", R"(["u", true, "n"])", 64, "subscribe params not set"},
      {"doSubscribe", R"(["u", false])", 64, none("doSubscribe")},
      {"getBoxInfo", "[]", 64, none("getBoxInfo")},
      {"getBoxInfos", "[]", 64, none("getBoxInfos")},
      {"getConfig", "[]", 64, p("getConfig")},
      {"getConfig", R"(["106"])", 64, p("getConfig")},
      {"getConfig", "[1.5]", 64, p("getConfig")},
      {"getConfig", "[106]", 64, none("getConfig")},
      {"setConfig", "[106]", 64, p("setConfig")},
      {"setConfig", R"([106, "x"])", 64, none("setConfig")},
      {"resetConfig", "[]", 64, none("resetConfig")},
      {"getFilesRecursive", R"(["u"])", 64, p("getFilesRecursive")},
      {"getMetrics", "[]", 64, none("getMetrics")},
      {"getPastVersion", "[1]", 64, p("getPastVersion")},
      {"recoverVersion", "[]", 64, p("recoverVersion")},
      {"restoreFile", R"(["1"])", 64, p("restoreFile")},
      {"purgeFile", R"(["u", "1"])", 64, p("purgeFile")},
      {"zapPast", R"(["u"])", 64, p("zapPast")},
      {"setLocalOn", R"(["u", "p"])", 64, p("setLocalOn")},
      {"setBoxInfo", R"(["u", 403])", 64, p("setBoxInfo")},
      {"getUsers", "[5]", 64, "getUsers param must be string or nothing"},
      {"getUsers", R"(["u", null])", 64, "getUsers param must be string or nothing"},
      {"getUsers", "[]", 64, none("getUsers")},
      {"setUser", R"(["u", "e", "805", "v"])", 64, p("setUser")},
      {"validateNewBox", "[]", 64, p("validateNewBox")},
      {"getInviteTpl", "[]", 64, none("getInviteTpl")},
      {"readInvite", "[1]", 64, p("readInvite")},
      {"readInvite", R"(["x"])", 64, none("readInvite")},
      {"inviteGet", "[12345]", 64, p("inviteGet")},
      {"inviteGet", "[12345, 504]", 77, "key 12345 not found"},
      {"inviteSet", "[1, 2]", 64, p("inviteSet")},
      {"inviteSet", R"([12345, 504, "x"])", 77, "key 12345 not found"},
      {"inviteValidate", "[]", 64, p("inviteValidate")},
      {"inviteValidate", "[12345]", 77, "key 12345 not found"},
      {"inviteInstall", R"(["1"])", 64, p("inviteInstall")},
      {"inviteInstall", "[12345]", 64, none("inviteInstall")},
      {"inviteInstallAsync", "[1]", 64, p("inviteInstallAsync")},
      {"inviteInstallAsync", R"([12345, "n"])", 77, "key 12345 not found"},
      {"inviteClean", "[]", 64, p("inviteClean")},
      {"inviteClean", "[12345]", kOk, ""},
      {"getTree", "[]", 64, "No getTree callback given"},
      {"getTree", "[5]", 77, "Invalid callback type given"},
      {"getTree", "[" + kCb + "]", 64, none("getTree")},
      {"getFiles", R"(["p"])", 64, p("getFiles")},
      {"getFiles", R"(["p", 5])", 77, "Invalid callback type given"},
      {"getFiles", "[5, " + kCb + "]", 64, p("getFiles")},
      {"getVersions", R"(["1", )" + kCb + "]", 64, p("getVersions")},
      {"getVersions", R"([1, "x"])", 77, "Invalid callback type given"},
      {"getTrash", "[]", 64, "getTrash uid not set"},
      {"getTrash", R"(["u", 1])", 77, "Invalid callback type given"},
      {"getInvites", R"(["u", )" + kCb + "]", 64, "Invalid getInvites parameters"},
      {"getInvites", R"(["u", "q", 1])", 77, "Invalid callback type given"},
      {"getActivities", "[]", 64, p("getActivities")},
      {"getActivities", "[{}]", 64, p("getActivities")},
      {"getActivities", "[" + kCb + R"(, {"limit": 5}])", 64, none("getActivities")},
      {"checkProxy", R"([1, "s", "p", "u", "Pw-0f-Mine"])", 64, "checkProxyConf params not set [1 s p u <hidden>]"},
      {"checkProxy", R"([1, "s", "p", "u", "Pw-0f-Mine", )" + kCb + "]", 97,
       "checkProxy is not supported by this program yet"},
      {"shareUpload", R"(["u", ["a"], "n", 24, )" + kCb + "]", 64, p("shareUpload")},
      {"shareUpload", R"(["u", "a", "n", 24, )" + kCb + ", " + kCb + "]", 64, p("shareUpload")},
      {"shareUpload", R"(["u", ["a"], "n", 24, )" + kCb + ", " + kCb + "]", 97,
       "shareUpload is not supported by this program yet"},
      {"updateDo", R"(["not a url", )" + kCb + "]", 64, "updateDo invalid url [not a url]"},
      {"updateDo", "[" + kCb + "]", 64, "updateDo url or callback param not set"},
      {"updateDo", R"(["https://x.test/u", 5])", 64, "updateDo url or callback param not set"},
      {"updateDo", R"(["https://x.test/u", )" + kCb + "]", 97, "updateDo is not supported by this program yet"},
      {"diagnostics", "[]", kRaw, "null"},
      {"copy", R"(["a"])", 64, "copy params not set"},
      {"mv", R"(["a", 5])", 64, "move params not set"},
      {"open", "[]", 64, p("open")},
      {"open", R"(["/x", 5])", 64, p("open")},
      {"rmdir", "[]", 64, p("rmdir")},
      {"rmdir", R"(["/"])", 304, "refusing to remove path '/'"},
      {"rmdir", R"([""])", 304, "refusing to remove path ''"},
      {"transferProgress", R"([7, 100])", 64, p("transferProgress")},
      {"transferProgress", R"(["7", 100, false])", 64, p("transferProgress")},
      {"transferProgress", R"([7, 100, false])", kRaw, R"({"phase":"","done":0,"total":0})"},
      {"transfersWaiting", "[]", kRaw, "0"},
      {"transfersListed", "[]", kRaw, "[]"},
      {"getAppVersion", "[]", kRaw, std::string("\"").append(shell::Version()).append("\"")},
      {"isAutoStart", "[]", kRaw, "false"},
      {"hasOpenedInvite", "[]", kRaw, "false"},
      {"isBigMode", "[]", kRaw, "false"},
      {"winRestoreBroken", "[]", kRaw, "false"},
      {"isBrokenMac", "[]", kRaw, "false"},
      {"getInspectorPath", "[]", kOk, ""},
      {"readSetting", R"(["mainWin", "w"])", 64, p("readSetting")},
      {"readSetting", R"(["mainWin", "w", 960])", kRaw, "\"960\""},
      {"writeSetting", R"(["mainWin", "w"])", 64, p("writeSetting")},
      {"setMacAutoStart", R"(["1"])", 64, "setAutoStart params not set"},
      {"triggerRestart", "[]", kOk, ""},
      {"updateLang", "[]", 97, "updateLang is not supported by this program yet"},
      {"updateCheck", "[]", 97, "updateCheck is not supported by this program yet"},
      {"setClipboard", "[]", 64, "setClipboard param not set"},
      {"setClipboard", R"(["x"])", -1, "setClipboard failed, cannot initialize clipboard. See log for error code."},
      {"shareGetList", "[]", 97, "shareGetList is not supported by this program yet"},
      {"shareDelete", "[]", 97, "shareDelete is not supported by this program yet"},
      {"verschwurbel", R"(["x"])", 64, p("verschwurbel")},
      {"entschwurbel", R"([1, "k"])", 64, p("entschwurbel")},
      {"entschwurbel", R"(["zz", "k"])", kRaw, "\"\""},
  };
}

void Check(shell::Natives &natives, const Row &row) {
  auto answer = natives.Call(row.name, row.args);
  ASSERT_TRUE(answer.has_value()) << row.name;
  const std::string &a = *answer;
  if (row.ec == kRaw) {
    EXPECT_EQ(a, row.desc) << row.name << row.args;
  } else if (row.ec == kOk) {
    EXPECT_EQ(Member(a, "status"), "OK") << row.name << row.args << " -> " << a;
  } else {
    EXPECT_EQ(Member(a, "status"), "ERROR") << row.name << row.args << " -> " << a;
    EXPECT_EQ(Member(a, "ec"), std::to_string(row.ec)) << row.name << row.args << " -> " << a;
    EXPECT_EQ(Member(a, "desc"), row.desc) << row.name << row.args << " -> " << a;
  }
}

/* A Shell without an engine, with a settings file and the invitation
 * table; the callbacks the natives invoke are noted. */
class Natives : public ::testing::Test {
 protected:
  void SetUp() override {
    sh_.confDir = tmp_ / "conf";
    fs::create_directories(sh_.confDir);
    sh_.settings = std::make_unique<shell::Settings>(sh_, sh_.confDir + "/boxGui.ini");
    sh_.invites = std::make_unique<shell::Invites>(sh_);
    natives_ = std::make_unique<shell::Natives>(sh_, shell::NativeHooks{}, nullptr);
  }
  void TearDown() override {
    natives_.reset();
    sh_.invites.reset();
  }

  TempDir tmp_;
  shell::Shell sh_;
  std::unique_ptr<shell::Natives> natives_;
};

TEST_F(Natives, EveryNativesArgumentRules) {
  const std::vector<Row> rows = ArgumentRows();
  std::set<std::string> covered;
  for (const Row &row : rows) {
    Check(*natives_, row);
    covered.insert(row.name);
  }
  const std::vector<std::string> names = natives_->Names();
  EXPECT_EQ(names.size(), 65u);
  EXPECT_EQ(covered, std::set<std::string>(names.begin(), names.end()));
  EXPECT_FALSE(natives_->Call("noSuchNative", "[]").has_value());
  EXPECT_TRUE(sh_.restart);  // triggerRestart
  natives_->WaitTasks();
  // readSetting's default is not written.
  EXPECT_FALSE(fs::exists(sh_.confDir + "/boxGui.ini"));
}

/* The progress of a transfer from the engine's working folders, in plain
 * bytes by the engine's chunk rule (a content whose size is a whole
 * multiple of the chunk size ends in an empty chunk): chunk files of a
 * version without "objectName" are still being made (of the bytes its copy
 * holds); once its request left, the lowest chunk left says how many went
 * and the highest how many there are, whichever folder holds them, of the
 * copy's bytes, else of the size the page knows when it has that many
 * chunks; the folder of downloads written last (its joined output's record
 * grows) holds the record of the chunks joined and those fetched ahead.
 * Where nothing is under way the answer has no figures, never a count that
 * starts again at 0. */
TEST_F(Natives, TransferProgressCountsTheBytesOfTheChunksInTheEnginesFolders) {
  const fs::path lib = fs::path(sh_.confDir) / "lib";
  const std::string digest(40, 'a');
  auto chunks = [&](const fs::path &folder, std::initializer_list<int> numbers, const char *marker) {
    fs::create_directories(folder);
    for (int n : numbers) std::ofstream(folder / (std::to_string(n) + "_" + digest)) << "x";
    std::ofstream(folder / "cipher") << "cbc-aes-256|00";                    // no chunk
    std::ofstream(folder / ".9_.vxtmp-0123") << "x";                          // a chunk being written
    if (marker != nullptr) std::ofstream(folder / marker) << "obj";
  };
  auto copy = [&](const fs::path &folder, int64_t size) {
    std::ofstream(folder / "file") << "x";
    fs::resize_file(folder / "file", static_cast<uintmax_t>(size));
  };
  auto joined = [&](const fs::path &folder, int lines) {
    std::ofstream record(folder / "joined.chunks");
    for (int n = 1; n <= lines; ++n) record << n << "_" << digest << "\n";
  };
  const int64_t chunk = 5242879;
  chunks(lib / "post" / "11", {1, 2, 3}, nullptr);           // being made: 3 of 12 made
  chunks(lib / "post" / "10", {2, 1}, nullptr);              // being made from a copy of 3 chunks
  copy(lib / "post" / "10", 2 * chunk + 1);
  chunks(lib / "post" / "9", {1, 2}, "sending");             // made, its request on the way
  chunks(lib / "post" / "12", {3, 4}, "objectName");         // posted: 2 of 4 went
  chunks(lib / "uploads" / "13", {12}, "objectName");        // handed to the upload thread: 11 of 12 went
  chunks(lib / "uploads" / "15", {12}, "objectName");        // the same of a whole multiple: its empty chunk left
  copy(lib / "uploads" / "15", 11 * chunk);
  chunks(lib / "post" / "8", {}, "objectName");              // every chunk went, the folder not yet
  chunks(lib / "downloads" / "objname", {5, 6}, nullptr);
  joined(lib / "downloads" / "objname", 2);
  // Another download's folder, left an hour ago: made after the folder of
  // the download under way, whose own entries were made before that too,
  // but whose joined output's record grows.
  chunks(lib / "downloads" / "old", {1}, nullptr);
  const auto now = fs::last_write_time(lib / "downloads" / "objname" / "joined.chunks");
  for (const auto &e : fs::directory_iterator(lib / "downloads" / "old")) fs::last_write_time(e, now - std::chrono::hours(1));
  fs::last_write_time(lib / "downloads" / "old", now - std::chrono::hours(1));
  for (const auto &e : fs::directory_iterator(lib / "downloads" / "objname"))
    if (e.path().filename() != "joined.chunks") fs::last_write_time(e, now - std::chrono::hours(2));
  fs::last_write_time(lib / "downloads" / "objname", now - std::chrono::hours(2));
  auto figures = [](const char *phase, int64_t done, int64_t total) {
    return std::string(R"({"phase":")") + phase + R"(","done":)" + std::to_string(done) + R"(,"total":)" +
           std::to_string(total) + "}";
  };
  auto args = [](int id, int64_t bytes, bool down) {
    return std::string("[").append(std::to_string(id)).append(", ").append(std::to_string(bytes)).append(
        down ? ", true]" : ", false]");
  };
  const struct {
    std::string args, answer;
  } cases[] = {
      {args(11, 12 * chunk - 10, false), figures("prepare", 3 * chunk, 12 * chunk - 10)},
      {args(10, 0, false), figures("prepare", 2 * chunk, 2 * chunk + 1)},
      {args(9, 2 * chunk - 5, false), figures("upload", 0, 2 * chunk - 5)},
      {args(12, 4 * chunk - 100, false), figures("upload", 2 * chunk, 4 * chunk - 100)},
      {args(13, 12 * chunk - 1, false), figures("upload", 11 * chunk, 12 * chunk - 1)},
      // The size of the previous version, or none: the chunks still tell,
      // at most as many bytes as they hold.
      {args(13, 0, false), figures("upload", 11 * chunk, 12 * chunk)},
      {args(13, 10, false), figures("upload", 11 * chunk, 12 * chunk)},
      // Eleven whole chunks make a content of twelve: only its empty chunk
      // is left, every byte went.
      {args(15, 11 * chunk, false), figures("upload", 11 * chunk, 11 * chunk)},
      {args(8, 3 * chunk, false), figures("upload", 3 * chunk, 3 * chunk)},
      // Joined 1 and 2, fetched ahead 5 and 6; 6 is the short last one.
      {args(14, 5 * chunk + 7, true), figures("download", 3 * chunk + 7, 5 * chunk + 7)},
      {args(14, 7 * chunk + 1, true), figures("download", 4 * chunk, 7 * chunk + 1)},
      {args(14, 7 * chunk + 1, false), figures("", 0, 0)},
      // A folder with chunks the file does not have is another download's.
      {args(14, 3 * chunk, true), figures("download", 0, 3 * chunk)},
  };
  for (const auto &c : cases) Check(*natives_, {"transferProgress", c.args, kRaw, c.answer});
  fs::remove_all(lib / "downloads");
  Check(*natives_, {"transferProgress", args(14, 10, true), kRaw, figures("download", 0, 10)});
  // A content of two whole chunks has three, the last empty: all three
  // joined are all its bytes, not another download's folder.
  chunks(lib / "downloads" / "exact", {}, nullptr);
  joined(lib / "downloads" / "exact", 3);
  Check(*natives_, {"transferProgress", args(14, 2 * chunk, true), kRaw, figures("download", 2 * chunk, 2 * chunk)});
  joined(lib / "downloads" / "exact", 2);
  Check(*natives_, {"transferProgress", args(14, 2 * chunk, true), kRaw, figures("download", 2 * chunk, 2 * chunk)});
  joined(lib / "downloads" / "exact", 1);
  Check(*natives_, {"transferProgress", args(14, 2 * chunk, true), kRaw, figures("download", chunk, 2 * chunk)});
  // A post that ended: its folder went, and with it every figure.
  fs::remove_all(lib / "post" / "12");
  Check(*natives_, {"transferProgress", args(12, 4 * chunk, false), kRaw, figures("", 0, 0)});
}

TEST_F(Natives, SettingsAreWrittenAndAFailedSaveAnswers70) {
  Check(*natives_, {"writeSetting", R"(["mainWin", "w", 1200])", kOk, ""});
  Check(*natives_, {"readSetting", R"(["mainWin", "w", 960])", kRaw, "\"1200\""});
  Check(*natives_, {"writeSetting", R"(["common", "winRestoreBroken", true])", kOk, ""});
  Check(*natives_, {"winRestoreBroken", "[]", kRaw, "true"});
  sh_.settings = std::make_unique<shell::Settings>(sh_, tmp_ / "no-such-folder/boxGui.ini");
  Check(*natives_, {"writeSetting", R"(["a", "b", "c"])", 70, "WriteSetting failed. Check permission to appdata."});
}

/* copy and mv onto the same file (also through a hard link) leave it
 * whole; mv renames, so the moved file keeps its inode. */
TEST_F(Natives, CopyAndMoveOntoTheSameFileAreRefusedAndMoveRenames) {
  const std::string file = tmp_ / "a.txt", link = tmp_ / "hard.txt";
  std::ofstream(file) << "content";
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  struct Case {
    const char *native;
    std::string source, destination;
  } cases[] = {{"copy", file, file}, {"copy", file, "file://" + link}, {"mv", file, file}, {"mv", file, link}};
  for (const Case &c : cases) {
    Check(*natives_, {c.native, "[\"" + c.source + "\", \"" + c.destination + "\"]", kRaw, "0"});
    natives_->WaitTasks();
    EXPECT_EQ(nativestest::ReadText(file), "content") << c.native << " " << c.destination;
    EXPECT_EQ(nativestest::ReadText(link), "content") << c.native << " " << c.destination;
  }
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string moved = tmp_ / "moved.txt", copied = tmp_ / "copied.txt";
  Check(*natives_, {"copy", "[\"" + file + "\", \"file://" + copied + "\"]", kRaw, "0"});
  natives_->WaitTasks();  // each runs on a task of its own
  Check(*natives_, {"mv", "[\"" + file + "\", \"" + moved + "\"]", kRaw, "0"});
  natives_->WaitTasks();
  struct stat after {};
  ASSERT_EQ(::stat(moved.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(nativestest::ReadText(copied), "content");
}

/* open answers 0 at once and opens on a task; a callback given to it
 * learns whether a program took the path. Here none does: the test's own
 * desktop (its XDG folders) has no program at all, as a desktop without one
 * for text files or folders. */
TEST_F(Natives, OpenTellsItsCallbackWhenNoProgramTakesThePath) {
  for (const char *sub : {"home", "config", "data", "empty"}) fs::create_directories(tmp_ / sub);
  setenv("HOME", (tmp_ / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (tmp_ / "empty").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (tmp_ / "empty").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const std::string welcome = tmp_ / "Welcome.txt";
  std::ofstream(welcome) << "This box is shared.\n";

  std::mutex mu;
  std::vector<std::string> told;
  shell::Natives natives(sh_, shell::NativeHooks{}, [&](int64_t id, std::string args, bool release) {
    std::lock_guard lock(mu);
    told.push_back(std::to_string(id) + (release ? " last " : " ") + args);
  });
  Check(natives, {"open", "[\"" + welcome + "\", {\"$callback\": 31}]", kRaw, "0"});
  Check(natives, {"open", "[\"" + tmp_.path() + "\", {\"$callback\": 32}]", kRaw, "0"});
  Check(natives, {"open", "[\"" + welcome + "\"]", kRaw, "0"});  // no callback: nothing told
  natives.WaitTasks();
  std::lock_guard lock(mu);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{R"(31 last [{"status":"OK","data":false}])",
                                            R"(32 last [{"status":"OK","data":false}])"}));
}

TEST(MetaScrambling, RoundTripWithFreshNonceAndOnlyWithItsKey) {
  const std::string plain = "Notes: ü 😀 and more";
  const std::string key = "0123456789abcdef0123456789abcdefbob@vxpeers.test";
  const std::string one = shell::Verschwurbel(plain, key), two = shell::Verschwurbel(plain, key);
  EXPECT_NE(one, two);
  EXPECT_EQ(one.size(), 2 * (12 + plain.size() + 16));
  EXPECT_EQ(one.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(shell::Entschwurbel(one, key), plain);
  EXPECT_EQ(shell::Entschwurbel(two, key), plain);
  EXPECT_EQ(shell::Entschwurbel(one, key + "x"), "");
  std::string flipped = one;
  flipped[30] = flipped[30] == '0' ? '1' : '0';
  for (const std::string &bad : {flipped, one.substr(0, 20), std::string("xyz"), std::string()}) {
    EXPECT_EQ(shell::Entschwurbel(bad, key), "") << bad;
  }
  EXPECT_EQ(shell::Entschwurbel(shell::Verschwurbel("", key), key), "");

  shell::Shell sh;
  shell::Natives natives(sh, {}, nullptr);
  auto sealed = natives.Call("verschwurbel", R"(["a\"b", "k"])");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(natives.Call("entschwurbel", "[" + *sealed + R"(, "k"])"), R"("a\"b")");
}

/* --- On real engines ------------------------------------------------------------------------ */

class NativesOnEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emu_ = nativestest::StartEmulator();
    tmp_ = new TempDir;
    alice_ = new nativestest::User(*emu_, tmp_->path(), "alice");
    bob_ = new nativestest::User(*emu_, tmp_->path(), "bob");
  }
  static void TearDownTestSuite() {
    delete bob_;
    delete alice_;
    delete tmp_;
    nativestest::StopEmulator(emu_);
  }
  void SetUp() override {
    ASSERT_TRUE(alice_->shell.kxl && bob_->shell.kxl);
    auto invoke = [this](int64_t id, std::string args, bool release) {
      std::lock_guard lock(mu_);
      calls_.push_back({id, args, release});
    };
    alice_->shell.events = std::make_unique<shell::Events>(alice_->shell);
    alice_->shell.settings = std::make_unique<shell::Settings>(alice_->shell, alice_->shell.confDir + "/boxGui.ini");
    alice_->shell.PropagateLogger(std::make_shared<vx::logger::Conf>(
        vx::logger::LogDbug, "", [this](vx::logger::LogLevel, const std::string &line) {
          std::lock_guard lock(mu_);
          log_ += line;
        }));
    alice_natives_ = std::make_unique<shell::Natives>(alice_->shell, shell::NativeHooks{}, invoke);
    bob_natives_ = std::make_unique<shell::Natives>(bob_->shell, shell::NativeHooks{}, invoke);
  }
  void TearDown() override {
    alice_natives_.reset();
    bob_natives_.reset();
    alice_->shell.events.reset();
    alice_->shell.PropagateLogger(nullptr);
  }

  std::string Call(shell::Natives &n, const std::string &name, const std::string &args) {
    return n.Call(name, args).value_or("(unknown)");
  }

  struct Invocation {
    int64_t id;
    std::string args;
    bool release;
  };
  std::mutex mu_;
  std::vector<Invocation> calls_;
  std::string log_;
  std::unique_ptr<shell::Natives> alice_natives_, bob_natives_;

  static inline std::unique_ptr<vxpeers::ProviderEmulator> emu_;
  static inline TempDir *tmp_ = nullptr;
  static inline nativestest::User *alice_ = nullptr, *bob_ = nullptr;
};

TEST_F(NativesOnEngine, ConfigurationAndBoxes) {
  auto &n = *alice_natives_;
  EXPECT_EQ(Call(n, "getConfig", "[121]"), R"({"status":"OK","data":"alice@vxpeers.test"})");
  std::string set = Call(n, "setConfig", "[132, 250]");
  EXPECT_EQ(Member(set, "status"), "OK") << set;
  EXPECT_NE(Member(set, "dirty"), "");
  EXPECT_EQ(Member(Call(n, "getConfig", "[132]"), "data"), "250");

  std::string added = Call(n, "addBox", R"(["gamma", "words"])");
  ASSERT_EQ(Member(added, "status"), "OK") << added;
  const std::string uid = Member(added, "data");
  EXPECT_EQ(uid.size(), 32u);
  std::string infos = Call(n, "getBoxInfos", "[]");
  EXPECT_NE(Member(infos, "data").find("gamma"), std::string::npos) << infos;
  std::string one = Call(n, "getBoxInfo", "[\"" + uid + "\"]");
  EXPECT_NE(Member(one, "data").find(uid), std::string::npos) << one;
  EXPECT_EQ(Member(Call(n, "validateNewBox", R"(["gamma"])"), "status"), "ERROR");
}

TEST_F(NativesOnEngine, InvitationsByKey) {
  auto [uid, err] = alice_->shell.kxl->AddBox("delta", "");
  ASSERT_FALSE(err) << err->Error();
  const std::string container = nativestest::InvitationFor(*alice_, uid, bob_->email, tmp_->path() + "/delta.invite");
  std::string args = "[\"" + vx::utils::JSONEscape(container) + "\"]";
  auto &n = *bob_natives_;
  std::string read = Call(n, "readInvite", args);
  ASSERT_EQ(Member(read, "status"), "OK") << read;
  const std::string key = Member(read, "data");
  EXPECT_NE(key, "0");
  EXPECT_EQ(Call(n, "inviteGet", "[" + key + ", 504]"), R"({"status":"OK","data":"delta"})");
  EXPECT_EQ(Call(n, "inviteGet", "[" + key + ", 507]"), R"({"status":"OK","data":")" + uid + "\"}");
  EXPECT_EQ(Member(Call(n, "inviteSet", "[" + key + R"(, 504, "renamed"])"), "status"), "OK");
  EXPECT_EQ(Member(Call(n, "inviteGet", "[" + key + ", 504]"), "data"), "renamed");
  EXPECT_EQ(Member(Call(n, "inviteClean", "[" + key + "]"), "status"), "OK");
  Check(n, {"inviteGet", "[" + key + ", 504]", 77, "key " + key + " not found"});
}

/* The provider's template for the locale; when the provider has none for
 * it, the file of the locale from the resource box "invitation": 60 with
 * the file's name when the box lacks it too. */
TEST_F(NativesOnEngine, InvitationTemplateOfTheProviderElseOfTheBox) {
  std::string found = Call(*alice_natives_, "getInviteTpl", "[]");
  EXPECT_NE(Member(found, "data").find("<html lang=\"en\">"), std::string::npos) << found;

  // A new user's engine fetches the provider's settings, which lack "de".
  emu_->SetFaults(R"({"config_override": {"boxInviteDE": null}})");
  {
    nativestest::User carol(*emu_, tmp_->path(), "carol");
    ASSERT_TRUE(carol.shell.kxl);
    ASSERT_FALSE(carol.shell.kxl->SetConfig(vx::koravel::ConfigLocale, "de").err);
    shell::Natives natives(carol.shell, {}, nullptr);
    std::string answer = Call(natives, "getInviteTpl", "[]");
    if (auto file = ui::ReadBoxFile("invitation", "de.html")) {
      EXPECT_EQ(Member(answer, "status"), "OK") << answer;
      EXPECT_EQ(answer, R"({"status":"OK","data":")" + vx::utils::JSONEscape(*file) + "\"}");
    } else {
      Check(natives, {"getInviteTpl", "[]", 60, "de.html"});
    }
  }
  emu_->SetFaults(R"({"config_override": null})");
}

TEST_F(NativesOnEngine, TheTreeReachesTheCallback) {
  std::string answer = Call(*alice_natives_, "getTree", R"([{"$callback": 4242}])");
  EXPECT_EQ(answer, R"({"status":"OK"})");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    return !calls_.empty();
  }));
  std::lock_guard lock(mu_);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].id, 4242);
  EXPECT_TRUE(calls_[0].release);
  EXPECT_EQ(calls_[0].args.rfind(R"([{"status":"OK","data":)", 0), 0u) << calls_[0].args;
}

/* An upload's figure moves while a chunk is on its way, not only when the
 * provider takes it: the engine's count of the bytes its chunk post has
 * sent adds to the chunks that went, both for the first chunk (posted with
 * the version's request) and for a later one. And it never goes back while
 * the file is under way, sampled as often as the native answers: not at a
 * chunk's end, while the engine records the chunk as taken, nor when it
 * removes the chunk. The upload limit makes each chunk take seconds. */
TEST_F(NativesOnEngine, AnUploadsFigureMovesWithinEachChunk) {
  auto &kxl = *alice_->shell.kxl;
  /* The engine here works in the configuration folder itself. */
  alice_->shell.libDir = alice_->shell.confDir;
  auto [uid, err] = kxl.AddBox("zeta", "");
  ASSERT_FALSE(err) << err->Error();
  ASSERT_FALSE(kxl.SetConfig(vx::koravel::ConfigSpeedUpload, "2048").err);
  const int64_t chunk = 5242879, size = chunk + 2000000;
  const fs::path file = fs::path(alice_->root) / "zeta" / "big.bin";
  ASSERT_TRUE(Eventually([&] { return fs::is_directory(file.parent_path()); }));
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'z');
    for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, block.size())));
    }
  }
  std::string id;
  ASSERT_TRUE(Eventually([&] {
    auto [listed, listErr] = kxl.GetFiles(uid, "", 0);
    const size_t at = listErr ? std::string::npos : listed.find("big.bin");
    if (at == std::string::npos) return false;
    const size_t from = listed.rfind('{', at), to = listed.find('}', at);
    id = Member(listed.substr(from, to - from + 1), "FileId");
    return !id.empty() && id != "0";
  })) << "the file was never listed";
  const std::string args = "[" + id + ", " + std::to_string(size) + ", false]";
  bool inFirst = false, inSecond = false, over = false;
  int64_t last = -1;
  std::vector<std::string> seen, back;
  const auto sample = [&] {
    const std::string answer = Call(*alice_natives_, "transferProgress", args);
    if (Member(answer, "phase") != "upload") {
      over = over || (last >= 0 && Member(answer, "phase").empty());
      return;
    }
    const int64_t done = atoll(Member(answer, "done").c_str());
    if (seen.empty() || seen.back() != answer) seen.push_back(answer);
    const std::string step = std::to_string(last) + " -> " + answer;
    if (done < last && (back.empty() || back.back() != step)) back.push_back(step);
    last = std::max(last, done);
    inFirst = inFirst || (done > 0 && done < chunk);
    inSecond = inSecond || (done > chunk && done < size);
  };
  EXPECT_TRUE(Eventually(
      [&] {
        /* A burst of samples each time: a step back may last milliseconds. */
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
             !over && std::chrono::steady_clock::now() < end;) {
          sample();
        }
        return over;
      },
      std::chrono::seconds(60)));
  ASSERT_FALSE(kxl.SetConfig(vx::koravel::ConfigSpeedUpload, "0").err);
  alice_->shell.libDir.clear();
  std::string shown;
  for (const std::string &answer : seen) shown += answer + "\n";
  EXPECT_TRUE(inFirst) << "the figure did not move within chunk 1:\n" << shown;
  EXPECT_TRUE(inSecond) << "the figure did not move within chunk 2:\n" << shown;
  std::string went;
  for (const std::string &step : back) went += step + "\n";
  EXPECT_EQ(went, "") << "the figure went back";
}

/* rmdir removes only folders inside the box root or the configuration
 * folder; ".." and links cannot lead out of them. */
TEST_F(NativesOnEngine, RmdirStaysInsideTheBoxRootAndTheConfigurationFolder) {
  auto &n = *alice_natives_;
  const std::string root = alice_->root, conf = alice_->shell.confDir;
  const std::string outside = tmp_->path() + "/outside";
  fs::create_directories(outside + "/sub");
  fs::create_directories(root + "/inner");
  fs::remove(root + "/out");
  fs::create_directory_symlink(outside, root + "/out");
  const std::vector<std::string> refused = {
      root, root + "/", conf, "/", "", root + "/..", root + "/inner/../..", root + "/out/sub", outside,
      outside + "/sub", root + "/inner/../../outside",
  };
  for (const std::string &path : refused) {
    Check(n, {"rmdir", "[\"" + path + "\"]", 304, "refusing to remove path '" + path + "'"});
  }
  n.WaitTasks();
  EXPECT_TRUE(fs::is_directory(outside + "/sub"));
  EXPECT_TRUE(fs::is_directory(root + "/inner"));

  fs::create_directories(root + "/doomed/deep/er");
  std::ofstream(root + "/doomed/deep/file") << "x";
  fs::create_directories(conf + "/diag-old");
  for (const std::string &path : {root + "/doomed", conf + "/./diag-old", root + "/out"}) {
    Check(n, {"rmdir", "[\"" + path + "\"]", kRaw, "0"});
  }
  n.WaitTasks();
  EXPECT_FALSE(fs::exists(root + "/doomed"));
  EXPECT_FALSE(fs::exists(conf + "/diag-old"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/out")));  // the link, never its target
  EXPECT_TRUE(fs::is_directory(outside + "/sub"));
}

TEST_F(NativesOnEngine, APasswordNeverComesBackInAnAnswerOrALogLine) {
  const std::string secret = "Wr0ng-S3cret-Pw";
  std::vector<std::string> answers = {
      Call(*alice_natives_, "checkConfig", "[\"" + secret + "\"]"),
      Call(*alice_natives_, "checkProxy", R"([1, "proxy.test:8080", "", "me", ")" + secret + "\"]"),
      Call(*alice_natives_, "setConfig", "[120, \"" + secret + "\"]"),
      Call(*alice_natives_, "setConfig", "[122, \"" + secret + "\"]"),
      Call(*alice_natives_, "setConfig", "[126, \"" + secret + "\"]"),
  };
  EXPECT_EQ(Member(answers[0], "status"), "ERROR") << answers[0];
  EXPECT_EQ(Member(answers[2], "status"), "OK") << answers[2];
  for (const std::string &a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << a;
  // The password of the account again, so that the suite's engine stays logged in.
  EXPECT_EQ(Member(Call(*alice_natives_, "setConfig", R"([122, "alice's password"])"), "status"), "OK");
  std::lock_guard lock(mu_);
  EXPECT_EQ(log_.find(secret), std::string::npos);
  EXPECT_EQ(log_.find("alice's password"), std::string::npos);
}

}  // namespace
