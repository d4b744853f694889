// The desktop-side natives on a real window: their argument rules (the
// file choosers are checked by these only: a chooser cannot be clicked
// under Xvfb), the file-system calls on a scratch folder, the folder copy
// with links, hidden and special entries and an occupied destination, the
// window operations, and dropped files reaching the page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "gui_support.h"
#include "natives_host.h"
#include "shell.h"
#include "ui_engine.h"

namespace {

using namespace std::chrono_literals;
using guitest::RunUntil;
using guitest::TheApp;
namespace fs = std::filesystem;

// Gives the bytes unchanged. A file that cannot be opened reads as an empty string, so a
// comparison with non-empty text also proves that the file is there.
std::string ReadFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next line runs. An existing file is truncated first, and a failed open goes unreported.
void WriteFile(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// Gives each test its own scratch folder and a shown window with the natives registered on it. The
// tests set up files directly on disk, call the natives through Run, then check both the JSON
// answer and the disk.
class HostNatives : public ::testing::Test {
 protected:
  void SetUp() override {
    TheApp();
    // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to a
    // literal. It returns that same array, which dir_ copies before it goes out of scope.
    char tmpl[] = "/tmp/vxhost-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    w_ = TheApp()->CreateWindow(ui::WindowOptions{"host natives", 400, 300});
    w_->Show();
    auto loaded = guitest::LoadAndWait(w_, [&] {
      w_->LoadHtml("<!doctype html><html><body>host natives</body></html>", "app://hostnatives/index.html");
    });
    // A fatal failure here makes gtest skip the test body, but TearDown still runs, so w_ and dir_
    // must already be set by now.
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->ok) << loaded->error;
    shell::RegisterHostNatives(sh_, *w_);
  }
  void TearDown() override {
    w_->Close();
    // Closing frees the natives (and joins their copies) once WebKit lets the view go.
    RunUntil([] { return !TheApp()->Iterate(false); }, 2s);
    // Comes after the wait above so that a running copy is not writing into a folder being
    // deleted. Links are removed as links, so the targets of those pointing outside, such as /etc,
    // stay untouched.
    fs::remove_all(dir_);
  }

  // Runs `body` in the page; a rejected promise comes back as "!" + its message.
  std::string Run(const std::string &body) {
    std::optional<ui::Result> r;
    // The inner async function lets a body use both await and return. Its promise has to be
    // awaited inside the try, or a rejection would pass the catch by. Answers are JSON text: a
    // boolean arrives as true, while a string keeps its quotes, so a rejection starts with a quote
    // and then "!".
    w_->Evaluate("try { return await (async () => { " + body + " })(); } catch (e) { return '!' + e.message; }",
                 [&](const ui::Result &result) { r = result; });
    if (!RunUntil([&] { return r.has_value(); })) return "timed out";
    EXPECT_TRUE(r->ok) << body << ": " << r->error;
    return r->json;
  }
  // Makes a single-quoted JavaScript string without escaping anything, so a path given here must
  // hold no quote, backslash or line break.
  std::string Q(const fs::path &p) const { return "'" + p.string() + "'"; }

  // Members are destroyed in reverse order, so sh_, which the natives were registered with,
  // outlives the fixture's hold on the window.
  shell::Shell sh_;
  std::shared_ptr<ui::Window> w_;
  fs::path dir_;
};

TEST_F(HostNatives, ArgumentsAreCheckedBeforeAnythingHappens) {
  struct Case {
    const char *call;
    const char *error;
  };
  // The chooser rows cover wrong types, relative paths and filters whose name and pattern parts do
  // not pair up, such as 'a|*.a|b'. Each error is only the beginning of the expected message.
  const Case cases[] = {
      {"stat('relative/x')", "stat: an absolute path is needed"},
      {"stat(5)", "stat: an absolute path is needed"},
      {"stat('')", "stat: an absolute path is needed"},
      {"mkdir('a/b')", "mkdir: an absolute path is needed"},
      {"readdir('.')", "readdir: an absolute path is needed"},
      {"findFreePath('x.txt')", "findFreePath: an absolute path is needed"},
      {"findFreePath('/')", "findFreePath: an absolute path is needed"},
      {"copyFolder('/tmp', 'rel')", "copyFolder: absolute source and destination paths are needed"},
      {"copyFolder(null, '/tmp/x')", "copyFolder: absolute source and destination paths are needed"},
      {"chooseFile(5)", "chooseFile: takes"},
      {"chooseFile('t', 'relative')", "chooseFile: takes"},
      {"chooseFile('t', '/tmp', 'Zip')", "chooseFile: takes"},
      {"chooseFile('t', '/tmp', 'Zip|')", "chooseFile: takes"},
      {"chooseFile('t', '/tmp', 'Zip|*.zip', 'yes')", "chooseFile: takes"},
      {"chooseSaveFile('t', 'rel/x.zip')", "chooseSaveFile: takes"},
      {"chooseSaveFile('t', '/tmp/x', 'a|*.a|b')", "chooseSaveFile: takes"},
      {"chooseSaveFile('t', '/tmp/x', '', '../x')", "chooseSaveFile: takes"},
      {"chooseFolder('t', 'rel')", "chooseFolder: takes"},
      {"chooseFolder(1)", "chooseFolder: takes"},
      {"setWindowGeometry(1, 2, 0, 5)", "setWindowGeometry: takes"},
      {"setWindowGeometry('1', 2, 3, 4)", "setWindowGeometry: takes"},
      {"setWindowGeometry(1, 2, 3)", "setWindowGeometry: takes"},
      {"setWindowGeometry(1.5, 2, 3, 4)", "setWindowGeometry: takes"},
      {"setWindowState(5)", "setWindowState: takes"},
      {"setWindowState(-1)", "setWindowState: takes"},
      {"setKeepAbove('yes')", "setKeepAbove: takes"},
      {"openInBrowser(5)", "openInBrowser: an address is needed"},
  };
  for (const auto &c : cases) {
    const std::string got = Run("return await native." + std::string(c.call));
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". For
    // stat(5) the answer must begin with a quote, "!" and "stat: an absolute path is needed".
    EXPECT_EQ(got.rfind("\"!" + std::string(c.error), 0), 0u) << c.call << " -> " << got;
  }
}

TEST_F(HostNatives, StatMkdirReaddirAndTheDocumentsFolder) {
  WriteFile(dir_ / "f", "12345");
  fs::create_directory(dir_ / "d");
  // The target is a folder, so a stat that followed the link would answer 16384 instead of 40960.
  fs::create_symlink("/etc", dir_ / "l");
  WriteFile(dir_ / ".h", "");

  // The mask 0xf000 keeps only the file type bits of the mode: 32768 is a regular file, 16384 a
  // folder and 40960 a symbolic link.
  EXPECT_EQ(Run("const s = await native.stat(" + Q(dir_ / "f") + "); return [s.mode & 0xf000, s.size]"), "[32768,5]");
  EXPECT_EQ(Run("return native.sync.stat(" + Q(dir_ / "d/") + ").mode & 0xf000"), "16384");
  // The link itself, never what it points at.
  EXPECT_EQ(Run("return (await native.stat(" + Q(dir_ / "l") + ")).mode & 0xf000"), "40960");
  // A missing path is an ordinary answer, null, and not a rejection.
  EXPECT_EQ(Run("return await native.stat(" + Q(dir_ / "missing") + ")"), "null");

  // Neither n1 nor n2 exists yet, so missing parents are made too, and the trailing slash is
  // accepted.
  EXPECT_EQ(Run("return await native.mkdir(" + Q(dir_ / "n1/n2/") + ")"), "true");
  EXPECT_TRUE(fs::is_directory(dir_ / "n1/n2"));
  EXPECT_EQ(Run("return await native.mkdir(" + Q(dir_ / "d") + ")"), "true");
  // A regular file stands where a parent folder is needed, so the call rejects, and the file must
  // keep its content.
  EXPECT_EQ(Run("return await native.mkdir(" + Q(dir_ / "f/x") + ")").rfind("\"!mkdir: cannot make", 0), 0u);
  EXPECT_EQ(ReadFile(dir_ / "f"), "12345");

  // The comparison is exact: names in sorted order, hidden ones included, without "." and "..",
  // and nothing from inside n1. The n1 entry comes from the mkdir call above, so the order of
  // these checks matters.
  EXPECT_EQ(Run("return await native.readdir(" + Q(dir_) + ")"), R"([".h","d","f","l","n1"])");
  EXPECT_EQ(Run("return await native.readdir(" + Q(dir_ / "missing") + ")").rfind("\"!readdir: cannot read", 0), 0u);

  const std::string docs = Run("return await native.documentsFolder()");
  EXPECT_EQ(docs, "\"" + ui::DocumentsFolder() + "\"");
  EXPECT_EQ(docs.rfind("\"/", 0), 0u);
}

/* Only web addresses go to the browser: any other scheme is answered
 * false with nothing run, as the page's "no browser" answer. */
TEST_F(HostNatives, OpenInBrowserRefusesAnythingButWebAddresses) {
  // The empty string is answered false as well, unlike a number, which the argument test expects
  // to be rejected.
  for (const char *url : {"file:///etc/passwd", "javascript:alert(1)", "app://html/main.html", "ftp://x.test/", ""}) {
    EXPECT_EQ(Run(std::string("return await native.openInBrowser('") + url + "')"), "false") << url;
  }
}

TEST_F(HostNatives, FindFreePathTakesTheFirstFreeNumberedName) {
  for (const char *name : {"a.txt", "a(1).txt", "noext", ".hidden", "arch.tar.gz"}) WriteFile(dir_ / name, "x");
  fs::create_directory(dir_ / "dir");
  // The link's target does not exist, yet its name is taken. A check that followed links would
  // wrongly call it free.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  struct Case {
    const char *given;
    const char *free;
  };
  // The number goes before the last extension, so arch.tar.gz becomes arch.tar(1).gz, and a
  // leading dot does not start an extension. With a(1).txt also present, a.txt moves on to
  // a(2).txt. A trailing slash is dropped.
  const Case cases[] = {
      {"free.txt", "free.txt"},   {"a.txt", "a(2).txt"},       {"noext", "noext(1)"},
      {".hidden", ".hidden(1)"}, {"arch.tar.gz", "arch.tar(1).gz"}, {"dir/", "dir(1)"},
      {"dangling", "dangling(1)"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Run("return native.sync.findFreePath(" + Q(dir_ / c.given) + ")"), std::string("\"").append((dir_ / c.free).string()).append("\""))
        << c.given;
  }
}

