/*
 * The main window's views and commands (app://html/main.html with main.js)
 * in a real window under Xvfb. The window's natives are this fixture's:
 * the tree, file lists, versions, box infos and recursive lists come from
 * fixed JSON texts, and every command the page sends (open, setLocalOn,
 * zapPast, copy, ...) is recorded. Dialogs the page would open are
 * recorded by URL (window.open is replaced), notifications through the
 * views' notification sink, so each test reads what the page did.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_scheme.h"
#include "page_support.h"
#include "ui_engine.h"
#include "utils.h"

namespace {

using pagetest::Args;
using pagetest::AsText;
using pagetest::Ok;
using pagetest::Q;
using pagetest::RunUntil;
using pagetest::S;
using pagetest::Wait;

constexpr const char *kHostile = "<img src=x onerror=window.pwned=1>";
constexpr const char *kQuoted = R"(it's "quoted" & <b>bold</b>)";

// A file entry of an engine list; status < 0 for a folder.
std::string Entry(int id, const std::string &name, const std::string &uid, const std::string &boxPath, int status,
                  const std::string &filePart = "") {
  std::string e = R"({"FileId":)" + std::to_string(id) + R"(,"FileName":)" + Q(name) + R"(,"BoxUid":)" + Q(uid) +
                  R"(,"BoxPath":)" + Q(boxPath) + R"(,"FilePart":)" + Q(filePart) +
                  R"(,"Size":2048,"ModDate":"2026-12-01 10:00:00")";
  if (status >= 0) e += R"(,"Status":)" + std::to_string(status);
  return e + "}";
}

constexpr const char *kPrelude = R"(const m = await import("app://html/main.js");
const c = await import("app://ts/common.js");
)";

std::string FileList(int n);

class MainViews : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = pagetest::NewWindow();
    DefineHost();
    ui::Result r = pagetest::OpenPage(window_, "app://html/main.html");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(Js(R"(if (!window.started) {
        window.started = true;
        await c.commonReady(window);
        c.ctx.boxRoot = "/boxes/";
        m.setupViews();
        window.notes = [];
        m.notifications.sink = (level, text) => notes.push([level, text]);
        window.opened = [];
        window.open = (url) => { opened.push(url); return null; };
      }
      return true;)"),
              "true");
  }
  void TearDown() override { pagetest::CloseAll(); }

  void DefineHost() {
    // Natives with an answer of their own; the page's setting writes are
    // not kept.
    host_.appVersion = "5.1.7.4321";
    host_.keepWrites = false;
    host_.Define(window_);
    window_->DefineNative("isBigMode", [this](const std::string &) { return ui::Result::Ok(bigMode_ ? "true" : "false"); });
    for (const char *name : {"isAutoStart", "hasOpenedInvite"})
      window_->DefineNative(name, [](const std::string &) { return ui::Result::Ok("false"); });
    window_->DefineNative("getConfig", [](const std::string &json) {
      auto a = Args(json);
      if (a.size() == 1 && a[0] == "103") return ui::Result::Ok(R"({"status":"OK","data":"/boxes"})");
      if (a.size() == 1 && a[0] == "115") return ui::Result::Ok(R"({"status":"OK","data":"https://provider.test/"})");
      return ui::Result::Ok(R"({"status":"OK","data":""})");
    });
    window_->DefineNative("getBoxInfo", [this](const std::string &json) {
      auto a = Args(json);
      auto it = a.empty() ? boxInfo_.end() : boxInfo_.find(AsText(a[0]));
      if (it == boxInfo_.end()) return ui::Result::Ok(R"({"status":"ERROR","ec":48,"desc":"no box"})");
      return ui::Result::Ok(Ok(it->second));
    });
    window_->DefineNative("getFilesRecursive", [this](const std::string &json) {
      host_.Record("getFilesRecursive", json);
      auto a = Args(json);
      auto it = a.size() < 2 ? recursive_.end() : recursive_.find(AsText(a[1]));
      if (it == recursive_.end()) return ui::Result::Ok(R"({"status":"ERROR","ec":60,"desc":"none"})");
      return ui::Result::Ok(Ok(it->second));
    });
    // The scrambled member meta data: sealed text -> {key, plain}.
    window_->DefineNative("entschwurbel", [this](const std::string &json) {
      auto a = Args(json);
      if (a.size() != 2) return ui::Result::Fail("entschwurbel params");
      auto it = meta_.find(AsText(a[0]));
      bool fits = it != meta_.end() && it->second.first == AsText(a[1]);
      return ui::Result::Ok(Q(fits ? it->second.second : ""));
    });
    window_->DefineNative("stat", [this](const std::string &json) {
      auto a = Args(json);
      const std::string p = a.empty() ? "" : AsText(a[0]);
      if (dirs_.count(p)) return ui::Result::Ok(R"({"mode":16877,"size":0,"mtime":0})");
      if (files_.count(p)) return ui::Result::Ok(R"({"mode":33188,"size":5,"mtime":)" + std::to_string(mtime_) + "}");
      return ui::Result::Ok("null");
    });
    window_->DefineNative("transferProgress", [this](const std::string &json) {
      host_.Record("transferProgress", json);
      auto a = Args(json);
      auto it = a.empty() ? progress_.end() : progress_.find(a[0]);
      if (it == progress_.end()) return ui::Result::Ok(R"({"phase":"","done":0,"total":0})");
      return ui::Result::Ok(it->second);
    });
    window_->DefineNative("transfersWaiting",
                          [this](const std::string &) { return ui::Result::Ok(std::to_string(waiting_)); });
    window_->DefineNative("transfersListed", [this](const std::string &) { return ui::Result::Ok(moving_); });
    window_->DefineNative("findFreePath", [](const std::string &json) {
      auto a = Args(json);
      return ui::Result::Ok(a.empty() ? "null" : a[0]);
    });
    // Callback natives: the answer comes through the function argument.
    auto withCallback = [this](const char *name, std::function<std::string(const std::vector<std::string> &)> answer) {
      window_->DefineNative(name, [this, answer, name](const std::string &json) {
        host_.Record(name, json);
        auto a = Args(json);
        auto id = a.empty() ? std::nullopt : ui::CallbackId(a.back());
        if (!id) return ui::Result::Fail("no callback");
        window_->InvokeCallback(*id, "[" + answer(a) + "]", true);
        return ui::Result::Ok(R"({"status":"OK"})");
      });
    };
    withCallback("getTree", [this](const std::vector<std::string> &) { return Ok(tree_); });
    withCallback("getFiles", [this](const std::vector<std::string> &a) {
      const std::string path = AsText(a[0]);
      auto it = lists_.find(path);
      if (it == lists_.end()) return std::string(R"({"status":"ERROR","ec":60,"desc":"none"})");
      return Ok(it->second, R"(,"boxPath":)" + Q(path));
    });
    withCallback("getVersions", [this](const std::vector<std::string> &a) {
      auto it = versions_.find(a[0]);
      return it == versions_.end() ? std::string(R"({"status":"ERROR","ec":60,"desc":"none"})") : Ok(it->second);
    });
    // Commands: recorded.
    for (const char *name : {"setLocalOn", "zapPast", "getPastVersion", "setClipboard"}) {
      window_->DefineNative(name, [this, name](const std::string &json) {
        host_.Record(name, json);
        return ui::Result::Ok(R"({"status":"OK"})");
      });
    }
    window_->DefineNative("copy", [this](const std::string &json) {
      host_.Record("copy", json);
      return ui::Result::Ok("0");
    });
    // open: the path recorded; its callback learns whether a program took
    // it (program_).
    window_->DefineNative("open", [this](const std::string &json) {
      auto a = Args(json);
      host_.Record("open", std::string("[").append(a.empty() ? std::string() : a[0]).append("]"));
      if (auto id = a.size() > 1 ? ui::CallbackId(a[1]) : std::nullopt) {
        window_->InvokeCallback(*id, std::string(R"([{"status":"OK","data":)") + (program_ ? "true" : "false") + "}]",
                                true);
      }
      return ui::Result::Ok("0");
    });
    window_->DefineNative("copyFolder", [this](const std::string &json) {
      host_.Record("copyFolder", json);
      return ui::Result::Ok(R"({"path":"/x","files":1,"folders":1,"skipped":0,"failed":0})");
    });
  }

  std::string Js(const std::string &body) { return pagetest::EvalOk(window_, kPrelude + body); }

  // Polls `body` until it answers `expected`; gives the last answer.
  std::string JsUntil(const std::string &body, const std::string &expected) {
    std::string last;
    RunUntil([&] {
      ui::Result r = Wait([&](ui::Done done) { window_->Evaluate(kPrelude + body, std::move(done)); });
      last = r.ok ? r.json : "error: " + r.error;
      return last == expected;
    });
    return last;
  }

  // A file `name` (id `id`) of another member in folder Box that waits for
  // its download, its version record not read yet: in the folder's list
  // and the listing of the files on their way. Its record once the pull has
  // read it: kIncomingRecord.
  void AwaitDownload(int id, const std::string &name) {
    const std::string entry = R"({"FileId":)" + std::to_string(id) + R"(,"FileName":)" + Q(name) +
                              R"(,"BoxUid":"u1","BoxPath":)" + Q("Box/" + name) + R"(,"FilePart":)" + Q(name) +
                              R"(,"Size":0,"VersionId":0,"ModDate":"","Status":256})";
    lists_["Box"] = "[" + entry + "]";
    moving_ = R"([{"FileId":1,"FileName":"Box","Files":[)" + entry + "]}]";
    versions_[std::to_string(id)] = "[]";
  }
  static inline const std::string kIncomingRecord =
      R"([{"Id":9,"Version":1,"Size":65000000,"ModDate":"2026-12-02 11:00:00","ParentVersion":0,)"
      R"("State":1,"Email":"b@x.test"}])";

  // The desktop's dark preference `dark`, once the page follows it.
  void PreferDark(bool dark) {
    pagetest::PreferDarkDesktop(dark);
    const std::string scheme = std::string("return matchMedia(\"(prefers-color-scheme: dark)\").matches === ") +
                               (dark ? "true" : "false") + ";";
    EXPECT_EQ(JsUntil(scheme, "true"), "true") << (dark ? "dark" : "light");
  }

  // Shows one file (id 100) with six versions, one of each state a version
  // row shows (kept here or not, current, conflicting), unselected in the
  // version table; true once the table has them.
  bool ShowVersionsOfEveryState() {
    ShowFiles(FileList(1));
    std::string vlist = "[";
    int id = 0;
    for (int state : {0x1, 0x1 | 0x2, 0x1 | 0x8, 0x4 | 0x2, 0x4 | 0x8, 0x4}) {
      const std::string number = std::to_string(++id);
      vlist += std::string(id > 1 ? "," : "") + R"({"Id":)" + number + R"(,"Version":)" + number +
               R"(,"Size":100,"ModDate":"d","ParentVersion":0,"State":)" + std::to_string(state) +
               R"(,"Email":"a@b.c"})";
    }
    versions_["100"] = vlist + "]";
    EXPECT_EQ(Js(R"(document.querySelector('#fileView tr[fileId="100"]').click(); return true;)"), "true");
    const bool shown =
        JsUntil(R"(return document.querySelectorAll("#versionView tbody tr").length;)", "6") == "6";
    Js(R"(for (const r of document.querySelectorAll("#versionView tbody tr")) r.classList.remove("selected"); return 0;)");
    return shown;
  }

  // Moves the real pointer onto the table row `rowJs` (a script expression),
  // at its first cell, and waits until the row is under it; an empty
  // `rowJs` moves it off the window, until no row is under it.
  void PointAtRow(const std::string &rowJs) {
    const ui::Window::Geometry window = window_->GetGeometry();
    if (rowJs.empty()) {
      pagetest::PointAt(window.x + window.width + 40, window.y + window.height + 40);
      EXPECT_EQ(JsUntil(R"(return document.querySelectorAll("tr:hover").length;)", "0"), "0");
      return;
    }
    const std::string point = Js("const box = " + rowJs + ".cells[0].getBoundingClientRect();" +
                                 "return [box.left + 4, box.top + box.height / 2].map(Math.round).join(' ');");
    int x = 0, y = 0;
    std::istringstream(point.substr(1, point.size() - 2)) >> x >> y;
    pagetest::PointAt(window.x + x, window.y + y);
    EXPECT_EQ(JsUntil("return " + rowJs + ".matches(':hover');", "true"), "true") << rowJs;
  }

  // Calls recorded for the commands, of one native.
  std::vector<std::string> Calls(const std::string &name) {
    std::vector<std::string> out;
    for (const auto &c : host_.calls)
      if (c.compare(0, name.size() + 1, name + "[") == 0) out.push_back(c.substr(name.size()));
    return out;
  }

  // The message box the page shows: its text; then presses `button`.
  std::string AnswerMessageBox(const std::string &button) {
    const std::string shown = JsUntil(R"(return document.querySelector("dialog.vx-msgbox") !== null;)", "true");
    EXPECT_EQ(shown, "true");
    const std::string said = Js(R"(const box = document.querySelector("dialog.vx-msgbox");
        const said = [box.querySelector(".vx-msgbox-title")?.textContent ?? "",
                      box.querySelector(".vx-msgbox-content").textContent];
        box.querySelector('button[data-id=)" + Q(button) + R"(]').click();
        return said;)");
    EXPECT_EQ(JsUntil(R"(return document.querySelector("dialog.vx-msgbox") === null;)", "true"), "true");
    return said;
  }

  // Shows the entries `entriesJs` (a script expression) in the file table
  // as the answer for folder "Box" (the folder the page asked for).
  void ShowFiles(const std::string &entriesJs) {
    EXPECT_EQ(Js("m.loadFiles(''); const list = " + entriesJs + R"(;
        await m.parseFilesData({ status: "OK", data: JSON.stringify(list) });
        return true;)"),
              "true");
  }

  std::shared_ptr<ui::Window> window_;
  pagetest::FakeHost host_;
  std::string tree_ = "[]";
  std::map<std::string, std::string> lists_, versions_, boxInfo_, recursive_, progress_;
  std::map<std::string, std::pair<std::string, std::string>> meta_;
  std::set<std::string> dirs_, files_;
  bool bigMode_ = false;
  bool program_ = true;  // whether a program takes what open is given
  long mtime_ = 0;   // of the files on the disk
  int waiting_ = 0;  // transfersWaiting
  std::string moving_ = "[]";  // transfersListed: the files of every box on their way
};

// A script expression: `n` file entries of box u1 in folder Box; ids from
// 100, status Current.
std::string FileList(int n) {
  return "Array.from({ length: " + std::to_string(n) +
         R"( }, (_, i) => ({ FileId: 100 + i, FileName: "f" + i + ".txt", BoxUid: "u1",
            BoxPath: "Box/f" + i + ".txt", Status: 0x20, Size: 10, ModDate: "2026-12-01 10:00:00" })))";
}

TEST_F(MainViews, StatusAndVersionStateShowTheirClassesAndGlyphs) {
  struct FileCase {
    int status;  // -1: a folder
    const char *cls, *glyph, *color, *localOn, *size;
  };
  const FileCase files[] = {
      {0x10, "fstat_localOff", "\u2027", "", "false", ""},
      {0x20, "fstat_current", "\u2714", "rgb(0, 119, 0)", "true", "2.0 KB"},
      {0x40, "fstat_uploading", "\u2191", "", "false", "2.0 KB"},
      {0x80, "fstat_downloading", "\u2193", "", "false", "2.0 KB"},
      {0x100, "fstat_subscribed", "\u21bb", "rgb(76, 34, 0)", "false", "2.0 KB"},
      {0x200, "", "none", "", "false", "2.0 KB"},  // any other status: no class, no glyph
      {-1, "", "none", "", "false", ""},           // a folder: no status, no size
  };
  std::string list = "[";
  for (size_t i = 0; i < std::size(files); ++i) {
    const std::string number = std::to_string(i);
    if (i > 0) list += ",";
    list += Entry(static_cast<int>(i + 1), "n" + number, "u1", "Box/n" + number, files[i].status);
  }
  list += "]";
  lists_["Box"] = list;
  EXPECT_EQ(Js(R"(m.loadFiles("Box"); return true;)"), "true");
  ASSERT_EQ(JsUntil(R"(return document.querySelectorAll("#fileView tbody tr").length;)", "7"), "7");
  for (size_t i = 0; i < std::size(files); ++i) {
    const auto &f = files[i];
    const std::string want = std::string("[") + Q(f.cls) + "," + Q(f.glyph) + "," + Q(f.localOn) + "," +
                             Q(f.status < 0 ? "true" : "false") + "," + Q(f.size) + R"(,"option","u1")" + "]";
    EXPECT_EQ(Js(R"(const row = document.querySelector('#fileView tr[fileId=")" + std::to_string(i + 1) + R"("]');
        const cell = row.cells[0];
        const cls = Array.from(cell.classList).filter((k) => k !== "fstat").join(" ");
        const glyph = getComputedStyle(cell, "::before").content.replace(/"/g, "");
        const color = getComputedStyle(cell, "::before").color;
        window.colors = (window.colors ?? []).concat([color]);
        return [cls, glyph, row.getAttribute("localOn"), row.getAttribute("folder"), row.cells[2].textContent,
                row.getAttribute("role"), row.getAttribute("data")];)"),
              want)
        << "status " << f.status;
    if (f.color[0]) {
      EXPECT_EQ(Js("return window.colors.at(-1);"), Q(f.color)) << "status " << f.status;
    }
  }

  struct VersionCase {
    int state;
    const char *rowClass, *title, *cellClass;
  };
  const VersionCase versions[] = {
      {0x1, "version_nonlocal", "No local copy", ""},
      {0x4 | 0x2, "version_local version_current", "Local version Current version", ""},
      {0x1 | 0x8 | 0x10, "version_nonlocal version_conflict", "No local copy Conflict", "fstat_downloading"},
      {0x4 | 0x20, "version_local", "Local version", "fstat_subscribed"},
      {0x1 | 0x4 | 0x10 | 0x20, "version_nonlocal", "No local copy", "fstat_downloading"},  // non-local wins
  };
  std::string vlist = "[";
  for (size_t i = 0; i < std::size(versions); ++i) {
    vlist += std::string(i ? "," : "") + R"({"Id":)" + std::to_string(i + 1) + R"(,"Version":)" +
             std::to_string(i + 1) + R"(,"Size":100,"ModDate":"d","ParentVersion":0,"State":)" +
             std::to_string(versions[i].state) + R"(,"Email":"a@b.c"})";
  }
  versions_["1"] = vlist + "]";
  // One selected file shows its versions.
  EXPECT_EQ(Js(R"(document.querySelector('#fileView tr[fileId="1"]').click(); return true;)"), "true");
  ASSERT_EQ(JsUntil(R"(return document.querySelectorAll("#versionView tbody tr").length;)", "5"), "5");
  EXPECT_EQ(Js("return [c.ctx.currentFileId, c.ctx.currentBoxPath];"), R"([1,"Box/n0"])");
  for (size_t i = 0; i < std::size(versions); ++i) {
    const auto &v = versions[i];
    EXPECT_EQ(Js(R"(const row = document.querySelector('#versionView tr[versionId=")" + std::to_string(i + 1) +
                 R"("]');
        return [row.className, row.title, row.cells[0].className, row.cells[1].textContent];)"),
              std::string("[") + Q(v.rowClass) + "," + Q(v.title) + "," + Q(v.cellClass) + R"(,"100 B"])")
        << "state " << v.state;
  }
  // A folder row, or two rows, clear the versions.
  EXPECT_EQ(Js(R"(document.querySelector('#fileView tr[fileId="7"]').click();
      await new Promise((r) => setTimeout(r, 0));
      return [c.ctx.currentFileId, document.querySelectorAll("#versionView tbody tr").length,
              document.getElementById("btnOpen").disabled];)"),
            "[0,0,false]");
}

TEST_F(MainViews, ReloadsReplaceOnlyChangedRowsAndKeepSelectionAndScroll) {
  ShowFiles(FileList(80));
  // Select two rows, one of which changes later; scroll down.
  const std::string kSelect = R"(const rows = Array.from(document.querySelectorAll("#fileView tbody tr"));
      rows[40].click();
      rows[45].dispatchEvent(new MouseEvent("click", { bubbles: true, ctrlKey: true }));
      document.getElementById("fileArea").scrollTop = 300;
      window.before = rows;
      return [document.getElementById("fileArea").scrollTop > 0, rows.length];)";
  EXPECT_EQ(Js(kSelect), "[true,80]");
  const std::string kState = R"(const rows = Array.from(document.querySelectorAll("#fileView tbody tr"));
      const kept = rows.filter((r, i) => r === window.before[i]).length;
      const selected = rows.filter((r) => r.classList.contains("selected")).map((r) => r.getAttribute("fileId"));
      return [rows.length, kept, selected, document.getElementById("fileArea").scrollTop,
              document.getElementById("btnOpen").disabled];)";
  const std::string scroll = Js(R"(return document.getElementById("fileArea").scrollTop;)");

  struct Case {
    const char *what;
    const char *change;  // applied to the list `l`
    int kept;
  };
  const Case cases[] = {
      {"the same list", "", 80},
      {"19 changed entries", "for (let i = 30; i < 49; i++) l[i].ModDate = 'changed';", 61},
      {"20 changed entries", "for (let i = 30; i < 50; i++) l[i].Size = 99;", 0},
      {"another order", "[l[0], l[1]] = [l[1], l[0]];", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Js(R"(window.before = Array.from(document.querySelectorAll("#fileView tbody tr"));
        const l = )" + FileList(80) + ";\n" + c.change + R"(
        await m.parseFilesData({ status: "OK", data: JSON.stringify(l) });
        return true;)"),
              "true");
    EXPECT_EQ(Js(kState), "[80," + std::to_string(c.kept) + R"(,["140","145"],)" + scroll + ",false]") << c.what;
  }
  // A changed row that was selected is still selected and shows the change.
  EXPECT_EQ(Js(R"(const l = )" + FileList(80) + R"(; l[45].FileName = "renamed";
      await m.parseFilesData({ status: "OK", data: JSON.stringify(l) });
      const row = document.querySelector('#fileView tr[fileId="145"]');
      return [row.classList.contains("selected"), row.cells[1].textContent];)"),
            R"([true,"renamed"])");
}

TEST_F(MainViews, LargeFoldersAreCutAt5000RowsAndBigBoxModeShowsOneLine) {
  ShowFiles(FileList(6000));
  EXPECT_EQ(Js(R"(const rows = document.querySelectorAll("#fileView tbody tr");
      const last = rows[rows.length - 1];
      return [document.querySelectorAll("#fileView tbody tr[fileId]").length, last.hasAttribute("fileId"),
              last.textContent, getComputedStyle(last.cells[0]).color, last.cells[0].colSpan];)"),
            R"X([5000,false,"Truncated list after 5000 entries! (to big for display, sync still works)",)X"
            R"X("rgb(204, 0, 0)",4])X");

  bigMode_ = true;
  EXPECT_EQ(Js(R"(m.loadFiles("Box/other");
      const rows = document.querySelectorAll("#fileView tbody tr");
      return [rows.length, rows[0].textContent];)"),
            R"([1,"Big Box Mode activated. Therefore, no files are displayed."])");
  EXPECT_TRUE(Calls("getFiles").empty());
  // The file table has no menu then; the tree keeps its own.
  EXPECT_EQ(Js(R"(document.getElementById("fileArea").dispatchEvent(
          new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 300, clientY: 200 }));
      return [document.getElementById("menuFolder").hidden, notes.at(-1)[1].startsWith("In big box mode")];)"),
            "[true,true]");
}

TEST_F(MainViews, OpeningALocalOffFileAsksToTurnItsCopyOnInstead) {
  lists_["Box"] = "[" + Entry(1, "off.txt", "u1", "Box/d/off.txt", 0x10) + "," +
                  Entry(2, "on.txt", "u1", "Box/d/on.txt", 0x20) + "," + Entry(3, "dir", "u1", "Box/d/dir", -1) + "]";
  EXPECT_EQ(Js(R"(m.loadFiles("Box"); return true;)"), "true");
  ASSERT_EQ(JsUntil(R"(return document.querySelectorAll("#fileView tbody tr").length;)", "3"), "3");

  for (const char *answer : {"cancel", "yes"}) {
    EXPECT_EQ(Js(R"(document.querySelector('#fileView tr[fileId="1"]').click();
        await new Promise((r) => setTimeout(r, 0));
        window.done = m.openSelectedFiles(); return true;)"),
              "true");
    EXPECT_EQ(AnswerMessageBox(answer),
              R"(["koravel Manager","There is no local copy of '/boxes/Box/d/off.txt'. Do you want to turn the local copy on?"])");
    EXPECT_EQ(Js("await window.done; return true;"), "true");
  }
  EXPECT_EQ(Calls("setLocalOn"), std::vector<std::string>{R"(["u1","d/off.txt",true])"});
  EXPECT_TRUE(Calls("open").empty());

  // Files with a local copy and folders open at once (Enter in the table).
  EXPECT_EQ(Js(R"(const rows = document.querySelectorAll("#fileView tbody tr");
      for (const r of rows) r.classList.toggle("selected", r.getAttribute("fileId") !== "1");
      document.querySelector("#fileView tbody").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      return true;)"),
            "true");
  RunUntil([&] { return Calls("open").size() == 2; });
  EXPECT_EQ(Calls("open"), (std::vector<std::string>{R"(["/boxes/Box/d/on.txt"])", R"(["/boxes/Box/d/dir"])"}));
}

/* A file no program takes (the desktop has none for its type): a double
 * click tells the user so, with its path; so does a folder of the tree
 * where no file manager takes it. What a program took goes quietly: the
 * first message is the one of the first path no program took. */
