/*
 * The activity history (app://html/activities.html) and the share window
 * (app://html/shareNew.html) in real windows under Xvfb, opened through
 * the common page base from a page of their own box, as the main window
 * opens them. The opener's
 * natives are this fixture's: box infos and members from fixed JSON, the
 * activity queries recorded and answered with lists the test chooses,
 * the clipboard recorded, and shareUpload recorded with its two callbacks
 * kept, so each test drives the upload's progress and outcome itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "page_support.h"
#include "ui_engine.h"
#include "utils.h"

namespace {

using pagetest::Args;
using pagetest::AsText;
using pagetest::J;
using pagetest::Ok;
using pagetest::Q;
using pagetest::RunUntil;
using pagetest::Wait;

// If a page inserted this text as HTML, it would create an img element whose failed load sets
// window.pwned. The tests use it as box name, path, actor and detail, then count img elements and
// read window.pwned, expecting none and null.
constexpr const char *kHostile = "<img src=x onerror=window.pwned=1>";

// One activity record as the engine writes it.
std::string Activity(int type, int subjectType, const std::string &subjectLong, const std::string &actor = "ann@x.test",
                     const std::string &detail = "", const std::string &box = "Alpha") {
  const std::string subject = subjectLong.substr(subjectLong.rfind('/') + 1);
  // MicroTime is the same in each record. The export test builds its expected date from the same
  // instant in milliseconds, 1765000000000, so the two numbers must be changed together.
  return R"({"ActivityType":)" + std::to_string(type) + R"(,"MicroTime":1765000000000000,"Actor":)" + Q(actor) +
         R"(,"BoxName":)" + Q(box) + R"(,"Detail":)" + Q(detail) + R"(,"Detail2":"","Subject":)" + Q(subject) +
         R"(,"SubjectLong":)" + Q(subjectLong) + R"(,"SubjectType":)" + std::to_string(subjectType) +
         R"(,"Uid":"u1"})";
}

// n plain activities.
std::string Many(int n) {
  // The names run from f0 to f(n-1), so no two records share a path. The comma goes before each
  // record but the first, which makes n = 0 a valid empty list.
  std::string list = "[";
  for (int i = 0; i < n; ++i) list.append(i ? "," : "").append(Activity(0x4000000, 0x2000, std::string("Alpha/f").append(std::to_string(i))));
  return list + "]";
}

// The natives capture this and write what the pages send into the members below; the tests set
// activities_ beforehand and read the recordings afterwards. GoogleTest builds a new fixture for
// each test, so no recording carries over from one test to the next.
class HistoryAndShare : public ::testing::Test {
 protected:
  // The natives and the dialog collector are in place before the opener's page loads, so no call
  // and no window can be missed. A failed ASSERT here makes GoogleTest skip the test body but
  // still run TearDown.
  void SetUp() override {
    window_ = pagetest::NewWindow();
    DefineHost();
    pagetest::CollectDialogs(dialogs_);
    // An opener of the pages' own box, as the main window is.
    ui::Result r = pagetest::OpenPage(window_, "app://html/opener-of-tests.html",
                                      R"(<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Opener</title></head>)"
                                      R"(<body></body></html>)");
    ASSERT_TRUE(r.ok) << r.error;
  }
  // The windows are closed here, while the members that the natives reach through this still
  // exist.
  void TearDown() override { pagetest::CloseAll(true); }

  void DefineHost() {
    host_.Define(window_);
    // The boxes come in no order, so the sorted option list that the filter test expects can only
    // be the page's own work. The name made of markup starts with "<" and therefore sorts before
    // Alpha.
    window_->DefineNative("getBoxInfos", [](const std::string &) {
      return ui::Result::Ok(Ok(R"([{"Name":"gamma","Uid":"g1"},{"Name":"Alpha","Uid":"a1"},{"Name":)" +
                               Q(kHostile) + R"(,"Uid":"h1"},{"Name":"beta","Uid":"b1"}])"));
    });
    window_->DefineNative("getUsers", [](const std::string &) {
      return ui::Result::Ok(Ok(R"([{"Email":"zed@x.test","BoxUid":"a1"},{"Email":"Ann@x.test","BoxUid":"a1"},
                                   {"Email":"zed@x.test","BoxUid":"b1"},{"Email":"bob@x.test","BoxUid":"g1"}])"));
    });
    // Every query is recorded; the answer (activities_) goes to the page
    // that asked.
    window_->DefineNative("getActivities", [this](const std::string &json) {
      // The page sends two arguments, its callback and the query; anything else fails the call.
      // The query is stored as JSON text, and the answer goes out before the native returns, so
      // activities_ must hold the wanted list before a page asks.
      auto a = Args(json);
      auto id = a.empty() ? std::nullopt : ui::CallbackId(a[0]);
      if (!id || a.size() != 2) return ui::Result::Fail("getActivities params");
      queries_.push_back(a[1]);
      ui::App::Current()->CallingWindow()->InvokeCallback(*id, "[" + activities_ + "]", true);
      return ui::Result::Ok(R"({"status":"OK"})");
    });
    window_->DefineNative("setClipboard", [this](const std::string &json) {
      auto a = Args(json);
      // A call without an argument is recorded as empty text, so clipboard_ grows by one entry per
      // call and its size counts the copies.
      clipboard_.push_back(a.empty() ? "" : AsText(a[0]));
      return ui::Result::Ok(R"({"status":"OK"})");
    });
    // The main window's share command: an owner's box and one folder.
    window_->DefineNative("getBoxInfo", [](const std::string &) {
      return ui::Result::Ok(Ok(R"({"Uid":"b1","OwnerEmail":"me@x.test","SubscriberEmail":"me@x.test",)"
                               R"("SubscriberPerms":3,"ProviderVersion":"5.1"})"));
    });
    window_->DefineNative("getFilesRecursive", [](const std::string &) {
      // The first record is the folder itself, which the hand-over test expects to be left out of
      // the shared files. The second name holds a literal "%41", a space, "#" and "?", which all
      // change meaning in a URL unless they are escaped.
      return ui::Result::Ok(Ok(R"([{"FileName":"odd","BoxPath":"Box/odd","FilePart":"odd"},)"
                               R"({"FileName":"100%41 #1?.txt","BoxPath":"Box/odd/100%41 #1?.txt","Status":32},)"
                               R"({"FileName":"plain.txt","BoxPath":"Box/odd/plain.txt","Status":32}])"));
    });
    // The six arguments are box uid, file list, name, lifetime, finish callback and progress
    // callback. The first four are kept as JSON text, which is why the tests compare with a quoted
    // "b1". Neither callback is called here; the upload stays pending until a test calls Progress
    // or Finish.
    window_->DefineNative("shareUpload", [this](const std::string &json) {
      auto a = Args(json);
      if (a.size() != 6) return ui::Result::Fail("shareUpload params");
      upload_ = {a[0], a[1], a[2], a[3]};
      finish_ = ui::CallbackId(a[4]);
      progress_ = ui::CallbackId(a[5]);
      uploader_ = ui::App::Current()->CallingWindow();
      return ui::Result::Ok(R"({"status":"OK"})");
    });
  }

  // Runs a script body in w, or in the opener when w is null. The result comes back as JSON text,
  // so a true is compared with "true" and a string keeps its quotes.
  std::string Eval(const std::string &body, const std::shared_ptr<ui::Window> &w = nullptr) {
    return pagetest::EvalOk(w ? w : window_, body);
  }

  // Opens page (with extra arguments as a script expression) from the
  // opener in language lang; the dialog once its page is ready.
  std::shared_ptr<ui::Window> Open(const std::string &page, const std::string &extra, const std::string &title,
                                   bool modal, const std::string &lang = "en") {
    // The count taken before opening tells the new window from those an earlier call left in
    // dialogs_.
    const size_t before = dialogs_.size();
    // commonReady runs once per opener page, guarded by window.started, because a test may call
    // Open several times. The wrapped window.open records web addresses in window.opened and
    // returns null, so no browser starts, and passes other addresses on. extra goes into the
    // script unquoted, so it must be a valid expression. Only the non-modal branch sets
    // window.lastOpened, which a test later asks whether the window is closed.
    Eval(R"(const c = await import("app://ts/common.js");
      if (!window.started) { window.started = true; await c.commonReady(window); }
      const { Lang } = await import("app://tp/lang.js");
      await Lang.setLanguage()" + Q(lang) + R"();
      window.opened = [];
      window.open = ((open) => (url, ...rest) => {
        if (/^https?:/.test(url)) { opened.push(url); return null; }
        return open.call(window, url, ...rest);
      })(window.open);
      const url = "app://html/)" + page + R"(.html";
      if ()" + (modal ? "true" : "false") + R"() c.openDialog(url, )" + extra + ", " + Q(title) + R"();
      else window.lastOpened = c.openWindow(url, )" + extra + ", " + Q(title) + R"();
      return true;)");
    EXPECT_TRUE(RunUntil([&] { return dialogs_.size() > before; }));
    // Null is returned only when no window was ever collected; the tests assert on it before they
    // use the result.
    if (dialogs_.empty()) return nullptr;
    auto d = dialogs_.back();
    EXPECT_TRUE(pagetest::WaitReady(d));
    return d;
  }
  std::shared_ptr<ui::Window> OpenActivities(const std::string &lang = "en") {
    return Open("activities", "null", "activityWin", true, lang);
  }
  // The files are given as URLs that are already percent-encoded, and the last part of startEntry,
  // "Quarter report", is the name the share window is expected to propose.
  std::shared_ptr<ui::Window> OpenShare(const std::string &lang = "en") {
    return Open("shareNew",
                R"({ boxUid: "b1", shareFiles: ["file:///boxes/Box/folder/a.txt", "file:///boxes/Box/folder/b%20c.txt"],
                     startEntry: "Box/folder/Quarter report" })",
                "shareWin", false, lang);
  }
  // A query's members in a fixed order (the host keeps no member order).
  std::string Members(const std::string &query) {
    // Turns the query into an array, so two queries can be compared as text whatever order their
    // members had. limit comes last, and the export test relies on that when it cuts the ending
    // off.
    return Eval("const q = JSON.parse(" + Q(query) + ");" +
                R"(return [q.uid, q.microTime, q.actor, q.subject, q.activityType, q.limit];)");
  }
  // The pages mark a running load with the class "busy" on the body. This says nothing about which
  // load has ended, so after a click a test first waits for the new query and then calls Idle.
  bool Idle(const std::shared_ptr<ui::Window> &d) {
    return RunUntil([&] { return Eval("return !document.body.classList.contains('busy');", d) == "true"; });
  }
  // The message boxes shown in a window: [[title, text], ...].
  std::string Boxes(const std::shared_ptr<ui::Window> &w) {
    // Looks for every message box element in the page, open or not, so "[]" means that the element
    // is gone and not merely closed. A box without a title yields an empty title.
    return Eval(R"(return Array.from(document.querySelectorAll("dialog.vx-msgbox")).map(
        (b) => [b.querySelector(".vx-msgbox-title")?.textContent ?? "", b.querySelector(".vx-msgbox-content").textContent]);)",
                w);
  }
  // Needs a recorded shareUpload, since it dereferences uploader_ and progress_; the tests wait
  // for finish_ first. The last argument is false here because progress can be reported
  // repeatedly, while Finish passes true for its single call.
  void Progress(const std::string &record) { uploader_->InvokeCallback(*progress_, "[" + record + "]", false); }
  void Finish(const std::string &record) { uploader_->InvokeCallback(*finish_, "[" + record + "]", true); }

  std::shared_ptr<ui::Window> window_;
  // Holds the windows in the order they opened, including error dialogs the pages open by
  // themselves, so the last entry need not be the page under test.
  std::vector<std::shared_ptr<ui::Window>> dialogs_;
  pagetest::FakeHost host_;
  // The whole answer with its status, not just the list, so a test can also put an error record
  // here.
  std::string activities_ = Ok("[]");
  std::vector<std::string> queries_;
  std::vector<std::string> clipboard_;
  std::vector<std::string> upload_;
  // Empty until the share page starts an upload, which makes finish_ the sign the tests wait for,
  // and its absence the proof that no upload began.
  std::optional<int64_t> finish_, progress_;
  std::shared_ptr<ui::Window> uploader_;
};

// ---------------------------------------------------------------------------
// Activity history

TEST_F(HistoryAndShare, FiltersFillFromTheEngineAndShapeTheQuery) {
  auto d = OpenActivities();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(Idle(d));
  // Opening the window must load the list once, not once for each filter that gets filled.
  ASSERT_EQ(queries_.size(), 1u);
  // Today's local midnight, everything else open.
  const std::string today = Eval(R"(const t = new Date(); t.setHours(0, 0, 0, 0); return Math.floor(t.getTime() / 1000) * 1000000;)", d);
  EXPECT_EQ(Members(queries_[0]), R"(["",)" + today + R"(,"","",0,1000])");
  // Boxes and members in case-insensitive order, one entry per address,
  // names as text.
  EXPECT_EQ(Eval(R"(const opts = (id) => Array.from(document.getElementById(id).options).map((o) => [o.value, o.textContent]);
    return [opts("selBox"), opts("selUser"), opts("selType").map((o) => o[0]), opts("selDate").length,
            document.querySelectorAll("option img").length];)", d),
            R"([[["*","All koravels"],["h1",)" + J(kHostile) +
                R"(],["a1","Alpha"],["b1","beta"],["g1","gamma"]],[["*","All users"],["Ann@x.test","Ann@x.test"],["bob@x.test","bob@x.test"],)"
                R"(["zed@x.test","zed@x.test"]],["0","218103823","33557872"],6,0])");

  // Each filter, the refresh button and Enter in the search field load the
  // list again with the filters as they are then.
  struct Step {
    // action is a script run in the page; query is what it must send, with a bare T where today's
    // midnight belongs.
    const char *action;
    const char *query;
  };
  // The steps build on each other, as no filter is reset in between: the user step still expects
  // box b1, time 0 and the type from the steps before it. The last step sets two lists without a
  // change event, so only the refresh button can cause its query. There "*" must become an empty
  // uid and actor.
  const Step steps[] = {
      {R"($("selBox").value = "b1"; $("selBox").dispatchEvent(new Event("change"));)",
       R"({"uid":"b1","microTime":T,"actor":"","subject":"","activityType":0,"limit":1000})"},
      {R"($("selDate").selectedIndex = 5; $("selDate").dispatchEvent(new Event("change"));)",
       R"({"uid":"b1","microTime":0,"actor":"","subject":"","activityType":0,"limit":1000})"},
      {R"($("selType").selectedIndex = 2; $("selType").dispatchEvent(new Event("change"));)",
       R"({"uid":"b1","microTime":0,"actor":"","subject":"","activityType":33557872,"limit":1000})"},
      {R"($("selUser").value = "bob@x.test"; $("selUser").dispatchEvent(new Event("change"));)",
       R"({"uid":"b1","microTime":0,"actor":"bob@x.test","subject":"","activityType":33557872,"limit":1000})"},
      {R"($("search").value = "report, \"q\""; $("search").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "NumpadEnter" }));)",
       R"({"uid":"b1","microTime":0,"actor":"bob@x.test","subject":"report, \"q\"","activityType":33557872,"limit":1000})"},
      {R"($("selBox").value = "*"; $("selUser").value = "*"; $("btnRefresh").click();)",
       R"({"uid":"","microTime":0,"actor":"","subject":"report, \"q\"","activityType":33557872,"limit":1000})"},
  };
  for (const Step &s : steps) {
    const size_t before = queries_.size();
    Eval(pagetest::kById + s.action + " return true;", d);
    ASSERT_TRUE(RunUntil([&] { return queries_.size() == before + 1; })) << s.action;
    std::string want = s.query;
    // Only the T is replaced: the match starts at the colon, so at + 1 is the letter itself, and
    // ":T," becomes a colon, the digits and a comma. Steps without a T are left alone.
    if (auto at = want.find(":T,"); at != std::string::npos) want.replace(at + 1, 1, today);
    EXPECT_EQ(Members(queries_.back()), Members(want)) << s.action;
  }
}

TEST_F(HistoryAndShare, RowsLabelsOverflowNoteAndInfoPopupAsText) {
  // The records cover a plain new file, a deletion whose detail the row replaces with "-", a type
  // without a label, which shows as "?", and one with markup in every text.
  activities_ = Ok("[" + Activity(0x4000000, 0x2000, "Alpha/docs/new.txt") + "," +
                   Activity(0x8, 0x4000, "Alpha/old", "eve@x.test", "0a1b2c3d") + "," +
                   Activity(0x20000, 0, "Alpha/odd") + "," +
                   Activity(0x1, 0x2000, std::string("Alpha/") + kHostile, kHostile, kHostile, kHostile) + "]");
  auto d = OpenActivities();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(Idle(d));
  // The icon class joins activity type and subject type in hexadecimal: 0x8 on 0x4000 gives
  // "icon8s4000". The cell shows the short subject, while its tooltip keeps the full path.
  EXPECT_EQ(Eval(R"(const rows = Array.from(document.querySelectorAll("#list tbody tr"));
    return [document.getElementById("list").hidden, document.getElementById("overflow").hidden,
            rows.map((r) => [r.cells[0].textContent, r.cells[0].className, r.cells[2].textContent, r.cells[2].title,
                             r.dataset.d1])];)", d),
            R"([false,true,[["new file","activityIcon icon icon4000000s2000","new.txt","Alpha/docs/new.txt",""],)"
            R"(["deleted from the server","activityIcon icon icon8s4000","old","Alpha/old","-"],)"
            R"(["?","activityIcon icon icon20000s0","odd","Alpha/odd",""],)"
            R"(["file deleted","activityIcon icon icon1s2000",)" + J(kHostile) + "," + J(std::string("Alpha/") + kHostile) +
                "," + J(kHostile) + "]]]");

  // The popup of the hostile row shows every value as text, each under its
  // label; a detail the activity has not is left out with its label.
  EXPECT_EQ(Eval(R"(const row = document.querySelectorAll("#list tbody tr")[3];
    row.cells[1].dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: 40, clientY: 60 }));
    await new Promise((r) => setTimeout(r, 50));
    const popup = document.getElementById("info");
    return [popup.open, row.classList.contains("selected"), popup.querySelectorAll("img").length, window.pwned ?? null,
            ["infoWhat", "infoSubject", "infoWho", "infoD1", "infoBox"].map((id) => document.getElementById(id).textContent),
            Array.from(popup.querySelectorAll("dt"), (t) => t.hidden ? null : t.textContent)];)", d),
            R"([true,true,0,null,["file deleted",)" + J(std::string("Alpha/") + kHostile) + "," + J(kHostile) + "," +
                J(kHostile) + "," + J(kHostile) + R"(],["Activity","Date","User","Details",null,"koravel"]])");

  // 999 activities: no note; 1000: the note with the limit.
  struct Case {
    int count;
    const char *shown;
  };
  // 1000 is the limit the list query carries, so a full answer may have been cut off and gets the
  // note; 999 records prove the list complete.
  for (const Case c : {Case{999, R"([999,true,""])"}, Case{1000, R"([1000,false,"Only the first 1000 activities are shown."])"}}) {
    activities_ = Ok(Many(c.count));
    const size_t before = queries_.size();
    Eval(R"(document.getElementById("btnRefresh").click(); return true;)", d);
    // Waiting for the new query first makes sure that the Idle below speaks of this load and not
    // of the one before it.
    ASSERT_TRUE(RunUntil([&] { return queries_.size() > before; }));
    ASSERT_TRUE(Idle(d));
    EXPECT_EQ(Eval(R"(const note = document.getElementById("overflow");
      return [document.querySelectorAll("#list tbody tr").length, note.hidden, note.hidden ? "" : note.textContent];)", d),
              c.shown);
  }
}

// A long name stays inside the window, cut with an ellipsis and whole in
// its tooltip; every label starts to the right of its icon (the icon is
// drawn in the cell's left padding), and the dates read as in the main
// window.
TEST_F(HistoryAndShare, LongNamesStayInsideTheWindowAndLabelsBesideTheirIcons) {
  // 11 + 300 + 4 characters make 315, far wider than the column. The tooltip's length is compared
  // with this size, which works because the name is plain ASCII.
  const std::string longName = "Alpha/docs/" + std::string(300, 'x') + ".txt";
  activities_ = Ok("[" + Activity(0x4000000, 0x2000, longName) + "," + Activity(0x2000000, 0, "bob@x.test") + "," +
                   Activity(0x100, 0, "eve@x.test") + "]");
  auto d = OpenActivities();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(Idle(d));
  // The table may pass its frame by one pixel, to allow for rounding. The label's position is
  // measured with a range over the cell's contents, because the cell's own box also includes the
  // padding where the icon is drawn.
  EXPECT_EQ(Eval(R"(const frame = document.querySelector(".tableFrame");
    const rows = Array.from(document.querySelectorAll("#list tbody tr"));
    const info = rows[0].cells[2];
    const fits = document.getElementById("list").getBoundingClientRect().right <= frame.getBoundingClientRect().right + 1 &&
                 document.documentElement.scrollWidth <= window.innerWidth;
    const cut = info.scrollWidth > info.clientWidth && getComputedStyle(info).textOverflow === "ellipsis";
    const beside = rows.map((r) => {
      const cell = r.cells[0], icon = getComputedStyle(cell, "::before");
      const range = document.createRange();
      range.selectNodeContents(cell);
      const textLeft = range.getBoundingClientRect().left - cell.getBoundingClientRect().left;
      return textLeft >= parseFloat(icon.left) + parseFloat(icon.width);
    });
    return [fits, cut, info.title.length, beside, rows.map((r) => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(r.cells[1].textContent))];)",
                 d),
            "[true,true," + std::to_string(longName.size()) + ",[true,true,true],[true,true,true]]");
}

// Escape closes the info popup first, then the window; a message box over
// the page takes its own Escape and leaves the window open.
TEST_F(HistoryAndShare, EscapeClosesTheInfoPopupThenTheWindow) {
  activities_ = Ok("[" + Activity(0x4000000, 0x2000, "Alpha/docs/new.txt") + "]");
  auto d = OpenActivities();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(Idle(d));
  // The key goes to the focused element and bubbles up from there, so whatever holds the focus, a
  // message box for example, sees it before the page does.
  const std::string escape = R"(
    document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    return true;)";
  Eval(R"(const row = document.querySelector("#list tbody tr");
    row.cells[1].dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: 40, clientY: 60 }));
    return true;)", d);
  ASSERT_TRUE(RunUntil([&] { return Eval("return document.getElementById('info').open;", d) == "true"; }));
  Eval(escape, d);
  EXPECT_EQ(Eval("return document.getElementById('info').open;", d), "false");
  EXPECT_TRUE(d->IsOpen()) << "the first Escape closes only the popup";

  // The call to msgBox is not awaited, so the script returns while the box is still up and the
  // test can act on it.
  Eval(R"((await import("app://utils/utils.js")).msgBox("information", "x", "t"); return true;)", d);
  ASSERT_TRUE(RunUntil([&] { return Eval("return !!document.querySelector('dialog.vx-msgbox[open]');", d) == "true"; }));
  // Focusing the box's button makes the Escape start inside the box; sent from the body, it would
  // test the page's own handling instead.
  Eval(R"(document.querySelector("dialog.vx-msgbox[open] button").focus();)" + escape, d);
  EXPECT_TRUE(d->IsOpen()) << "Escape in a message box leaves the window open";
  // The box is closed by script if it is still open, and the focus returns to the body, so this
  // Escape reaches the page with nothing left over it.
  Eval(R"(document.querySelector("dialog.vx-msgbox[open]")?.close(); document.body.focus();)" + escape, d);
  EXPECT_TRUE(RunUntil([&] { return !d->IsOpen(); }));
}

TEST_F(HistoryAndShare, AFailingQueryOpensTheErrorDialogAndEndsTheBusyState) {
  activities_ = R"({"status":"ERROR","ec":5,"desc":"database is locked"})";
  auto d = OpenActivities();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(Idle(d));
  // After the failure the list is shown but has no rows, and it is this empty list that the export
  // below finds.
  EXPECT_EQ(Eval(R"(return [document.getElementById("list").hidden, document.querySelectorAll("#list tbody tr").length];)", d),
            "[false,0]");
  std::shared_ptr<ui::Window> error;
  ASSERT_TRUE(RunUntil([&] {
    // The error dialog arrives through the same collector as the page under test, so it is picked
    // out by its address and not by its position.
    for (auto &w : dialogs_) if (w->Uri().find("vxerror") != std::string::npos) error = w;
    return error != nullptr;
  }));
  // Escape closes the error dialog as its Close button does.
  ASSERT_TRUE(pagetest::WaitReady(error));
  Eval(R"(document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return true;)", error);
  EXPECT_TRUE(RunUntil([&] { return !error->IsOpen(); }));
  EXPECT_TRUE(d->IsOpen());
  // Nothing to export: no query, nothing on the clipboard.
  const size_t before = queries_.size();
  Eval(R"(document.getElementById("btnExport").click(); return true;)", d);
  EXPECT_EQ(Eval("return document.body.classList.contains('busy');", d), "false");
  EXPECT_EQ(queries_.size(), before);
  EXPECT_TRUE(clipboard_.empty());
}

TEST_F(HistoryAndShare, ExportPutsQuotedTextOnTheClipboardAndNotesTheLimit) {
  // Comma, quotes, line break and tab are the characters that could break a row of tab-separated
  // text when it is pasted.
  const std::string odd = "Alpha/a,b \"c\"\nd\te.txt";
  activities_ = Ok("[" + Activity(0x4000000, 0x2000, odd, "ann@x.test", "", "Box, \"one\"") + "," +
                   Activity(0x10, 0, "Alpha", "bob@x.test") + "]");
  auto d = OpenActivities();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(Idle(d));
  const size_t before = queries_.size();
  Eval(R"(document.getElementById("btnExport").click(); return true;)", d);
  ASSERT_TRUE(RunUntil([&] { return !clipboard_.empty(); }));
  ASSERT_GT(queries_.size(), before);
  // Export sends a query of its own with the larger limit instead of copying the rows on screen,
  // which stop at 1000.
  EXPECT_NE(queries_[before].find(R"("limit":10000)"), std::string::npos) << queries_[before];
  // Dates are written as the main window writes them: local time,
  // "YYYY-MM-DD HH:MM:SS".
  const std::string when = AsText(Eval(R"(const t = new Date(1765000000000), p = (n) => String(n).padStart(2, "0");
    return t.getFullYear() + "-" + p(t.getMonth() + 1) + "-" + p(t.getDate()) + " " + p(t.getHours()) + ":" +
           p(t.getMinutes()) + ":" + p(t.getSeconds());)", d));
  // Fields are separated by tabs, and one with special characters is wrapped in quotes with its
  // inner quotes doubled: Box, "one" becomes "Box, ""one""". Plain fields stay bare, and every
  // line, the last included, ends with a line break.
  EXPECT_EQ(clipboard_[0], "Activity\tDate\tInformation\tUser\tkoravel\n"
                           "new file\t" + when + "\t\"Alpha/a,b \"\"c\"\"\nd\te.txt\"\tann@x.test\t\"Box, \"\"one\"\"\"\n"
                           "role changed\t" + when + "\tAlpha\tbob@x.test\tAlpha\n");
  ASSERT_TRUE(RunUntil([&] { return Boxes(d) != "[]"; }));
  EXPECT_EQ(Boxes(d), R"([["Activities","The activities have been copied to the clipboard."]])");
  // The list loads again once the message is closed.
  const size_t shown = queries_.size();
  Eval(R"(document.querySelector("dialog.vx-msgbox button").click(); return true;)", d);
  ASSERT_TRUE(RunUntil([&] { return queries_.size() == shown + 1; }));
  const std::string exported = Members(queries_[before]);
  // ",10000]" is seven characters long. Cutting it off and putting ",1000]" in its place shows
  // that the export query and the reload differ in nothing but the limit.
  ASSERT_EQ(exported.substr(exported.size() - 7), ",10000]");
  EXPECT_EQ(Members(queries_.back()), exported.substr(0, exported.size() - 7) + ",1000]");

  // An export of 10000 lines says that is the limit.
  ASSERT_TRUE(Idle(d));
  activities_ = Ok(Many(10000));
  Eval(R"(document.getElementById("btnExport").click(); return true;)", d);
  // Both conditions are needed, since the copy and the message are separate steps and the checks
  // below read both.
  ASSERT_TRUE(RunUntil([&] { return clipboard_.size() == 2 && Boxes(d) != "[]"; }));
  EXPECT_EQ(Boxes(d), R"([["Activities","The activities have been copied to the clipboard.\nOnly the first 10,000 lines have been exported."]])");
  size_t lines = 0;
  for (char c : clipboard_[1]) lines += c == '\n';
  // 10000 activities and the heading line; the generated names contain no line breaks of their
  // own.
  EXPECT_EQ(lines, 10001u);
}

// ---------------------------------------------------------------------------
// Share window

TEST_F(HistoryAndShare, ShareShowsProgressThenTheLink) {
  // The stored defaults must be set before the window opens, because the first check reads them
  // from its fields. Unit "0" is days and "1" is hours, as the lifetimes sent to the upload show.
  host_.settings[{"shareWin", "defaultUnit"}] = "0";
  host_.settings[{"shareWin", "defaultLifeTime"}] = "90";
  auto d = OpenShare();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Eval(pagetest::kById + R"(
    return [$("name").value, $("fileCount").textContent, $("lifeTime").value, $("unit").value, $("tick").hidden,
            $("btnCopy").disabled, $("btnOpen").disabled, $("btnShare").disabled];)", d),
            R"(["Quarter report","You are about to share 2 files.","90","0",true,true,true,false])");
  Eval(R"(document.getElementById("btnShare").click(); return true;)", d);
  ASSERT_TRUE(RunUntil([&] { return finish_.has_value(); }));
  // The lifetime is sent in hours: 90 days × 24 = 2160. The file URLs arrive unchanged, so
  // "b%20c.txt" is not escaped a second time.
  EXPECT_EQ(upload_, (std::vector<std::string>{R"("b1")", R"(["file:///boxes/Box/folder/a.txt","file:///boxes/Box/folder/b%20c.txt"])",
                                                R"("Quarter report")", "2160"}));
  EXPECT_EQ(host_.Setting("shareWin", "defaultLifeTime"), "90");
  EXPECT_EQ(host_.Setting("shareWin", "defaultUnit"), "0");
  EXPECT_EQ(Eval(R"(return ["name", "lifeTime", "unit", "btnShare"].map((id) => document.getElementById(id).disabled);)", d),
            "[true,true,true,true]");

  const std::string kState = pagetest::kById + R"(
    return [$("progress").value, $("progress").max, $("progressText").textContent];)";
  // A record with "text" names a phase, which the page translates; one with "file" carries a name,
  // which must appear unchanged and as text even when it looks like markup.
  Progress(R"({"status":"OK","pos":0,"max":4,"text":"Share Init"})");
  EXPECT_TRUE(RunUntil([&] { return Eval(kState, d) == R"([0,4,"Preparing the share"])"; }));
  Progress(R"({"status":"OK","pos":1,"max":4,"file":")" + std::string("<b>a.txt</b>") + R"("})");
  EXPECT_TRUE(RunUntil([&] { return Eval(kState, d) == R"([1,4,"<b>a.txt</b>"])"; }));
  // A finished upload also reports status "ERROR"; the error code 0 is what marks success, and
  // desc then carries the link.
  Finish(R"({"status":"ERROR","ec":0,"desc":"https://share.test/s/abc123"})");
  EXPECT_TRUE(RunUntil([&] {
    return Eval(pagetest::kById + R"(
      return [$("tick").hidden, $("btnCopy").disabled, $("btnOpen").disabled, $("link").value,
              document.activeElement === $("link")];)", d) == R"([false,false,false,"https://share.test/s/abc123",true])";
  }));
  Eval(R"(document.getElementById("btnCopy").click(); return true;)", d);
  ASSERT_TRUE(RunUntil([&] { return !clipboard_.empty(); }));
  EXPECT_EQ(clipboard_.back(), "https://share.test/s/abc123");
}

TEST_F(HistoryAndShare, ShareLifetimeOutsideOneHourToNinetyDaysIsRefused) {
  auto d = OpenShare();
  ASSERT_NE(d, nullptr);
  struct Case {
    const char *lifeTime, *unit;
  };
  // Each case lies just outside the range: 91 days, 2161 hours and 0 hours. The window stays open
  // after a refusal, so the same one serves all cases and then the valid 1 hour.
  for (const Case c : {Case{"91", "0"}, Case{"2161", "1"}, Case{"0", "1"}}) {
    Eval(pagetest::kById + std::string(R"(
      $("lifeTime").value = ")") + c.lifeTime + R"("; $("unit").value = ")" + c.unit + R"(";
      $("btnShare").click(); return true;)", d);
    ASSERT_TRUE(RunUntil([&] { return Boxes(d) != "[]"; })) << c.lifeTime;
    EXPECT_EQ(Boxes(d), R"([["koravel Manager","From 1 hour up to 2160 hours (90 days)."]])");
    Eval(R"(document.querySelector("dialog.vx-msgbox button").click(); return true;)", d);
    // The old box must be gone before the next round, or its identical text would satisfy the next
    // wait.
    EXPECT_TRUE(RunUntil([&] { return Boxes(d) == "[]"; }));
    EXPECT_FALSE(finish_.has_value()) << c.lifeTime;
  }
  Eval(pagetest::kById + R"(
    $("lifeTime").value = "1"; $("unit").value = "1"; $("btnShare").click(); return true;)", d);
  ASSERT_TRUE(RunUntil([&] { return finish_.has_value(); }));
  EXPECT_EQ(upload_[3], "1");
  EXPECT_EQ(host_.Setting("shareWin", "defaultUnit"), "1");
}

TEST_F(HistoryAndShare, AFailedShareIsToldOverTheMainWindowAndClosesTheWindow) {
  struct Case {
    const char *finish, *text;
  };
  // Codes 97 and 60 get an explaining sentence before the status lines; 507 has only the status
  // lines. In the second case desc is itself JSON, and only the inner desc is shown. The last
  // shows that markup in a description stays text.
  const Case cases[] = {
      {R"({"status":"ERROR","ec":97,"desc":"no shares here"})",
       "The provider of this koravel does not support sharing yet.\n\nStatus: ERROR\nError code: 97\nDescription: no shares here"},
      {R"({"status":"ERROR","ec":60,"desc":"{\"desc\":\"chunk 3 missing\"}"})",
       "There are no files to share. Only files with a local copy can be shared.\n\nStatus: ERROR\nError code: 60\n"
       "Description: chunk 3 missing"},
      {R"({"status":"ERROR","ec":507,"desc":"<b>quota</b>"})", "Status: ERROR\nError code: 507\nDescription: <b>quota</b>"},
  };
  for (const Case &c : cases) {
    // Without the reset, the value from the previous case would end the wait for finish_ before
    // the new window had started its upload.
    finish_.reset();
    auto d = OpenShare();
    ASSERT_NE(d, nullptr);
    Eval(R"(document.getElementById("btnShare").click(); return true;)", d);
    ASSERT_TRUE(RunUntil([&] { return finish_.has_value(); }));
    Finish(c.finish);
    // The share window has to close by itself; the message is then looked for in the opener, which
    // outlives it.
    ASSERT_TRUE(RunUntil([&] { return !d->IsOpen(); })) << c.finish;
    ASSERT_TRUE(RunUntil([&] { return Boxes(window_) != "[]"; }));
    EXPECT_EQ(Boxes(window_), "[[\"Share\"," + J(c.text) + "]]");
    Eval(R"(document.querySelector("dialog.vx-msgbox button").click(); return true;)");
    ASSERT_TRUE(RunUntil([&] { return Boxes(window_) == "[]"; }));
  }
}

TEST_F(HistoryAndShare, AShareFinishingAfterTheWindowClosedOffersTheLinkOverTheMainWindow) {
  auto d = OpenShare();
  ASSERT_NE(d, nullptr);
  Eval(R"(document.getElementById("btnShare").click(); return true;)", d);
  ASSERT_TRUE(RunUntil([&] { return finish_.has_value(); }));
  d->Close();
  // Closed as the pages see it, before the upload's last word comes.
  ASSERT_TRUE(RunUntil([&] { return Eval("return window.lastOpened.closed;") == "true"; }));
  // A progress report with no window left to show it must not stop the outcome after it from being
  // handled.
  Progress(R"({"status":"OK","pos":3,"max":4,"text":"Share Finalize"})");
  Finish(R"({"status":"ERROR","ec":0,"desc":"https://share.test/s/late"})");
  ASSERT_TRUE(RunUntil([&] { return Boxes(window_) != "[]"; }));
  EXPECT_EQ(Boxes(window_),
            R"([["Open share","The files have been uploaded. Do you want to open the share in your web browser?"]])");
  Eval(R"(document.querySelector("dialog.vx-msgbox button[data-id=yes]").click(); return true;)");
  // The link ends up in window.opened because Open replaced window.open in the opener; a test that
  // bypasses Open has no such record.
  EXPECT_TRUE(RunUntil([&] { return Eval("return window.opened;") == R"(["https://share.test/s/late"])"; }));
}

TEST_F(HistoryAndShare, TheMainWindowHandsTheFilesOverAsUrlsThatDecodeToTheirPaths) {
  // This goes through the main page's own command instead of Open, so the script prepares the
  // opener itself. boxRoot is set before the command runs, since the expected file URLs begin with
  // it.
  Eval(R"(const c = await import("app://ts/common.js");
    window.started = true;
    await c.commonReady(window);
    c.ctx.boxRoot = "/boxes/";
    const m = await import("app://html/main.js");
    m.shareSelectedFiles([{ data: "b1", path: "Box/odd" }]);
    return true;)");
  ASSERT_TRUE(RunUntil([&] { return !dialogs_.empty(); }));
  auto d = dialogs_.back();
  ASSERT_TRUE(RunUntil([&] { return Eval("return document.body?.dataset.ready === '1';", d) == "true"; }));
  // "%41" must become "%2541": left as it was, it would decode to "A" and name another file.
  // Likewise an unescaped "#" or "?" would end the path early. Decoding each URL back to its path
  // shows that nothing was lost.
  EXPECT_EQ(Eval(R"(const s = (await import("app://html/shareNew.js")).share;
    return [s.boxUid, s.startEntry, s.files, s.files.map((f) => decodeURIComponent(new URL(f).pathname))];)", d),
            R"(["b1","Box/odd",["file:///boxes/Box/odd/100%2541%20%231%3F.txt","file:///boxes/Box/odd/plain.txt"],)"
            R"(["/boxes/Box/odd/100%41 #1?.txt","/boxes/Box/odd/plain.txt"]])");
}

// ---------------------------------------------------------------------------
// Languages

TEST_F(HistoryAndShare, BothWindowsShowEveryTextInEachLanguage) {
  // Collects the language keys of texts, tooltips and placeholders and returns those the loaded
  // table lacks. Filter options are checked by text, as a leftover key such as "today" would show
  // there literally. Requiring more than five keys stops an empty page from passing.
  const char *kRawKeys = R"(const { Lang } = await import("app://tp/lang.js");
    const keys = [];
    for (const e of document.querySelectorAll("[data-lang-key]")) keys.push(e.getAttribute("data-lang-key"));
    for (const e of document.querySelectorAll("[data-lang-title]")) keys.push(e.getAttribute("data-lang-title"));
    for (const e of document.querySelectorAll("[data-lang-placeholder]")) keys.push(e.getAttribute("data-lang-placeholder"));
    const untranslated = keys.filter((k) => !Object.hasOwn(Lang.table, k));
    const options = Array.from(document.querySelectorAll("#selDate option, #selType option")).map((o) => o.textContent);
    return [document.documentElement.lang, keys.length > 5, untranslated,
            options.filter((t) => ["today", "all time", "all act", "file act"].includes(t))];)";
  for (const char *lang : {"en", "de", "fr", "cn"}) {
    auto a = OpenActivities(lang);
    ASSERT_NE(a, nullptr) << lang;
    EXPECT_EQ(Eval(kRawKeys, a), std::string(R"([")") + pagetest::Tag(lang) + R"(",true,[],[]])");
    a->Close();
    auto s = OpenShare(lang);
    ASSERT_NE(s, nullptr) << lang;
    EXPECT_EQ(Eval(kRawKeys, s), std::string(R"([")") + pagetest::Tag(lang) + R"(",true,[],[]])");
    s->Close();
    // Waits until both windows are gone before the next language opens its own; the outcome is not
    // checked, as closing is not the subject here.
    RunUntil([&] { return !a->IsOpen() && !s->IsOpen(); });
  }
}

}  // namespace