TEST_F(HostNatives, CopyFolderCopiesFilesAndFoldersOnlyAndNeverOverwrites) {
  const fs::path src = dir_ / "src", outside = dir_ / "outside", dst = dir_ / "dst";
  fs::create_directories(src / "sub/deeper");
  fs::create_directories(outside);
  fs::create_directories(dst);
  // The tally checked below comes from this tree: three files (a.txt, b.txt, c.txt), two folders
  // (sub and deeper, not src itself) and four skipped entries (.hidden, both links and the fifo).
  WriteFile(src / "a.txt", "A");
  WriteFile(src / "sub/b.txt", "B");
  WriteFile(src / "sub/deeper/c.txt", "C");
  WriteFile(src / ".hidden", "H");
  WriteFile(outside / "secret.txt", "S");
  fs::create_directory_symlink(outside, src / "link-out");
  fs::create_symlink(outside / "secret.txt", src / "sub/file-link");
  // Opening a fifo for reading normally blocks until a writer appears, so the copy has to leave it
  // out by its type.
  ASSERT_EQ(mkfifo((src / "fifo").c_str(), 0600), 0);
  WriteFile(dst / "keep.txt", "mine");

  // The destination is taken: the copy goes to its first free name.
  EXPECT_EQ(Run("const r = await native.copyFolder(" + Q(src) + ", " + Q(dst) +
                ");  return [r.path, r.files, r.folders, r.skipped, r.failed]"),
            "[\"" + (dir_ / "dst(1)").string() + "\",3,2,4,0]");
  EXPECT_EQ(ReadFile(dst / "keep.txt"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(dst), fs::directory_iterator()), 1);
  const fs::path copy = dir_ / "dst(1)";
  EXPECT_EQ(ReadFile(copy / "a.txt"), "A");
  EXPECT_EQ(ReadFile(copy / "sub/b.txt"), "B");
  EXPECT_EQ(ReadFile(copy / "sub/deeper/c.txt"), "C");
  for (const char *left : {".hidden", "link-out", "sub/file-link", "fifo"}) {
    // symlink_status looks at the entry itself, so even a copied link with a missing target would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / left))) << left;
  }
  // Still only secret.txt, so nothing was written through link-out.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  struct Refusal {
    fs::path from, to;
    const char *error;
  };
  // Copying src onto itself is refused rather than sent to a free name like src(1), and a missing
  // parent of the destination is not created.
  const Refusal refusals[] = {
      {src, src / "sub/inner", "!copyFolder: cannot copy"},
      {src, src, "!copyFolder: cannot copy"},
      {src / "a.txt", dir_ / "x", "!copyFolder: " },
      {dir_ / "missing", dir_ / "y", "!copyFolder: "},
      {src, dir_ / "no/such/parent", "!copyFolder: no folder"},
  };
  for (const auto &r : refusals) {
    const std::string got = Run("return await native.copyFolder(" + Q(r.from) + ", " + Q(r.to) + ")");
    EXPECT_EQ(got.rfind("\"" + std::string(r.error), 0), 0u) << r.from << " -> " << r.to << ": " << got;
  }
  // A refused copy must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(src / "sub/inner"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(HostNatives, WindowOperationsAndDroppedFiles) {
  EXPECT_EQ(Run("return await native.setWindowGeometry(30, 40, 300, 200)"), "true");
  // The new geometry may take effect only after the call has answered, so it is asked for
  // repeatedly. The match is on the JSON text, key order included.
  EXPECT_TRUE(RunUntil([&] { return Run("return native.sync.windowGeometry()") == R"({"x":30,"y":40,"w":300,"h":200})"; }))
      << Run("return native.sync.windowGeometry()");

  // State 1 is a visible window and 0 a hidden one, as the IsVisible checks confirm.
  EXPECT_EQ(Run("return await native.windowState()"), "1");
  EXPECT_EQ(Run("return await native.setWindowState(0)"), "true");
  EXPECT_FALSE(w_->IsVisible());
  EXPECT_EQ(Run("return await native.windowState()"), "0");
  EXPECT_EQ(Run("return await native.setWindowState(1)"), "true");
  EXPECT_TRUE(w_->IsVisible());
  EXPECT_EQ(Run("return await native.raiseWindow()"), "true");

  // The setting it had before comes back, so a page can put it back.
  EXPECT_EQ(Run("return await native.setKeepAbove(true)"), "false");
  EXPECT_TRUE(w_->IsKeepAbove());
  EXPECT_EQ(Run("return await native.setKeepAbove(false)"), "true");
  EXPECT_FALSE(w_->IsKeepAbove());
  // A frameless window's caption drags it only while the button is down.
  EXPECT_EQ(Run("return await native.beginWindowMove()"), "false");

  // Files dropped from the file manager go to the page's drop function.
  Run("window.dropped = []; window.onFilesDropped = (paths, x, y) => dropped.push([paths, x, y])");
  // Stands in for a real drop. The file need not exist: the URI only has to lose its scheme and
  // line ending and have %20 decoded to a space.
  EXPECT_EQ(w_->DeliverUriList("file://" + (dir_ / "a%20b").string() + "\r\n", 5, 6),
            std::vector<std::string>{(dir_ / "a b").string()});
  // The page receives the drop separately from the return value above, hence the wait. The list
  // lives on window because each Run has its own function scope.
  EXPECT_TRUE(RunUntil([&] { return Run("return dropped.length") == "1"; }));
  EXPECT_EQ(Run("return dropped[0]"), "[[\"" + (dir_ / "a b").string() + "\"],5,6]");
}

}  // namespace