TEST_F(MainViews, OpeningWhatNoProgramTakesTellsTheUserWithItsPath) {
  lists_["Box"] = "[" + Entry(1, "Welcome.txt", "u1", "Box/Welcome.txt", 0x20) + "]";
  EXPECT_EQ(Js(R"(m.loadFiles("Box"); return true;)"), "true");
  ASSERT_EQ(JsUntil(R"(return document.querySelectorAll("#fileView tbody tr").length;)", "1"), "1");
  const std::string kDoubleClick = R"(const row = document.querySelector('#fileView tr[fileId="1"]');
      row.click();
      row.querySelector("td").dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
      return true;)";
  const std::string kActivateFolder =
      R"(m.folderTree().el.dispatchEvent(new CustomEvent("activate", { detail: { data: "u1", path: "Box/d" } }));
      return true;)";
  auto noProgram = [](const std::string &path) {
    return R"(["koravel Manager","No program on this computer could open ')" + path +
           R"('. Open it from your file manager with a program of your choice."])";
  };

  EXPECT_EQ(Js(kActivateFolder), "true");
  ASSERT_TRUE(RunUntil([&] { return Calls("open").size() == 1; }));
  program_ = false;
  EXPECT_EQ(Js(kDoubleClick), "true");
  EXPECT_EQ(AnswerMessageBox("ok"), noProgram("/boxes/Box/Welcome.txt"));
  EXPECT_EQ(Js(kActivateFolder), "true");
  EXPECT_EQ(AnswerMessageBox("ok"), noProgram("/boxes/Box/d"));
  EXPECT_EQ(Calls("open"),
            (std::vector<std::string>{R"(["/boxes/Box/d"])", R"(["/boxes/Box/Welcome.txt"])", R"(["/boxes/Box/d"])"}));
}

