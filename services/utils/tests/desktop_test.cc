/*
 * Opening with the desktop and the autostart entry, against a private XDG
 * setup in a temporary folder: a fake default application records the
 * arguments GIO starts it with, and the autostart entry is read back and
 * launched through GIO's own desktop-entry parser.
 */
#include "utils.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "eventually.h"

/* GIO runs a thread of its own ("gmain") that frees what the calling thread
 * last compared, ordered by GLib's own locks and atomics inside the system
 * libraries, which ThreadSanitizer cannot see: its reports within them are
 * none of this code's. */
extern "C" const char *__tsan_default_suppressions() { return "race:libgio-2.0.so\nrace:libglib-2.0.so\n"; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vx::utils;

std::string Read(const fs::path &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

/* The NUL-separated arguments a recorder wrote, once it has written them. */
std::optional<std::vector<std::string>> AwaitRecord(const fs::path &record) {
  if (!vxtest::Eventually([&] { return fs::exists(record); }, 20s)) return std::nullopt;
  std::vector<std::string> args;
  const std::string text = Read(record);
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

/* A temporary home with its own XDG folders and a program that records
 * its arguments (NUL-separated) to <record> and then renames it into
 * place, so that a reader sees all of them or nothing. */
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vxutils-desktop-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
    for (const char *sub : {"home", "config", "data/applications", "empty", "work"}) fs::create_directories(dir_ / sub);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "empty").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_ / "empty").c_str(), 1);
    umask(022);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    recorder_ = dir_ / "record args";
    std::ofstream(recorder_) << "#!/bin/sh\n"
                                "out=\"$(dirname \"$0\")/record\"\n"
                                "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.tmp\"\n"
                                "mv \"$out.tmp\" \"$out\"\n";
    fs::permissions(recorder_, fs::perms::owner_all);
    record_ = dir_ / "record";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_, recorder_, record_;
};

TEST_F(DesktopTest, OpenHandsANameThatLooksLikeAnOptionOverAsAPath) {
  // The fake default application for text and unknown files.
  std::ofstream(dir_ / "data/applications/vx-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=\"" << recorder_.string()
      << "\" %f\nMimeType=text/plain;application/octet-stream;\n";
  std::ofstream(dir_ / "config/mimeapps.list")
      << "[Default Applications]\ntext/plain=vx-recorder.desktop\napplication/octet-stream=vx-recorder.desktop\n";

  const fs::path old = fs::current_path();
  fs::current_path(dir_ / "work");
  for (const std::string name : {"-x", "--help.txt"}) {
    std::ofstream(dir_ / "work" / name) << "some text\n";
    fs::remove(record_);
    EXPECT_TRUE(Open(name)) << name;
    const auto args = AwaitRecord(record_);
    ASSERT_TRUE(args) << name << ": the default application never ran";
    EXPECT_EQ(*args, std::vector<std::string>{(dir_ / "work" / name).string()}) << name;
  }
  fs::current_path(old);
}

/* Where the desktop has no program for a file's type (this home has none
 * at all), Open says so; so it does for a folder without a file manager and
 * for a path where nothing is. */
TEST_F(DesktopTest, OpenAnswersFalseWhereNoProgramTakesThePath) {
  std::ofstream(dir_ / "work" / "Welcome.txt") << "some text\n";
  for (const fs::path &path : {dir_ / "work" / "Welcome.txt", dir_ / "work", dir_ / "work" / "gone.txt"}) {
    EXPECT_FALSE(Open(path.string())) << path;
  }
}

TEST_F(DesktopTest, AutostartEntryIsWrittenOnceAndRunsTheProgramWithItsArgumentsExactly) {
  const std::string path = AutostartPath("My Box/App");
  EXPECT_EQ(path, (dir_ / "config/autostart/net.koravel.My_Box_App.desktop").string());
  const std::vector<std::string> arguments = {"-m", "two words", "\"quoted\"", "$HOME", "`id`", "back\\slash",
                                              "100%", "%u", "tab\there", "line\nbreak", "'single'"};
  AutostartEnableFor(recorder_.string(), "My Box/App", arguments);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::status(dir_ / "config/autostart").permissions() & fs::perms::all, fs::perms(0755));

  // GIO reads the entry as the session's autostart would and starts it.
  GDesktopAppInfo *info = g_desktop_app_info_new_from_filename(path.c_str());
  ASSERT_TRUE(info) << Read(path);
  GError *err = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err)) << (err ? err->message : "");
  g_object_unref(info);
  const auto args = AwaitRecord(record_);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, arguments);

  // A second call, with other arguments, leaves the entry as it is.
  const std::string first = Read(path);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  AutostartEnableFor("/other/program", "My Box/App", {"--other"});
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Read(path), first);

  // An entry the user wrote is never replaced either, and nothing is left
  // beside it.
  std::ofstream(path) << "[Desktop Entry]\nHidden=true\n";
  AutostartEnable("My Box/App", {});
  EXPECT_EQ(Read(path), "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "config/autostart"), fs::directory_iterator()), 1);
}

}  // namespace