TEST_F(MainViews, SharingNeedsFilesWithALocalCopyAndThePermission) {
  const std::string sealed = "a1b2";
  auto info = [](const std::string &owner, const std::string &meta, const std::string &version) {
    return R"({"Uid":"u1","OwnerEmail":")" + owner + R"(","SubscriberEmail":"me@x.test","SubscriberMeta":")" + meta +
           R"(","SubscriberPerms":3,"ProviderVersion":")" + version + R"("})";
  };
  // The folder's files are all still uploading.
  recursive_["Box/up"] = "[" + Entry(10, "up", "u1", "Box/up", -1) + "," + Entry(11, "a", "u1", "Box/up/a", 0x40) +
                         "," + Entry(12, "b", "u1", "Box/up/b", 0x40) + "]";
  recursive_["Box/ok"] = "[" + Entry(20, "ok", "u1", "Box/ok", -1) + "," + Entry(21, "a", "u1", "Box/ok/a", 0x20) +
                         "," + Entry(22, "b", "u1", "Box/ok/b", 0x40) + "]";
  const std::string kShareFolder = R"(window.done = m.shareSelectedFiles([{ data: "u1", path: PATH }]); return true;)";
  auto shareFolder = [&](const std::string &path) {
    std::string body = kShareFolder;
    body.replace(body.find("PATH"), 4, Q(path));
    EXPECT_EQ(Js(body), "true");
  };

  struct Case {
    const char *what;
    std::string info, folder;
    const char *message;  // "" when the share window opens
  };
  meta_[sealed] = {"u1me@x.test", R"({"Share":true})"};
  meta_["c3d4"] = {"u1me@x.test", R"({"Role":4})"};
  const Case cases[] = {
      {"owner, uploading files", info("me@x.test", "", "5.0.7"), "Box/up",
       R"(["Share","There are no files to share. Only files with a local copy can be shared."])"},
      {"owner", info("me@x.test", "", "5.0.7"), "Box/ok", ""},
      {"member with Share", info("boss@x.test", sealed, "5.1"), "Box/ok", ""},
      {"member without Share", info("boss@x.test", "c3d4", "5.1"), "Box/ok",
       R"(["Share","You are not allowed to share files of this koravel."])"},
      {"member without meta data", info("boss@x.test", "", "5.1"), "Box/ok",
       R"(["Share","You are not allowed to share files of this koravel."])"},
      {"provider too old", info("me@x.test", "", "5.0.6.9"), "Box/ok",
       R"(["Sharing not available","The provider of this koravel does not support sharing yet."])"},
  };
  for (const auto &c : cases) {
    boxInfo_["u1"] = c.info;
    Js("opened.length = 0; return true;");
    shareFolder(c.folder);
    if (c.message[0]) {
      EXPECT_EQ(AnswerMessageBox("ok"), c.message) << c.what;
      EXPECT_EQ(Js("return [await window.done, opened.length];"), "[false,0]") << c.what;
    } else {
      EXPECT_EQ(Js("return [await window.done, opened];"), R"([true,["app://html/shareNew.html"]])") << c.what;
    }
  }
  // Without a box info nobody shares, invites or writes.
  boxInfo_.erase("u1");
  EXPECT_EQ(Js(R"(return [await m.isInviteAllowed("u1"), await m.isReadOnly("u1")];)"), "[false,true]");
  boxInfo_["u1"] = R"({"Uid":"u1","SubscriberPerms":5})";
  EXPECT_EQ(Js(R"(return [await m.isInviteAllowed("u1"), await m.isReadOnly("u1")];)"), "[true,true]");
  boxInfo_["u1"] = R"({"Uid":"u1","SubscriberPerms":3})";
  EXPECT_EQ(Js(R"(return [await m.isInviteAllowed("u1"), await m.isReadOnly("u1")];)"), "[false,false]");
}

TEST_F(MainViews, VersionMenuActsOnPastVersionsOnly) {
  ShowFiles(FileList(1));
  versions_["100"] = R"([{"Id":7,"Version":2,"Size":1,"ModDate":"d","ParentVersion":1,"State":6,"Email":"a"},)"
                     R"({"Id":6,"Version":1,"Size":1,"ModDate":"d","ParentVersion":0,"State":4,"Email":"a"},)"
                     R"({"Id":5,"Version":0,"Size":1,"ModDate":"d","ParentVersion":0,"State":1,"Email":"a"}])";
  EXPECT_EQ(Js(R"(document.querySelector('#fileView tr[fileId="100"]').click(); return true;)"), "true");
  ASSERT_EQ(JsUntil(R"(return document.querySelectorAll("#versionView tbody tr").length;)", "3"), "3");
  const std::string kMenu = R"(const row = document.querySelector('#versionView tr[versionId="ID"]');
      const r = row.getBoundingClientRect();
      row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true,
                                                        clientX: r.left + 5, clientY: r.top + 5 }));
      const menu = document.getElementById("versionMenu");
      const shown = !menu.hidden;
      menu.querySelector('[data-action="ACTION"]').click();
      return [shown, menu.hidden];)";
  auto menu = [&](const std::string &id, const std::string &action) {
    std::string body = kMenu;
    body.replace(body.find("ID"), 2, id);
    body.replace(body.find("ACTION"), 6, action);
    return Js(body);
  };
  // The current version: only the information.
  EXPECT_EQ(menu("7", "open"), "[true,true]");
  EXPECT_EQ(AnswerMessageBox("ok"), R"(["koravel Manager","This is the current version. Open the file itself instead."])");
  EXPECT_TRUE(Calls("getPastVersion").empty());

  EXPECT_EQ(menu("6", "open"), "[true,true]");
  EXPECT_EQ(menu("6", "save"), "[true,true]");
  EXPECT_EQ(menu("5", "localOff"), "[true,true]");  // not local: nothing
  EXPECT_EQ(menu("6", "localOff"), "[true,true]");
  RunUntil([&] { return Calls("getPastVersion").size() == 3; });
  EXPECT_EQ(Calls("getPastVersion"), (std::vector<std::string>{"[6,248]", "[6,243]", "[6,0]"}));
  EXPECT_EQ(JsUntil("return notes.length;", "2"), "2");
  EXPECT_EQ(Js("return notes[0];"), R"(["info","'Box/f0.txt' will be opened as soon as it has been downloaded."])");
}

TEST_F(MainViews, ContextMenuWorksByKeyboardOnTheSelection) {
  ShowFiles(FileList(3));
  recursive_["Box"] = "[" + Entry(1, "a", "u1", "Box/a", 0x20, "a") + "," + Entry(2, "b", "u1", "Box/b", 0x10, "b") + "]";
  EXPECT_EQ(Js(R"(const rows = document.querySelectorAll("#fileView tbody tr");
      rows[0].click();
      rows[2].dispatchEvent(new MouseEvent("click", { bubbles: true, ctrlKey: true }));
      // A right click on empty space below the rows opens nothing.
      document.getElementById("fileArea").dispatchEvent(
          new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 400, clientY: 300 }));
      const none = document.getElementById("menuFolder").hidden;
      const body = document.querySelector("#fileView tbody");
      body.focus();
      body.dispatchEvent(new KeyboardEvent("keydown", { key: "F10", shiftKey: true, bubbles: true }));
      const menu = document.getElementById("menuFolder");
      const first = document.activeElement.dataset.action;
      const key = (k) => document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
      key("ArrowDown");
      const second = document.activeElement.dataset.action;
      key("Escape");
      const back = document.activeElement === body && menu.hidden;
      body.dispatchEvent(new KeyboardEvent("keydown", { key: "ContextMenu", bubbles: true }));
      key("End"); key("ArrowUp"); key("ArrowUp");  // Recovery, Zap Past, Local Off
      const chosen = document.activeElement.dataset.action;
      key("Enter");
      return [none, first, second, back, chosen, menu.hidden];)"),
            R"([true,"boxProps","share",true,"localOff",true])");
  RunUntil([&] { return Calls("setLocalOn").size() == 2; });
  EXPECT_EQ(Calls("setLocalOn"), (std::vector<std::string>{R"(["u1","f0.txt",false])", R"(["u1","f2.txt",false])"}));

  // Zap Past from the tree's menu asks once and deletes past versions of
  // the folder's files that have a local copy.
  tree_ = "[" + Entry(1, "Box", "u1", "Box", -1) + "]";
  tree_.insert(tree_.size() - 2, R"(,"Files":[])");
  boxInfo_["u1"] = R"({"Uid":"u1","SubscriberRoleId":5,"ProviderUrl":"https://p.test"})";
  EXPECT_EQ(Js(R"(await new Promise((r) => m.loadFolders(r));
      const tree = document.getElementById("folderTree");
      tree.dispatchEvent(new KeyboardEvent("keydown", { key: "ContextMenu", bubbles: true }));
      document.querySelector('#menuFolder [data-action="zapPast"]').click();
      return c.ctx.uid;)"),
            R"("u1")");
  EXPECT_EQ(AnswerMessageBox("yes"),
            R"(["koravel Manager","All past versions of the selected files will be deleted from the server. Do you want to go on?"])");
  RunUntil([&] { return Calls("zapPast").size() == 1; });
  EXPECT_EQ(Calls("zapPast"), std::vector<std::string>{R"(["u1","a"])"});
  EXPECT_EQ(Calls("getFilesRecursive"), std::vector<std::string>{R"(["u1","Box"])"});
}

// A selected version row shows the selection's text colour on the
// selection, 4.5:1 or more, in the light scheme and the dark one: a
// version not kept here keeps its dimmed text, and a current or
// conflicting one its tint, only while it is not selected.
TEST_F(MainViews, ASelectedVersionRowIsReadableWhateverItsStateInBothSchemes) {
  ASSERT_TRUE(ShowVersionsOfEveryState());
  const auto look = [&](bool dark) {
    PreferDark(dark);
    return Js(pagetest::kGroundJs + R"js(
      const rgba = (c) => {
        const n = c.match(/[\d.]+/g).map(Number);
        const scale = c.startsWith("color(") ? 255 : 1;
        return [n[0] * scale, n[1] * scale, n[2] * scale, n.length > 3 ? n[3] : 1];
      };
      const lum = ([r, g, b]) => {
        const lin = (v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
        return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
      };
      const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
      const bad = [];
      const rows = Array.from(document.querySelectorAll("#versionView tbody tr"));
      for (const row of rows) {
        for (const r of rows) r.classList.toggle("selected", r === row);
        const cell = row.cells[2], colour = rgba(getComputedStyle(cell).color), r = ratio(colour, rgba(ground(cell)));
        if (!(r >= 4.5)) bad.push(row.className + ": " + getComputedStyle(cell).color + " " + r.toFixed(2));
      }
      for (const r of rows) r.classList.remove("selected");
      return bad;)js");
  };
  const std::string light = look(false);
  const std::string dark = look(true);
  pagetest::PreferDarkDesktop(false);
  EXPECT_EQ(light, "[]") << "light";
  EXPECT_EQ(dark, "[]") << "dark";
}

// A version row under the pointer stays readable in both schemes: the
// pointer's tint lies under its text, and the dimmed text of a version not
// kept here still stands out from it at 3:1 or more, every other row's
// text at 4.5:1 or more.
TEST_F(MainViews, AVersionRowUnderThePointerIsReadableInBothSchemes) {
  Js(R"(document.querySelector(".busy-cover")?.remove(); return 0;)");
  ASSERT_TRUE(ShowVersionsOfEveryState());
  const auto look = [&](bool dark) {
    PreferDark(dark);
    std::string bad;
    for (int row = 0; row < 6; ++row) {
      const std::string rowJs = "document.querySelectorAll('#versionView tbody tr')[" + std::to_string(row) + "]";
      PointAtRow(rowJs);
      const std::string found = Js("const row = " + rowJs + ";" + pagetest::kContrastJs + pagetest::kGroundJs + R"js(
          const text = getComputedStyle(row.cells[2]).color;
          const r = ratio(text, ground(row.cells[2]));
          const least = row.classList.contains("version_nonlocal") ? 3 : 4.5;
          return r >= least ? "" : row.className + ": " + text + " " + r.toFixed(2);)js");
      if (found != R"("")") bad += found + "\n";
    }
    PointAtRow("");
    return bad;
  };
  for (const bool dark : {false, true}) EXPECT_EQ(look(dark), "") << (dark ? "dark" : "light");
  pagetest::PreferDarkDesktop(false);
}

// The focus mark on the row the keys act on stands out from that row at
// 3:1 or more, in the light scheme and the dark one: on a selected row
// (the selection's colour around the selection's colour could not be
// seen) and on one that is not, in the file table and on the marked entry
// of the folder tree.
TEST_F(MainViews, TheFocusMarkStandsOutFromItsRowInBothSchemes) {
  tree_ = "[" + Entry(1, "Box", "u1", "Box", -1) + "]";
  tree_.insert(tree_.size() - 2, R"(,"Files":[])");
  ShowFiles(FileList(3));
  EXPECT_EQ(Js("await new Promise((r) => m.loadFolders(r)); return true;"), "true");
  const auto look = [&](bool dark) {
    pagetest::PreferDarkDesktop(dark);
    return JsUntil(std::string("const dark = ") + (dark ? "true" : "false") + R"js(;
      if (matchMedia("(prefers-color-scheme: dark)").matches !== dark) return "waiting";
)js" + pagetest::kContrastJs + R"js(
      // What the element is painted on: its own ground, else the nearest
      // ancestor's that is not transparent.
      const ground = (el) => {
        for (let e = el; e; e = e.parentElement) {
          const c = getComputedStyle(e).backgroundColor;
          if (rgba(c)[3] > 0) return c;
        }
        return "rgb(255, 255, 255)";
      };
      const bad = [];
      const check = (what, el) => {
        const css = getComputedStyle(el);
        const r = ratio(css.outlineColor, ground(el));
        if (css.outlineStyle !== "solid" || parseFloat(css.outlineWidth) < 2 || !(r >= 3))
          bad.push(what + ": " + css.outlineStyle + " " + css.outlineWidth + " " + css.outlineColor + " on " +
                   ground(el) + " " + r.toFixed(2));
      };
      const body = document.querySelector("#fileView tbody");
      const rows = Array.from(body.rows);
      for (const r of rows) r.classList.remove("current", "selected");
      body.focus();
      rows[0].classList.add("selected", "current");
      check("selected row", rows[0]);
      rows[0].classList.remove("current");
      rows[2].classList.add("current");
      check("row", rows[2]);
      const tree = document.getElementById("folderTree");
      tree.focus();
      tree.dispatchEvent(new KeyboardEvent("keydown", { key: "Home", bubbles: true }));
      const marked = tree.querySelector(".sctMarked");
      if (!marked || !tree.matches(":focus-visible")) bad.push("tree: no marked entry in focus");
      else check("marked tree entry", marked);
      return bad;)js",
                   "[]");
  };
  const std::string light = look(false);
  const std::string dark = look(true);
  pagetest::PreferDarkDesktop(false);
  EXPECT_EQ(light, "[]") << "light";
  EXPECT_EQ(dark, "[]") << "dark";
}

// The relative luminance of a colour 0xRRGGBB, and the contrast ratio of
// two, as the guidelines for text and marks define them.
double Luminance(uint32_t rgb) {
  auto lin = [](uint32_t v) {
    const double c = v / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(rgb >> 16 & 255) + 0.7152 * lin(rgb >> 8 & 255) + 0.0722 * lin(rgb & 255);
}
double Contrast(uint32_t a, uint32_t b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The bar of a file on its way stands out as the focus mark does, at 3:1
// or more in the light scheme and the dark one: the part done and the rest
// of the bar each from the row they are drawn on (a row that is not
// selected, odd or tinted even, and a selected one, each also under the
// pointer, which tints the row), and the part done from the rest, so that
// the share shows; the same for the stretch that runs along the bar while
// no part is known. The bar's parts are pseudo-elements whose colours the
// page cannot read back: they are read from the window's pixels.
TEST_F(MainViews, TheProgressBarStandsOutFromItsRowInBothSchemes) {
  auto file = [](int id, const std::string &name, int status) {
    return R"({"FileId":)" + std::to_string(id) + R"(,"FileName":)" + Q(name) + R"(,"BoxUid":"u1","BoxPath":)" +
           Q("Box/" + name) + R"(,"FilePart":)" + Q(name) +
           R"(,"Size":20971516,"VersionId":3,"ModDate":"2026-12-01 10:00:00","Status":)" + std::to_string(status) + "}";
  };
  lists_["Box"] = "[" + file(1, "up.bin", 0x40) + "," + file(2, "down.bin", 0x80) + "," + file(3, "cut.bin", 0x40) +
                  "," + file(4, "new.bin", 0x40) + "]";
  // Half done: the part done and the rest side by side.
  progress_["1"] = R"({"phase":"upload","done":10485758,"total":20971516})";
  progress_["2"] = R"({"phase":"download","done":10485758,"total":20971516})";
  progress_["3"] = R"({"phase":"prepare","done":5242879,"total":20971516})";
  progress_["4"] = R"({"phase":"upload","done":10485758,"total":20971516})";
  // Nothing covers the table (the page's start keeps its cover up until an
  // engine comes, which none does here).
  EXPECT_EQ(Js(R"(document.querySelector(".busy-cover").remove(); m.loadFiles("Box"); return true;)"), "true");
  EXPECT_EQ(JsUntil(R"(return document.querySelectorAll("#fileView tr[fileId] progress").length;)", "4"), "4");
  const char *dir = std::getenv("VX_TEST_BUILD_DIR");
  const std::filesystem::path out = dir != nullptr && *dir != '\0' ? dir : ".";
  auto hex = [](uint32_t c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", c);
    return std::string(text);
  };
  const auto look = [&](bool dark) {
    PreferDark(dark);
    // The running stretch held where it lies inside the bar: moving, it
    // leaves the bar for a part of each round.
    EXPECT_EQ(Js(R"(if (!document.getElementById("heldStretch")) {
          const held = document.createElement("style");
          held.id = "heldStretch";
          held.textContent = "td.fsize progress:indeterminate::-webkit-progress-bar " +
                             "{ animation: none !important; background-position: 50% 0, 0 0 !important; }";
          document.head.appendChild(held);
        }
        return true;)"),
              "true");
    std::vector<std::string> bad;
    // The pointer on the row `id` (0: on no row of the table).
    const auto pointAt = [&](int id) {
      PointAtRow(id == 0 ? "" : "document.querySelector('#fileView tr[fileId=\"" + std::to_string(id) + "\"]')");
    };
    for (bool selected : {false, true}) {
      // Under the pointer: no row, a row with a share done, a running one.
      for (int hovered : {0, 1, 3}) {
        pointAt(hovered);
        // Per row: running or not, the bar's box and a point of the cell's
        // ground (its text keeps to the right), in the snapshot's pixels;
        // only the row under the pointer while there is one.
        const std::string geometry = Js(std::string("const selected = ") + (selected ? "true" : "false") +
                                        ", hovered = \"" + std::to_string(hovered) + R"js(";
            const rows = Array.from(document.querySelectorAll("#fileView tr[fileId]"));
            for (const r of rows) r.classList.toggle("selected", selected);
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            return rows.filter((r) => hovered === "0" || r.getAttribute("fileId") === hovered).map((r) => {
              const bar = r.querySelector("progress"), box = bar.getBoundingClientRect();
              const cell = bar.parentElement.getBoundingClientRect();
              return [r.getAttribute("fileId"), bar.hasAttribute("value") ? 0 : 1, box.left, box.top, box.width,
                      box.height, cell.left + 2, cell.top + 2, innerWidth].map(Math.round).join(" ");
            }).join(";");)js");
        // One picture per scheme, selection and pointer, kept for a person
        // to look at.
        const std::string png = (out / (std::string("progress-bar-") + (dark ? "dark" : "light") +
                                        (selected ? "-selected" : "") +
                                        (hovered != 0 ? "-hover-" + std::to_string(hovered) : "") + ".png"))
                                    .string();
        ui::Result r = Wait([&](ui::Done done) { window_->Snapshot(png, std::move(done)); });
        EXPECT_TRUE(r.ok) << r.error;
        const pagetest::Pixels pixels = pagetest::ReadPng(png);
        EXPECT_GT(pixels.width, 0) << png;
        std::istringstream rows(geometry.substr(1, geometry.size() - 2));
        for (std::string row; std::getline(rows, row, ';');) {
          int id, running, left, top, width, height, groundX, groundY, innerWidth;
          std::istringstream(row) >> id >> running >> left >> top >> width >> height >> groundX >> groundY >> innerWidth;
          const double scale = innerWidth > 0 ? static_cast<double>(pixels.width) / innerWidth : 1;
          auto at = [&](double x, double y) { return pixels.At(static_cast<int>(x * scale), static_cast<int>(y * scale)); };
          const std::string where = std::to_string(id) + (selected ? " selected" : id % 2 ? " odd" : " even") +
                                    (hovered != 0 ? " under the pointer" : "") + (running ? " running" : "");
          const uint32_t ground = at(groundX, groundY);
          const double middle = top + height / 2.0;
          uint32_t done, rest;
          if (!running) {
            done = at(left + width * 0.25, middle);
            rest = at(left + width * 0.75, middle);
          } else {
            // The stretch runs: the two colours most of the bar's middle
            // line has are the stretch's and the rest's.
            std::map<uint32_t, int> seen;
            for (int x = left + 1; x < left + width - 1; ++x) ++seen[at(x, middle)];
            std::vector<std::pair<int, uint32_t>> most;
            for (const auto &[colour, n] : seen) most.emplace_back(n, colour);
            std::sort(most.rbegin(), most.rend());
            if (most.size() < 2) {
              bad.push_back(where + ": one colour along the bar");
              continue;
            }
            done = most[0].second;
            rest = most[1].second;
          }
          const struct {
            const char *what;
            uint32_t a, b;
          } pairs[] = {{"done on row", done, ground}, {"rest on row", rest, ground}, {"done on rest", done, rest}};
          for (const auto &p : pairs) {
            const double ratio = Contrast(p.a, p.b);
            if (!(ratio >= 3)) {
              char text[16];
              std::snprintf(text, sizeof text, "%.2f", ratio);
              bad.push_back(where + " " + p.what + ": " + hex(p.a) + " on " + hex(p.b) + " " + text);
            }
          }
        }
      }
    }
    pointAt(0);
    Js(R"(for (const r of document.querySelectorAll("#fileView tr[fileId]")) r.classList.remove("selected"); return 0;)");
    std::string all;
    for (const auto &b : bad) all += b + "\n";
    return all;
  };
  const std::string light = look(false);
  const std::string dark = look(true);
  pagetest::PreferDarkDesktop(false);
  EXPECT_EQ(light, "") << "light";
  EXPECT_EQ(dark, "") << "dark";
}

// The file table the keys work in: Home and End select the first and the
// last row, Shift extends the selection that far; the table holding the
// focus rings the row the keys act on, or its first row while none is,
// also when the focus came by a click.
TEST_F(MainViews, HomeAndEndMoveInTheFileTableAndTheFocusedTableRingsItsRow) {
  ShowFiles(FileList(5));
  EXPECT_EQ(Js(R"(const body = document.querySelector("#fileView tbody");
      const rows = Array.from(body.rows);
      const ring = () => rows.map((r) => getComputedStyle(r).outlineStyle === "solid");
      const picked = () => rows.map((r) => (r.classList.contains("selected") ? 1 : 0)).join("");
      const key = (k, shiftKey = false) => body.dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey, bubbles: true }));
      for (const r of rows) r.classList.remove("current", "selected");
      const unfocused = ring();
      body.focus();
      const first = ring();
      key("End");
      const end = [picked(), ring()];
      key("Home", true);
      const extended = picked();
      key("Home");
      const home = [picked(), ring()];
      key("ArrowDown");
      const down = picked();
      body.blur();
      rows[3].dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
      rows[3].click();
      body.focus();
      const clicked = ring();
      return [unfocused, first, end, extended, home, down, clicked];)"),
            "[[false,false,false,false,false],[true,false,false,false,false],"
            "[\"00001\",[false,false,false,false,true]],\"11111\",[\"10000\",[true,false,false,false,false]],"
            "\"01000\",[false,false,false,true,false]]");
}

TEST_F(MainViews, HostileNamesStayTextInTreeTableAndTooltips) {
  const std::string box = kHostile;
  const std::string sub = kQuoted;
  tree_ = "[" + Entry(1, box, "u1", box, -1) + "]";
  tree_.insert(tree_.size() - 2, R"(,"Files":[)" + Entry(2, sub, "u1", box + "/" + sub, -1) + "]");
  boxInfo_["u1"] = R"({"Uid":"u1","SubscriberRoleId":5,"ProviderUrl":"https://p.test"})";
  lists_[box] = "[" + Entry(3, box, "u1", box + "/" + box, 0x20) + "," + Entry(4, sub, "u1", box + "/" + sub, -1) + "]";
  versions_["3"] = R"([{"Id":1,"Version":1,"Size":1,"ModDate":")" + vx::utils::JSONEscape(box) +
                   R"(","ParentVersion":0,"State":6,"Email":")" + vx::utils::JSONEscape(sub) + R"("}])";
  EXPECT_EQ(Js("await new Promise((r) => m.loadFolders(r)); return c.ctx.uid;"), R"("u1")");
  ASSERT_EQ(JsUntil(R"(return document.querySelectorAll("#fileView tbody tr").length;)", "2"), "2");
  EXPECT_EQ(Js(R"(document.querySelector('#fileView tr[fileId="3"]').click(); return true;)"), "true");
  ASSERT_EQ(JsUntil(R"(return document.querySelectorAll("#versionView tbody tr").length;)", "1"), "1");
  EXPECT_EQ(Js(R"(const tree = document.querySelector("#folderTree .sctElementHeader");
      const row = document.querySelector('#fileView tr[fileId="3"]');
      const folder = document.querySelector('#fileView tr[fileId="4"]');
      const version = document.querySelector("#versionView tbody tr");
      return [tree.textContent, tree.getAttribute("path"), row.cells[1].textContent, row.cells[1].title,
              row.getAttribute("path"), folder.cells[1].textContent, folder.cells[1].title, version.cells[2].textContent,
              version.cells[4].textContent, document.querySelectorAll("img:not(#headerLogo, #headerWordMark, #providerLogo), b").length,
              window.pwned === undefined, c.ctx.lastTreePath];)"),
            "[" + S(box) + "," + S(box) + "," + S(box) + "," + S(box) + "," + S(box + "/" + box) + "," + S(sub) + "," +
                S(sub) + "," + S(box) + "," + S(sub) + ",0,true," + S(box) + "]");
  // Enabled with a box marked.
  EXPECT_EQ(Js(R"(return ["btnInvite", "btnEditBox", "btnHistory", "btnOpen"].map((id) => document.getElementById(id).disabled);)"),
            "[false,false,false,false]");
}

TEST_F(MainViews, DroppedFilesAreCopiedIntoTheMarkedFolder) {
  tree_ = "[" + Entry(1, "Box", "u1", "Box", -1) + "]";
  tree_.insert(tree_.size() - 2, R"(,"Files":[])");
  boxInfo_["u1"] = R"({"Uid":"u1","SubscriberRoleId":5,"ProviderUrl":"https://p.test"})";
  lists_["Box"] = "[]";
  dirs_ = {"/home/u/pics"};
  files_ = {"/home/u/a.txt"};
  // Drops count once the busy cover is gone.
  EXPECT_EQ(Js("await new Promise((r) => m.loadFolders(r)); m.setBusy(false); return true;"), "true");
  const std::string kDrop = R"(const at = (id) => { const r = document.getElementById(id).getBoundingClientRect();
                                                      return [r.left + r.width / 2, r.top + r.height / 2]; };
      const onTree = await window.onFilesDropped(["/home/u/a.txt"], ...at("folderTree"));
      const onTable = await window.onFilesDropped(["/home/u/a.txt", "/home/u/pics/", "/home/u/gone"], ...at("fileArea"));
      return [onTree, onTable, notes];)";
  EXPECT_EQ(Js(kDrop), R"([false,true,[["info","The files are being copied. They will be uploaded in a moment."]]])");
  EXPECT_EQ(Calls("copy"), std::vector<std::string>{R"(["/home/u/a.txt","/boxes/Box/a.txt"])"});
  EXPECT_EQ(Calls("copyFolder"), std::vector<std::string>{R"(["/home/u/pics","/boxes/Box/pics"])"});
}

TEST_F(MainViews, ToolbarHelpAndSplitters) {
  // The manual of the version's first two parts on the manual host.
  EXPECT_EQ(Js("return m.helpUrl();"), R"("https://koravel.net/docs/koravel_manager/5.1/")");
  host_.settings[{"common", "manualHost"}] = "http://docs.example.org/";
  EXPECT_EQ(Js("return m.helpUrl();"), R"("http://docs.example.org/docs/koravel_manager/5.1/")");
  host_.settings[{"common", "manualHost"}] = "javascript:alert(1)//";
  EXPECT_EQ(Js("return m.helpUrl();"), R"("https://koravel.net/docs/koravel_manager/5.1/")");

  // Buttons open their dialogs by URL; nothing throws for a page not there.
  // Help goes to the browser.
  EXPECT_EQ(Js(R"(for (const id of ["btnAddBox", "btnManage", "btnSettings", "btnHelp"]) document.getElementById(id).click();
      await new Promise((r) => setTimeout(r, 0));
      return opened;)"),
            R"(["app://html/addBox.html","app://html/manage.html","app://html/settings.html"])");
  EXPECT_EQ(host_.browsed, std::vector<std::string>{"https://koravel.net/docs/koravel_manager/5.1/"});
  EXPECT_EQ(Js("return document.querySelector('dialog.vx-msgbox') === null;"), "true") << "a browser took it";

  // Where no browser takes the address, the user is told so, with the
  // address, which the message can put on the clipboard.
  host_.browser = false;
  EXPECT_EQ(Js(R"(document.getElementById("btnHelp").click(); return opened.length;)"), "3");
  EXPECT_EQ(AnswerMessageBox("copy"),
            R"(["koravel Manager","No web browser could be opened. Open this address in a web browser: )"
            R"(https://koravel.net/docs/koravel_manager/5.1/"])");
  EXPECT_TRUE(RunUntil([&] { return Calls("setClipboard").size() == 1; }));
  EXPECT_EQ(Calls("setClipboard"), std::vector<std::string>{R"(["https://koravel.net/docs/koravel_manager/5.1/"])"});
  host_.browser = true;

  // The tree's splitter by keyboard; the toolbar follows the file table.
  EXPECT_EQ(Js(R"(const s = document.getElementById("vsplitter");
      const before = c.framesetState(document.getElementById("tree")).split(",")[0];
      s.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
      const after = c.framesetState(document.getElementById("tree")).split(",")[0];
      const files = document.getElementById("files").getBoundingClientRect().left;
      const bar = document.getElementById("hToolbar").getBoundingClientRect().left;
      return [before, after, Math.abs(files - bar) <= 1];)"),
            R"(["180px","190px",true])");
}

// Every status cell says what its glyph means; a folder shows the state of
// what it holds (in step, syncing, blocked as the engine reports files),
// and a file on its way shows the size known from its version record or
// the disk while its entry still says 0, with the part done.
TEST_F(MainViews, StatusCellsTellTheirMeaningFoldersTheirContentsAndTransfersTheirSize) {
  auto file = [](int id, const std::string &path, int status, long size) {
    return R"({"FileId":)" + std::to_string(id) + R"(,"FileName":)" + Q(path.substr(path.rfind('/') + 1)) +
           R"(,"BoxUid":"u1","BoxPath":)" + Q(path) + R"(,"FilePart":)" + Q(path.substr(4)) + R"(,"Size":)" +
           std::to_string(size) + R"(,"ModDate":"","Status":)" + std::to_string(status) + "}";
  };
  auto folder = [](int id, const std::string &path, const std::string &files) {
    return R"({"FileId":)" + std::to_string(id) + R"(,"FileName":)" + Q(path.substr(path.rfind('/') + 1)) +
           R"(,"BoxUid":"u1","BoxPath":)" + Q(path) + R"(,"FilePart":)" + Q(path.size() > 4 ? path.substr(4) : "") +
           R"(,"Files":[)" +
           files + "]}";
  };
  lists_["Box"] = "[" + folder(10, "Box/inStep", "") + "," + folder(11, "Box/busy", "") + "," +
                  folder(12, "Box/stuck", "") + "," + file(13, "Box/done.txt", 0x20, 2048) + "," +
                  file(14, "Box/coming.bin", 0x100, 0) + "," + file(15, "Box/going.bin", 0x40, 0) + "]";
  recursive_["Box"] = "[" + folder(1, "Box", folder(10, "Box/inStep", file(20, "Box/inStep/a.txt", 0x20, 1) + "," +
                                                                      folder(21, "Box/inStep/deep",
                                                                             file(22, "Box/inStep/deep/b", 0x10, 1))) +
                                                 "," + folder(11, "Box/busy", file(23, "Box/busy/c.txt", 0x80, 1)) + "," +
                                                 folder(12, "Box/stuck", file(24, "Box/stuck/d.txt", 0x20, 1))) +
                      "]";
  versions_["14"] = R"([{"Id":7,"Version":1,"Size":1000,"State":32},{"Id":8,"Version":2,"Size":5000000,"State":32}])";
  files_.insert("/boxes/Box/going.bin");  // 5 bytes on the disk
  progress_["15"] = R"({"phase":"upload","done":5242879,"total":20971516})";
  EXPECT_EQ(Js(R"(m.loadFiles("Box"); return true;)"), "true");
  const std::string read = R"(
      return Array.from(document.querySelectorAll("#fileView tr[fileId]"), (r) => {
        const cell = r.cells[0], bar = r.cells[2].querySelector("progress");
        return [Array.from(cell.classList).filter((k) => k !== "fstat").join(" "), cell.dataset.tip ?? "",
                r.cells[2].textContent, bar ? (bar.hasAttribute("value") ? bar.value + "/" + bar.max : "running") : ""];
      });)";
  const std::string expected =
      R"([["fstat_folderCurrent","In step: everything in this folder is up to date","",""],)"
      R"(["fstat_folderSyncing","Syncing: files in this folder are on their way","",""],)"
      R"(["fstat_folderCurrent","In step: everything in this folder is up to date","",""],)"
      R"(["fstat_current","In step: this is the current version","2.0 KB",""],)"
      R"(["fstat_subscribed","Waiting to be transferred","4.8 MB",""],)"
      R"(["fstat_uploading","Uploading","25%","5242879/20971516"]])";
  EXPECT_EQ(JsUntil(read, expected), expected);

  // A file the engine cannot place is blocked, and so is its folder, until
  // it is placed.
  const std::string stuck = R"(m.setBlocked("/boxes/Box/stuck/d.txt", true); await m.refreshRowStates();
      const cell = document.querySelector('#fileView tr[fileId="12"]').cells[0];
      return [cell.className, cell.dataset.tip];)";
  EXPECT_EQ(Js(stuck), R"(["fstat fstat_folderBlocked","Blocked: a file in this folder cannot be put in its place"])");
  EXPECT_EQ(Js(R"(m.setBlocked("/boxes/Box/stuck/d.txt", false); await m.refreshRowStates();
      return document.querySelector('#fileView tr[fileId="12"]').cells[0].className;)"),
            R"("fstat fstat_folderCurrent")");
  lists_["Box/stuck"] = "[" + file(24, "Box/stuck/d.txt", 0x20, 1) + "]";
  EXPECT_EQ(Js(R"(m.setBlocked("/boxes/Box/stuck/d.txt", true); m.loadFiles("Box/stuck"); return true;)"), "true");
  EXPECT_EQ(JsUntil(R"(const cell = document.querySelector('#fileView tr[fileId="24"]')?.cells[0];
      return cell ? [cell.className, cell.dataset.tip] : null;)",
                    R"(["fstat fstat_blocked","Blocked: the file cannot be put in its place here"])"),
            R"(["fstat fstat_blocked","Blocked: the file cannot be put in its place here"])");

  // A syncing folder is looked at again until it is in step, though no row
  // of the list itself moves and nothing else reloads it.
  lists_["Box"] = "[" + folder(11, "Box/busy", "") + "]";
  recursive_["Box"] = "[" + folder(1, "Box", folder(11, "Box/busy", file(23, "Box/busy/c.txt", 0x80, 1))) + "]";
  EXPECT_EQ(Js(R"(m.loadFiles("Box"); return true;)"), "true");
  const std::string busy = R"(return document.querySelector('#fileView tr[fileId="11"]')?.cells[0].className ?? null;)";
  EXPECT_EQ(JsUntil(busy, R"("fstat fstat_folderSyncing")"), R"("fstat fstat_folderSyncing")");
  recursive_["Box"] = "[" + folder(1, "Box", folder(11, "Box/busy", file(23, "Box/busy/c.txt", 0x20, 1))) + "]";
  EXPECT_EQ(JsUntil(busy, R"("fstat fstat_folderCurrent")"), R"("fstat fstat_folderCurrent")");
}

// A file on its way tells where it stands: an own new file whose first
// version is being made (posted, not yet confirmed, no version) and a file
// whose chunks are being made are prepared, with the size and date of the
// file on the disk and a running bar; a transfer with a part known shows
// the share done beside its bar and the bytes in the tooltip; a waiting
// file has no bar (no 0 of 13 that reads as a stalled transfer); a file
// just posted and not yet confirmed is in step. The bar never makes the
// row taller than a row without one.
TEST_F(MainViews, FilesOnTheirWayTellWhereTheyStandWithoutGrowingTheirRow) {
  auto file = [](int id, const std::string &name, int status, long size, int versionId, const char *date) {
    return R"({"FileId":)" + std::to_string(id) + R"(,"FileName":)" + Q(name) + R"(,"BoxUid":"u1","BoxPath":)" +
           Q("Box/" + name) + R"(,"FilePart":)" + Q(name) + R"(,"Size":)" + std::to_string(size) +
           R"(,"VersionId":)" + std::to_string(versionId) + R"(,"ModDate":)" + Q(date) + R"(,"Status":)" +
           std::to_string(status) + "}";
  };
  const long chunk = 5242879;
  lists_["Box"] = "[" + file(1, "new.bin", 0x500, 0, 0, "") + "," +
                  file(2, "cut.bin", 0x40, 4 * chunk, 7, "2026-12-01 10:00:00") + "," +
                  file(3, "up.bin", 0x440, 4 * chunk, 8, "2026-12-01 10:00:00") + "," +
                  file(4, "down.bin", 0x80, 65000000, 9, "2026-12-01 10:00:00") + "," +
                  file(5, "waits.bin", 0x100, 65000000, 10, "2026-12-01 10:00:00") + "," +
                  file(6, "posted.bin", 0x420, 2048, 11, "2026-12-01 10:00:00") + "," +
                  file(7, "plain.bin", 0x20, 2048, 12, "2026-12-01 10:00:00") + "]";
  files_.insert("/boxes/Box/new.bin");  // 5 bytes on the disk
  mtime_ = 1767225600;                   // 2026-01-01 00:00:00 UTC
  progress_["1"] = R"({"phase":"prepare","done":0,"total":5})";
  progress_["2"] = R"({"phase":"prepare","done":10485758,"total":20971516})";
  progress_["3"] = R"({"phase":"upload","done":10485758,"total":20971516})";
  progress_["4"] = R"({"phase":"download","done":15728637,"total":65000000})";
  EXPECT_EQ(Js(R"(m.loadFiles("Box"); return true;)"), "true");
  const std::string read = R"(
      return Array.from(document.querySelectorAll("#fileView tr[fileId]"), (r) => {
        const bar = r.cells[2].querySelector("progress");
        return [Array.from(r.cells[0].classList).filter((k) => k !== "fstat").join(" "),
                r.cells[2].textContent, r.cells[2].querySelector(".xfer")?.dataset.tip ?? "",
                bar ? (bar.hasAttribute("value") ? bar.value + "/" + bar.max : "running") : "",
                r.cells[3].textContent, r.getAttribute("localOn")];
      });)";
  const std::string preparing = "Preparing the upload: the file is copied and encrypted";
  const std::string expected =
      R"([["fstat_preparing","5 B",)" + Q(preparing) + R"(,"running",)" + Q(Js(R"(
          const d = new Date(1767225600 * 1000), two = (n) => String(n).padStart(2, "0");
          return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
                 two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());)").substr(1, 19)) +
      R"(,"false"],)"
      R"(["fstat_preparing","20.0 MB",)" + Q(preparing) + R"(,"running","2026-12-01 10:00:00","false"],)"
      R"x(["fstat_uploading","50%","10.0 MB of 20.0 MB (50%)","10485758/20971516","2026-12-01 10:00:00","false"],)x"
      R"x(["fstat_downloading","24%","15.0 MB of 62.0 MB (24%)","15728637/65000000","2026-12-01 10:00:00","false"],)x"
      R"(["fstat_subscribed","62.0 MB","Waiting to be transferred","","2026-12-01 10:00:00","false"],)"
      R"(["fstat_current","2.0 KB","","","2026-12-01 10:00:00","true"],)"
      R"(["fstat_current","2.0 KB","","","2026-12-01 10:00:00","true"]])";
  EXPECT_EQ(JsUntil(read, expected), expected);
  // The bars lie inside their cells and make no row taller: each row is as
  // tall with its bar as without.
  EXPECT_EQ(Js(R"(const rows = Array.from(document.querySelectorAll("#fileView tr[fileId]"));
      const inside = rows.map((r) => {
        const bar = r.cells[2].querySelector("progress")?.getBoundingClientRect();
        const cell = r.cells[2].getBoundingClientRect();
        return !bar || (bar.height > 0 && bar.top >= cell.top && bar.bottom <= cell.bottom);
      });
      const heights = () => rows.map((r) => r.getBoundingClientRect().height);
      const withBars = heights();
      for (const bar of document.querySelectorAll("#fileView progress")) bar.style.display = "none";
      const without = heights();
      return [inside, withBars.map((h, i) => h - without[i])];)"),
            "[[true,true,true,true,true,true,true],[0,0,0,0,0,0,0]]");

  // Each language writes the sizes and percentages with its own decimal
  // separator and percent sign: the uploading row, its tooltip and a size.
  const struct {
    const char *lang;
    std::string shown;
  } languages[] = {
      {"de", "[\"50\u00a0%\",\"10,0 MB von 20,0 MB (50\u00a0%)\",\"62,0 MB\"]"},
      {"fr", "[\"50\u00a0%\",\"10,0 MB sur 20,0 MB (50\u00a0%)\",\"62,0 MB\"]"},
      {"cn", "[\"50%\",\"10.0 MB / 20.0 MB（50%）\",\"62.0 MB\"]"},
      {"en", "[\"50%\",\"10.0 MB of 20.0 MB (50%)\",\"62.0 MB\"]"},
  };
  for (const auto &l : languages) {
    Js(std::string(R"(const { Lang } = await import("app://tp/lang.js");
        await Lang.setLanguage(")") + l.lang + R"(");
        c.ctx.oldData = [];
        m.loadFiles("Box");
        return true;)");
    EXPECT_EQ(JsUntil(R"(const up = document.querySelector('#fileView tr[fileId="3"]');
        const waits = document.querySelector('#fileView tr[fileId="5"]');
        return [up.querySelector(".xfer")?.textContent, up.querySelector(".xfer")?.dataset.tip, waits?.cells[2].textContent];)",
                      l.shown),
              l.shown)
        << l.lang;
  }
}

// The part done of a transfer never goes back: a lower count of the same
// transfer, or an answer without figures (the transfer just ended and its
// folder went, or has not begun), keeps the part shown; a new phase starts
// afresh, and once the file is in step the bar goes.
TEST_F(MainViews, TheProgressOfATransferNeverGoesBack) {
  const std::string up = R"({"FileId":3,"FileName":"up.bin","BoxUid":"u1","BoxPath":"Box/up.bin","FilePart":"up.bin",)"
                         R"("Size":20971516,"VersionId":8,"ModDate":"d","Status":)";
  lists_["Box"] = "[" + up + "64}]";
  const std::string bar = R"(await m.refreshRowStates();
      const b = document.querySelector('#fileView tr[fileId="3"]')?.cells[2].querySelector("progress");
      return b ? (b.hasAttribute("value") ? b.value + "/" + b.max : "running") : "";)";
  progress_["3"] = R"({"phase":"prepare","done":5242879,"total":20971516})";
  EXPECT_EQ(Js(R"(m.loadFiles("Box"); return true;)"), "true");
  EXPECT_EQ(JsUntil(R"(return document.querySelectorAll("#fileView tr[fileId]").length;)", "1"), "1");
  EXPECT_EQ(Js(bar), R"("running")");
  const struct {
    const char *answer, *shown;
  } steps[] = {
      {R"({"phase":"upload","done":5242879,"total":20971516})", R"("5242879/20971516")"},
      {R"({"phase":"upload","done":15728637,"total":20971516})", R"("15728637/20971516")"},
      {R"({"phase":"upload","done":0,"total":20971516})", R"("15728637/20971516")"},  // a count that starts again
      {R"({"phase":"","done":0,"total":0})", R"("15728637/20971516")"},        // the folder went
      {R"({"phase":"upload","done":20971516,"total":20971516})", R"("20971516/20971516")"},
  };
  for (const auto &step : steps) {
    progress_["3"] = step.answer;
    EXPECT_EQ(Js(bar), step.shown) << step.answer;
  }
  lists_["Box"] = "[" + up + "32}]";
  EXPECT_EQ(Js(R"(m.loadFiles("Box"); return true;)"), "true");
  EXPECT_EQ(JsUntil(bar, R"("")"), R"("")");
}

// The share of a transfer is that of the bytes the engine's folders hold,
// which the native counts by the engine's chunk rule: a content of 40 MiB
// has nine chunks, the last of 8 bytes, so seven chunks done are 87 % of
// its bytes (not 7 of 9), one chunk 12 %; the tooltip names those bytes.
// A file coming in is on its way with its newest version: the page asks
// with that version's size, not with that of the version the file had
// here; the bar shows the same share.
TEST_F(MainViews, TheShareDoneIsThatOfTheBytesShown) {
  const long content = 40L * 1024 * 1024;
  auto file = [](int id, const std::string &name, int status, long size) {
    return R"({"FileId":)" + std::to_string(id) + R"(,"FileName":)" + Q(name) + R"(,"BoxUid":"u1","BoxPath":)" +
           Q("Box/" + name) + R"(,"FilePart":)" + Q(name) + R"(,"Size":)" + std::to_string(size) +
           R"(,"VersionId":3,"ModDate":"2026-12-01 10:00:00","Status":)" + std::to_string(status) + "}";
  };
  lists_["Box"] = "[" + file(1, "up.bin", 0x40, content) + "," + file(2, "changed.bin", 0x80, 2048) + "]";
  versions_["2"] = R"([{"Id":4,"Version":2,"Size":)" + std::to_string(content) +
                   R"(,"State":1},{"Id":3,"Version":1,"Size":2048,"State":2}])";
  const std::string read = R"(await m.refreshRowStates();
      return Array.from(document.querySelectorAll("#fileView tr[fileId]"), (r) => {
        const bar = r.cells[2].querySelector("progress");
        return [r.cells[2].textContent, r.cells[2].querySelector(".xfer")?.dataset.tip ?? "",
                bar ? Math.floor(100 * bar.value / bar.max) : -1];
      });)";
  progress_["1"] = R"({"phase":"upload","done":36700153,"total":41943040})";
  progress_["2"] = R"({"phase":"download","done":5242879,"total":41943040})";
  EXPECT_EQ(Js(R"(m.loadFiles("Box"); return true;)"), "true");
  const std::string expected =
      R"x([["87%","35.0 MB of 40.0 MB (87%)",87],["12%","5.0 MB of 40.0 MB (12%)",12]])x";
  EXPECT_EQ(JsUntil(read, expected), expected);
  const auto asked = Calls("transferProgress");
  EXPECT_NE(std::find(asked.begin(), asked.end(), "[2," + std::to_string(content) + ",true]"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "[1," + std::to_string(content) + ",false]"), asked.end());
  Js(R"(const { Lang } = await import("app://tp/lang.js"); await Lang.setLanguage("de"); return true;)");
  const std::string german =
      "[[\"87\u00a0%\",\"35,0 MB von 40,0 MB (87\u00a0%)\",87],[\"12\u00a0%\",\"5,0 MB von 40,0 MB (12\u00a0%)\",12]]";
  EXPECT_EQ(JsUntil(read, german), german);
  Js(R"(const { Lang } = await import("app://tp/lang.js"); await Lang.setLanguage("en"); return true;)");
}

// The percentage is the one a reader works out from the bytes beside it:
// a quarter, half and three quarters of 40 MiB read 25, 50 and 75 % (the
// chunks are one byte short of 5 MiB each, so the bytes done lie a few
// bytes below those marks); to the nearest whole, but 100 % only once
// everything is done. The bar shows the same bytes.
TEST_F(MainViews, ThePercentageAgreesWithTheBytesBesideIt) {
  lists_["Box"] = R"([{"FileId":4,"FileName":"down.bin","BoxUid":"u1","BoxPath":"Box/down.bin","FilePart":"down.bin",)"
                  R"("Size":41943040,"VersionId":9,"ModDate":"2026-12-01 10:00:00","Status":128}])";
  versions_["4"] = R"([{"Id":9,"Version":1,"Size":41943040,"State":1}])";
  const std::string read = R"(await m.refreshRowStates();
      const cell = document.querySelector('#fileView tr[fileId="4"]')?.cells[2];
      const bar = cell?.querySelector("progress");
      return cell ? [cell.textContent, cell.querySelector(".xfer")?.dataset.tip ?? "",
                     bar ? bar.value + "/" + bar.max : ""] : null;)";
  progress_["4"] = R"({"phase":"download","done":0,"total":41943040})";
  EXPECT_EQ(Js(R"(m.loadFiles("Box"); return true;)"), "true");
  const struct {
    const char *answer, *shown;
  } steps[] = {
      {R"({"phase":"download","done":10485758,"total":41943040})", R"x(["25%","10.0 MB of 40.0 MB (25%)","10485758/41943040"])x"},
      {R"({"phase":"download","done":20971516,"total":41943040})", R"x(["50%","20.0 MB of 40.0 MB (50%)","20971516/41943040"])x"},
      {R"({"phase":"download","done":31457274,"total":41943040})", R"x(["75%","30.0 MB of 40.0 MB (75%)","31457274/41943040"])x"},
      // Eight bytes short of the end.
      {R"({"phase":"download","done":41943032,"total":41943040})", R"x(["99%","40.0 MB of 40.0 MB (99%)","41943032/41943040"])x"},
      {R"({"phase":"download","done":41943040,"total":41943040})", R"x(["100%","40.0 MB of 40.0 MB (100%)","41943040/41943040"])x"},
  };
  for (const auto &step : steps) {
    progress_["4"] = step.answer;
    EXPECT_EQ(JsUntil(read, step.shown), step.shown) << step.answer;
  }
}

// The activity indicator says "Idle" only once nothing runs and nothing
// waits: while the engine transfers it says "Syncing", while files wait for
// a transfer though none runs "Waiting" (and how many in its tooltip), and
// it looks again until they are done.
TEST_F(MainViews, TheActivityIndicatorIsIdleOnlyWhenNothingWaits) {
  const std::string read = R"(const el = document.getElementById("activityInfo");
      return [el.querySelector("label").textContent, el.className, el.title];)";
  moving_ = R"([{"FileId":1,"FileName":"Box","Files":[{"FileId":2,"BoxPath":"Box/a","Status":256,"Size":5},)"
            R"({"FileId":3,"BoxPath":"Box/b","Status":256,"Size":5}]}])";
  EXPECT_EQ(Js("c.ctx.syncing = true; m.updateActivity(); " + read), R"(["Syncing","syncing",""])");
  EXPECT_EQ(Js("c.ctx.syncing = false; m.updateActivity(); " + read),
            R"(["Waiting","waiting","2 files wait for their transfer"])");
  moving_ = "[]";
  EXPECT_EQ(JsUntil(read, R"(["Idle","",""])"), R"(["Idle","",""])");
}

// A download that waits shows its size as a waiting upload does, from the
// first pass that can know it: the version record of a file of another
// member, which gives the size of what comes in, may come after the file
// (the pull reads it later); the pass that its event starts shows the
// size, without waiting a second more.
TEST_F(MainViews, AWaitingDownloadShowsItsSizeOnceItsVersionRecordIsThere) {
  AwaitDownload(5, "new.bin");
  const std::string read = R"(const r = document.querySelector('#fileView tr[fileId="5"]');
      return r ? [r.cells[0].className, r.cells[2].textContent, r.cells[3].textContent] : null;)";
  EXPECT_EQ(Js(R"(m.loadFiles("Box"); return true;)"), "true");
  EXPECT_TRUE(RunUntil([&] { return Calls("getVersions").size() >= 1; }));
  const std::string empty = R"(["fstat fstat_subscribed","",""])";
  EXPECT_EQ(JsUntil("await m.refreshRowStates(); await m.refreshRowStates(); " + read, empty), empty);

  // The pull has read the record; its event starts a pass: every pass that
  // begins from now on knows the size and date.
  versions_["5"] = kIncomingRecord;
  const std::string waits = R"(["fstat fstat_subscribed","62.0 MB","2026-12-02 11:00:00"])";
  EXPECT_EQ(Js("await m.refreshRowStates(); await m.refreshRowStates(); " + read), waits);
}

// A download that waits looks for its size sooner than the passes that
// follow a transfer's progress: the version record of another member's
// file comes after the file (its content is posted after its record), and
// the row shows the size from the next pass after it, with no event to
// start one. Once the size is known the passes keep the progress's pace.
TEST_F(MainViews, AWaitingDownloadLooksForItsSizeUntilItIsKnown) {
  AwaitDownload(6, "soon.bin");
  // The pauses the row passes ask for before the next one.
  EXPECT_EQ(Js(R"(window.passPauses = [];
      window.plainSetTimeout = window.setTimeout;
      window.setTimeout = (f, ms, ...rest) => {
        if (f === m.refreshRowStates) passPauses.push(ms);
        return plainSetTimeout(f, ms, ...rest);
      };
      m.loadFiles("Box");
      return true;)"),
            "true");
  const std::string sooner = "return passPauses.length > 1 && passPauses.slice(1).every((ms) => ms < 1000);";
  EXPECT_EQ(JsUntil(sooner, "true"), "true") << Js("return passPauses;");
  versions_["6"] = kIncomingRecord;
  const std::string read = R"(const r = document.querySelector('#fileView tr[fileId="6"]');
      return r ? [r.cells[2].textContent, r.cells[3].textContent] : null;)";
  const std::string shown = R"(["62.0 MB","2026-12-02 11:00:00"])";
  EXPECT_EQ(JsUntil(read, shown), shown);
  EXPECT_EQ(JsUntil("return passPauses.at(-1);", "1000"), "1000");
  moving_ = "[]";
  Js("window.setTimeout = plainSetTimeout; return 0;");
}

// The activity indicator and the rows tell the same from one listing of
// the files on their way: a waiting row shows the size and date the
// listing has at once; a row being downloaded goes with "Syncing"; when
// the listing no longer has a file whose folder's list still says it
// waits (that list comes again at most every 3 s), the row keeps what it
// showed and the indicator keeps counting it, never "Idle", until the
// folder's list comes anew, which the page asks for.
TEST_F(MainViews, TheIndicatorAndTheRowsTellTheSameState) {
  auto entry = [](int status, long size, const char *date) {
    return R"({"FileId":5,"FileName":"big.bin","BoxUid":"u1","BoxPath":"Box/big.bin","FilePart":"big.bin","Size":)" +
           std::to_string(size) + R"(,"VersionId":0,"ModDate":)" + Q(date) + R"(,"Status":)" + std::to_string(status) +
           "}";
  };
  const std::string read = R"(const r = document.querySelector('#fileView tr[fileId="5"]');
      return [r.cells[0].className, r.cells[2].textContent, r.cells[3].textContent,
              document.querySelector("#activityInfo label").textContent];)";
  lists_["Box"] = "[" + entry(0x100, 0, "") + "]";
  moving_ = R"([{"FileId":1,"FileName":"Box","Files":[)" + entry(0x100, 65000000, "2026-12-02 11:00:00") + "]}]";
  EXPECT_EQ(Js(R"(m.loadFiles("Box"); return true;)"), "true");
  const std::string waits = R"(["fstat fstat_subscribed","62.0 MB","2026-12-02 11:00:00","Waiting"])";
  EXPECT_EQ(JsUntil(read, waits), waits);

  moving_ = R"([{"FileId":1,"FileName":"Box","Files":[)" + entry(0x80, 65000000, "2026-12-02 11:00:00") + "]}]";
  EXPECT_EQ(Js("m.updateActivity(); " + read),
            R"(["fstat fstat_downloading","62.0 MB","2026-12-02 11:00:00","Syncing"])");

  // The download is done: the listing no longer has it, the folder's list
  // is not yet read again.
  moving_ = "[]";
  const size_t asked = Calls("getFiles").size();
  EXPECT_EQ(Js("m.updateActivity(); " + read),
            R"(["fstat fstat_downloading","62.0 MB","2026-12-02 11:00:00","Syncing"])");
  EXPECT_GT(Calls("getFiles").size(), asked);
  lists_["Box"] = "[" + entry(0x20, 65000000, "2026-12-02 11:00:00") + "]";
  const std::string done = R"(["fstat fstat_current","62.0 MB","2026-12-02 11:00:00","Idle"])";
  EXPECT_EQ(JsUntil(read, done), done);
}

// A transfer's tooltip follows its cell: the share shown while the pointer
// rests on it, also after the row was shown anew.
TEST_F(MainViews, ATransferTooltipFollowsItsCell) {
  const long chunk = 5242879;
  lists_["Box"] = R"([{"FileId":3,"FileName":"up.bin","BoxUid":"u1","BoxPath":"Box/up.bin","FilePart":"up.bin","Size":)" +
                  std::to_string(10 * chunk) + R"(,"VersionId":8,"ModDate":"2026-12-01 10:00:00","Status":64}])";
  progress_["3"] = R"({"phase":"upload","done":41943032,"total":52428790})";
  EXPECT_EQ(Js(R"(m.loadFiles("Box"); return true;)"), "true");
  const std::string cell = R"(document.querySelector('#fileView tr[fileId="3"]')?.cells[2])";
  EXPECT_EQ(JsUntil("return " + cell + "?.textContent ?? null;", Q("80%")), Q("80%"));
  // The pointer rests on the share.
  EXPECT_EQ(Js("const span = " + cell + R"(.querySelector(".xfer"), box = span.getBoundingClientRect();
      span.dispatchEvent(new MouseEvent("mousemove", { bubbles: true, clientX: box.left + 2, clientY: box.top + 2 }));
      return true;)"),
            "true");
  const std::string at80 = Q("40.0 MB of 50.0 MB (80%)");
  EXPECT_EQ(JsUntil("return m.shownTip();", at80), at80);
  progress_["3"] = R"({"phase":"upload","done":47185911,"total":52428790})";
  EXPECT_EQ(Js("await m.refreshRowStates(); return " + cell + ".textContent;"), Q("90%"));
  const std::string at90 = Q("45.0 MB of 50.0 MB (90%)");
  EXPECT_EQ(JsUntil("return m.shownTip();", at90), at90);
}

// The headings of both tables are never cut, in any language: the columns
// with a width of their own take the room their heading's text needs
// beside its padding and the column's resize handle (16 pixels).
TEST_F(MainViews, TableHeadingsFitInEveryLanguage) {
  EXPECT_EQ(Js(R"(const { Lang } = await import("app://tp/lang.js");
      const cut = [];
      const range = document.createRange();
      for (const lang of ["en", "de", "fr", "cn"]) {
        await Lang.setLanguage(lang);
        await new Promise((r) => setTimeout(r, 0));
        for (const th of document.querySelectorAll("#fileView th, #versionView th")) {
          range.selectNodeContents(th);
          const s = getComputedStyle(th);
          const room = th.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - 16;
          if (range.getBoundingClientRect().width > room + 0.5) cut.push(lang + ":" + th.textContent);
        }
      }
      return cut;)"),
            "[]");
}

TEST_F(MainViews, TheActivityLabelKeepsItsWordsWholeInTheSideBar) {
  EXPECT_EQ(Js(R"(const { Lang } = await import("app://tp/lang.js");
      const broken = [];
      const label = document.querySelector("#activityInfo label");
      const bar = document.getElementById("vToolbar").getBoundingClientRect();
      const range = document.createRange();
      for (const lang of ["en", "de", "fr", "cn"]) {
        await Lang.setLanguage(lang);
        for (const syncing of [true, false]) {
          m.showActivity(syncing);
          await new Promise((r) => setTimeout(r, 0));
          const text = label.firstChild;
          // Each word of a spaced language on one line, inside the bar.
          let at = 0;
          for (const word of text.textContent.split(" ")) {
            range.setStart(text, at);
            range.setEnd(text, at + word.length);
            at += word.length + 1;
            const lines = [...range.getClientRects()].filter((r) => r.width > 0);
            const box = range.getBoundingClientRect();
            if (lines.length !== 1 || box.left < bar.left || box.right > bar.right)
              broken.push(lang + ":" + text.textContent);
          }
        }
      }
      return broken;)"),
            "[]");
}

// A provider logo that cannot be shown gives way to the provider's name
// (as text); the inspector has no button of its own (-i turns on the
// page's Inspect Element).
TEST_F(MainViews, ABrokenProviderLogoShowsTheProvidersName) {
  EXPECT_EQ(Js(R"(const logo = document.getElementById("providerLogo");
      logo.src = "data:image/png;base64,bm90IGEgcGljdHVyZQ==";
      await new Promise((r) => logo.addEventListener("error", r, { once: true }));
      m.setProviderTitle("Provider <b>X</b>");
      const name = document.getElementById("providerName");
      return [logo.hidden, name.hidden, name.textContent, name.children.length, document.getElementById("inspector")];)"),
            R"([true,false,"Provider <b>X</b>",0,null])");
  EXPECT_EQ(Js(R"(const logo = document.getElementById("providerLogo");
      logo.src = "app://tp/koravel_logo_256.svg";
      await new Promise((r) => logo.addEventListener("load", r, { once: true }));
      return [logo.hidden, document.getElementById("providerName").hidden];)"),
            "[false,true]");
}

}  // namespace
