/*
 * The box properties and invitation dialogs (app://html/boxProps.html,
 * app://html/inviteUser.html) in real windows under Xvfb, opened through
 * the common page base's openDialog from a plain opener page. The opener's
 * natives are this fixture's and serve the dialogs: the box info, members,
 * share list, options and mail template come from fixed JSON texts, the
 * scrambling of member meta data is a readable stand-in ("sealed:" + key +
 * ":" + text), and every change the dialogs send (setUser, setBoxInfo,
 * shareDelete, addUser, setClipboard, writeSetting) is recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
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

// Would set window.pwned if a page inserted it as mark-up, since loading the image fails and
// onerror runs. Tests put it where names go, then expect the same characters back as textContent
// and window.pwned still unset.
constexpr const char *kHostile = "<img src=x onerror=window.pwned=1>";
// The same uid is written out again in the JSON of Info and Member and in the script arguments
// given to Open. It is also the first half of the key that seals member meta data, so a change
// must reach all these places together.
constexpr const char *kUid = "U1";

std::string Sealed(const std::string &key, const std::string &plain) { return "sealed:" + key + ":" + plain; }

// A box info; perms 0xFFFFFF is the owner's, 3 a member's with read and write.
std::string Info(const std::string &me, int perms, const std::string &providerVersion,
                 const std::string &name = "Team box") {
  return R"({"Uid":"U1","Name":)" + Q(name) + R"(,"Desc":"shared plans","ProviderUrl":"https://provider.test/",)" +
         R"("ProviderVersion":)" + Q(providerVersion) + R"(,"OwnerEmail":"me@x.test","SubscriberEmail":)" + Q(me) +
         R"(,"SubscriberPerms":)" + std::to_string(perms) + R"(,"LocalOn":true})";
}

std::string Member(int id, const std::string &email, const std::string &name, int role, int activated,
                   const std::string &metaPlain) {
  const std::string meta = metaPlain.empty() ? "" : Sealed(std::string(kUid) + email, metaPlain);
  return R"({"Id":)" + std::to_string(id) + R"(,"BoxUid":"U1","Email":)" + Q(email) + R"(,"Name":)" + Q(name) +
         R"(,"Notes":"n)" + std::to_string(id) + R"(","Meta":)" + Q(meta) + R"(,"RoleId":)" + std::to_string(role) +
         R"(,"Activated":)" + std::to_string(activated) + "}";
}

// Three rows for three situations: the owner (role 5) whose stored Share is false, a member who
// shares, and one not activated, without meta data and with a hostile name. The extra keys "x" and
// "keep" are there so that a save can be seen to carry over meta data the dialog does not edit.
const std::string kMembers = [] {
  std::string members = "[";
  members += Member(1, "me@x.test", "Me", 5, 1, R"({"Share":false,"x":1})");
  members += ",";
  members += Member(2, "wes@x.test", "Wes", 3, 1, R"({"Share":true,"keep":"k"})");
  members += ",";
  members += Member(3, "h@x.test", kHostile, 4, 0, "");
  members += "]";
  return members;
}();

// The two shares differ on purpose. The first has an id and a files list but no fileCnt, so its
// count must come out as 2. The second has fileCnt 4 but neither id nor expiry, so its row gets no
// buttons and an empty date. The text has its own status and is wrapped once more by Ok in
// sharesReply_.
const std::string kShares = std::string(R"({"status":"OK","shares":[{"shareId":"ab12cd","name":)") + Q(kHostile) +
                            R"(,"files":["a","b"],"expirationGMT":"2026-12-31 10:00:00"},{"name":"pending","fileCnt":4}]})";

// The bars separate the placeholders, so the body handed to addUser shows each filled-in value by
// its position. The message stands apart in the div because its line breaks and spaces are
// converted as well.
constexpr const char *kTemplate =
    "<p>[NAME]|[SENDER]|[TITLE]|[PROVIDERNAME]|[PROVIDERURL]|[PROVIDERHOMEPAGE]|[LANGUAGE]</p><div>[MESSAGE]</div>";

// Fixture for both dialogs. A test sets the answer fields first, then calls Open, acts on the
// dialog with Eval, and checks what was sent with Calls and what was handed back with Result. The
// natives read info_, users_ and the replies when they are called, so a change made between two
// dialogs reaches the next one.
class BoxPropsDialogs : public ::testing::Test {
 protected:
  // The natives and the dialog collector are in place before the opener's page loads, so nothing
  // the page does can come too early for them. A failed ASSERT here makes gtest skip the test
  // body, while TearDown still runs.
  void SetUp() override {
    window_ = pagetest::NewWindow();
    DefineHost();
    pagetest::CollectDialogs(dialogs_);
    ui::Result r = pagetest::OpenPage(window_, "app://commontests/index.html");
    ASSERT_TRUE(r.ok) << r.error;
  }
  // The natives hold the fixture's this pointer, so the windows have to go here, while the members
  // the natives read and write still exist.
  void TearDown() override { pagetest::CloseAll(); }

  // There are two ways to define a native here. Those given through host_.Answer leave an entry in
  // host_.calls, and each native the tests look up with Calls is defined that way. The lambdas
  // passed straight to DefineNative record nothing there, so move one to Answer before counting
  // its calls.
  void DefineHost() {
    host_.appVersion = "5.1.7";
    host_.Define(window_);
    window_->DefineNative("getBoxInfo", [this](const std::string &) { return ui::Result::Ok(Ok(info_)); });
    host_.Answer(window_, "getUsers", [this](const auto &) { return Ok(users_); });
    host_.Answer(window_, "shareGetList", [this](const auto &) { return sharesReply_; });
    host_.Answer(window_, "shareDelete", [](const auto &) { return std::string(R"({"status":"OK","data":"{}"})"); });
    // "dirty" tells the dialog that the member list changed. The save test relies on it: after
    // several setUser calls it expects one more getUsers.
    host_.Answer(window_, "setUser", [](const auto &) { return std::string(R"({"status":"OK","dirty":true})"); });
    // The second argument is the field's number as raw JSON text and picks the answer. With an
    // entry for "403" in boxInfoErrors_, writing 403 fails while 404 and 411 still get OK. A call
    // with fewer arguments looks up the empty text and normally gets OK too.
    host_.Answer(window_, "setBoxInfo", [this](const auto &a) {
      const std::string field = a.size() > 1 ? a[1] : "";
      auto it = boxInfoErrors_.find(field);
      return it == boxInfoErrors_.end() ? std::string(R"({"status":"OK"})") : it->second;
    });
    host_.Answer(window_, "addUser", [this](const auto &) { return addUserReply_; });
    host_.Answer(window_, "setClipboard", [](const auto &) { return std::string(R"({"status":"OK"})"); });
    // The page passes the text first and the key second, the other way round from Sealed, hence
    // the swapped indices. Q turns the result into a JSON string, the form an answer must have.
    window_->DefineNative("verschwurbel", [](const std::string &json) {
      auto a = Args(json);
      if (a.size() != 2) return ui::Result::Fail("verschwurbel params");
      return ui::Result::Ok(Q(Sealed(AsText(a[1]), AsText(a[0]))));
    });
    // Takes the sealed text, then the key. The rfind at position 0 is a prefix test: if the head
    // carries the same key, the rest is the plain text. Otherwise, also for a member whose Meta is
    // empty, the answer is an empty string and not a failure. A dialog that builds the wrong key
    // therefore loses the meta data, which the expected setUser texts would show.
    window_->DefineNative("entschwurbel", [](const std::string &json) {
      auto a = Args(json);
      if (a.size() != 2) return ui::Result::Fail("entschwurbel params");
      const std::string sealed = AsText(a[0]), head = "sealed:" + AsText(a[1]) + ":";
      return ui::Result::Ok(Q(sealed.rfind(head, 0) == 0 ? sealed.substr(head.size()) : ""));
    });
    // Options are looked up by their number as raw JSON text. A number that is not in the table,
    // or a call without arguments, gets the "not set" error. Some values hold & or < so that the
    // invitation test can see them escaped: "Prov <One>" has to arrive in the mail as "Prov
    // &lt;One&gt;".
    window_->DefineNative("getConfig", [](const std::string &json) {
      static const std::map<std::string, std::string> options = {
          {"108", "de"}, {"109", "Sam & Co"}, {"113", "https://home.test/?a=1&b=2"}, {"114", "Prov <One>"},
          {"115", "https://provider.test"}};
      auto a = Args(json);
      auto it = a.empty() ? options.end() : options.find(a[0]);
      if (it == options.end()) return ui::Result::Ok(R"({"status":"ERROR","ec":2,"desc":"not set"})");
      return ui::Result::Ok(Ok(it->second));
    });
    window_->DefineNative("getInviteTpl", [](const std::string &) { return ui::Result::Ok(Ok(kTemplate)); });
    // The window natives act on the calling window: the dialog here.
    window_->DefineNative("windowGeometry",
                          [](const std::string &) { return ui::Result::Ok(R"({"x":100,"y":100,"w":800,"h":600})"); });
    // Keeps each request in order, so the last entry is the size the page finally settled on. stoi
    // reads the leading integer of each JSON number: 12.5 would be kept as 12. A call with another
    // number of arguments is answered but not recorded.
    window_->DefineNative("setWindowGeometry", [this](const std::string &json) {
      auto a = Args(json);
      if (a.size() == 4)
        sized_.push_back(std::vector<int>{std::stoi(a[0]), std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3])});
      return ui::Result::Ok("true");
    });
  }

  // Evaluates body in w (the opener when null); its answer as JSON text.
  std::string Eval(const std::string &body, const std::shared_ptr<ui::Window> &w = nullptr) {
    return pagetest::EvalOk(w ? w : window_, body);
  }

  // Opens page with the extra arguments args (script) in language lang
  // and waits until it has started; the dialog's window.
  std::shared_ptr<ui::Window> Open(const std::string &page, const std::string &args, const std::string &lang = "en") {
    // Taken before the script runs, because the new window may already be collected while Eval is
    // still waiting for its answer.
    const size_t before = dialogs_.size();
    // commonReady runs once per opener page, however often Open is called. The language is set
    // before the dialog opens. The promise of openDialog is not awaited, since it settles only
    // when the dialog closes; its value goes into window.result instead, with undefined stored as
    // null so that it has a JSON form. page and args are pasted in as script, while lang is
    // quoted.
    Eval(R"(const c = await import("app://ts/common.js");
      if (!window.started) { window.started = true; await c.commonReady(window); }
      const { Lang } = await import("app://tp/lang.js");
      await Lang.setLanguage()" + Q(lang) + R"();
      window.result = "open";
      c.openDialog("app://html/)" + page + R"(.html", )" + args + R"(, "boxPropertyWin")
        .then((v) => (window.result = v === undefined ? null : v));
      return true;)");
    // gtest's ASSERT macros need a function returning void, so a dialog that never came is
    // reported with EXPECT and a null result. The tests stop at that with ASSERT_NE.
    EXPECT_TRUE(RunUntil([&] { return dialogs_.size() > before; }));
    if (dialogs_.size() <= before) return nullptr;
    auto d = dialogs_.back();
    EXPECT_TRUE(pagetest::WaitReady(d));
    return d;
  }


  // The dialog's result once it has closed ("open" while it is open).
  std::string Result() {
    // The result of RunUntil is dropped on purpose: after a timeout r still holds "open" in JSON
    // quotes, and the comparison in the test fails with that text. Answers are JSON text, so a
    // dialog closed with true gives true and one without a value gives null.
    std::string r;
    RunUntil([&] { return (r = Eval("return window.result;")) != R"("open")"; });
    return r;
  }

  // An entry is the native's name followed directly by its JSON arguments, such as
  // setUser["U1",...]. Including the bracket in the prefix keeps a name from matching a longer one
  // that starts with it. The order of the calls is kept.
  std::vector<std::string> Calls(const std::string &name) const {
    std::vector<std::string> out;
    for (const auto &c : host_.calls)
      if (c.rfind(name + "[", 0) == 0) out.push_back(c);
    return out;
  }

  std::shared_ptr<ui::Window> window_;
  // Each window that opens is added at the end, error windows included, and closing one does not
  // remove it here. Tests therefore compare with a size taken earlier and read back() for the
  // newest.
  std::vector<std::shared_ptr<ui::Window>> dialogs_;
  pagetest::FakeHost host_;
  // Answers of setBoxInfo by field number as text, such as "403". A field without an entry is
  // accepted.
  std::map<std::string, std::string> boxInfoErrors_;
  // Unless a test says otherwise, this user owns the box and the provider's version is one that
  // offers sharing.
  std::string info_ = Info("me@x.test", 0xFFFFFF, "5.1.2");
  // Only the member array: the native wraps it in Ok at each call. sharesReply_ and addUserReply_
  // below are complete answers instead, so a test can turn them into errors.
  std::string users_ = kMembers;
  std::string sharesReply_ = Ok(kShares);
  std::string addUserReply_ = R"({"status":"OK"})";
  std::vector<std::vector<int>> sized_;  // x, y, w, h asked for by setWindowGeometry
};

// With the box name set as well, the hostile text reaches the dialog by three ways: the box, the
// third member and the first share. The test reads the page once it has started and does not
// choose a row first, so it also fixes that the user's own row is the one shown in the editor.
TEST_F(BoxPropsDialogs, OwnerSeesMembersBoxAndSharesWithNamesAsText) {
  info_ = Info("me@x.test", 0xFFFFFF, "5.1.2", kHostile);
  auto d = Open("boxProps", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  // The classes selected and current are removed from className so that the comparison does not
  // depend on the marked row. The editor shows sharing ticked and locked although the owner's
  // stored Share is false, and the role as the fixed word "Owner". The expected text uses R"x(
  // because it contains a closing bracket followed by a quote, which would end a plain raw string.
  EXPECT_EQ(Eval(pagetest::kJsHelpers + R"(
    const rows = [...$("userTable").tBodies[0].rows].map((r) =>
      [r.id, r.getAttribute("userId"), r.className.replace(/ ?(selected|current)/g, "").trim(), r.title,
       r.cells[0].textContent, r.cells[2].textContent]);
    const tabs = [...document.querySelectorAll("#tabs .strip [for]")].filter((l) => !l.hidden).map((l) => l.getAttribute("for"));
    const editor = [$("userName").value, $("userRole").hidden, $("userOwner").value, $("userShare").checked,
                    $("userShare").disabled, $("btnRemove").disabled, $("btnSaveUser").disabled];
    const box = [$("boxName").value, $("boxOwner").value, $("boxDesc").value, $("boxLocalOn").checked,
                 $("btnDeleteBox").textContent.trim()];
    return [rows, tabs, editor, box, window.pwned ?? null];)",
                 d),
            std::string(R"x([[["row1","1","owner user","Owner. This is me.","Me(Owner. This is me.)","Yes"],)x") +
                R"(["row2","2","","","Wes","Yes"],["row3","3","","",)" +
                S(kHostile) + R"(,"No"]],["users","props","shares"],)" +
                R"(["Me",true,"Owner",true,true,true,false],[)" + S(kHostile) +
                R"(,"me@x.test","shared plans",true,"Delete koravel"],null])");

  // The share list: names as text, the file count from the files list
  // where the provider gives none, buttons only for a row with a share id.
  EXPECT_EQ(Eval(pagetest::kJsHelpers + R"(
    const d = new Date(Date.UTC(2026, 11, 31, 10, 0));
    const two = (n) => String(n).padStart(2, "0");
    const local = d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
                  two(d.getHours()) + ":" + two(d.getMinutes());
    const rows = [...$("shareTable").tBodies[0].rows].map((r) =>
      [r.cells[0].textContent, r.cells[1].textContent, r.cells[2].textContent === (r.rowIndex === 1 ? local : ""),
       r.querySelectorAll("button").length]);
    $("shareTable").querySelector("button.copy").click();
    return [rows, window.pwned ?? null];)",
                 d),
            "[[[" + S(kHostile) + R"(,"2",true,3],["pending","4",true,0]],null])");
  // The click on the copy button only starts the copying, so the native's call has to be waited
  // for.
  EXPECT_TRUE(RunUntil([&] { return !Calls("setClipboard").empty(); }));
  // The link is the provider's URL, "pb", the first two characters of the share id and then the id
  // itself: "ab12cd" gives pb/ab/ab12cd.
  EXPECT_EQ(Calls("setClipboard"), std::vector<std::string>{R"(setClipboard["https://provider.test/pb/ab/ab12cd"])"});
}

// The owner and this user have taken the box up whatever the provider
// reports; a member without a name says so; an empty share list says that
// nothing is shared.
TEST_F(BoxPropsDialogs, AcceptedStatesUnnamedMembersAndNoShares) {
  // Activated is 0 for the first three members. The "Yes" of row 1 must therefore come from its
  // owner role and that of row 2 from its address being this user's; row 3 with the same flag
  // shows "No". Wes has the flag set and shows "Yes" through it.
  info_ = Info("me@x.test", 3, "5.1.2");
  users_ = "[" + Member(1, "own@x.test", "Olga", 5, 0, "") + "," + Member(2, "me@x.test", "Me", 4, 0, "") + "," +
           Member(3, "new@x.test", "", 3, 0, "") + "," + Member(4, "wes@x.test", "Wes", 3, 1, "") + "]";
  sharesReply_ = Ok(R"({"status":"OK","shares":[]})");
  auto d = Open("boxProps", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Eval(pagetest::kJsHelpers + R"(
    const rows = [...$("userTable").tBodies[0].rows].map((r) => [r.cells[0].textContent, r.cells[2].textContent]);
    const accepted = [];
    for (const id of ["row1", "row2", "row3"]) {
      $(id).click();
      accepted.push($("userAccepted").textContent);
    }
    const shares = [$("noShares").hidden, $("noShares").textContent, $("shareList").hidden];
    return [rows, accepted, shares];)",
                 d),
            R"x([[["Olga(Owner)","Yes"],["Me(This is me)","Yes"],["(no name given)","No"],["Wes","Yes"]],)x"
            R"(["Yes","Yes","No"],[false,"No files of this koravel are shared.",true]])");
}

// The user's Left, Right, Home and End in a text field of a member or of
// the box move its caret and leave the tab as it is.
TEST_F(BoxPropsDialogs, ArrowsHomeAndEndInATextFieldMoveItsCaretNotTheTab) {
  auto d = Open("boxProps", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Eval(R"(document.getElementById("row2").click(); return true;)", d), "true");
  struct Case {
    const char *field, *tab;
  };
  for (const Case &c : {Case{"userName", "users"}, Case{"userNotes", "users"}, Case{"boxName", "props"},
                        Case{"boxDesc", "props"}}) {
    const std::string on = std::string(" ") + c.tab;
    // Each part is the caret's position and the current tab after one key. Starting from 3, Left,
    // Left, Right, Home and End lead to 2, 1, 2, 0 and 6. A key taken by the tab strip would leave
    // the caret where it was or change the tab's name.
    EXPECT_EQ(pagetest::KeysInTabs(d, c.field, {"Left", "Left", "Right", "Home", "End"}),
              "2" + on + ", 1" + on + ", 2" + on + ", 0" + on + ", 6" + on)
        << c.field;
  }
}

// The labels of the tabs not shown are readable: a contrast of at least
// 4.5:1 between their text and their background, also under the mouse.
TEST_F(BoxPropsDialogs, InactiveTabLabelsKeepTheirContrast) {
  auto d = Open("boxProps", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  // Computes the WCAG contrast ratio; black on white would give (1 + 0.05) / (0 + 0.05) = 21.
  // Computed colours written as color(...) have channels from 0 to 1 and are scaled to 255 first.
  // Script cannot put the mouse over a label, so the hover background is resolved from the
  // variable --tab-H with a probe element. The check that --tab is set guards against measuring
  // without the style sheet.
  EXPECT_EQ(Eval(R"js(
    const rgb = (css) => {
      const n = css.match(/[\d.]+/g).map(Number);
      return css.startsWith("color(") ? n.slice(0, 3).map((v) => v * 255) : n.slice(0, 3);
    };
    const luminance = (c) => {
      const [r, g, b] = c.map((v) => {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const sheet = getComputedStyle(document.documentElement);
    const probe = document.createElement("span");
    document.body.appendChild(probe);
    const colour = (name) => {
      probe.style.color = `var(${name})`;
      return rgb(getComputedStyle(probe).color);
    };
    const low = [];
    for (const label of document.querySelectorAll("#tabs .strip [for]:not(.current)")) {
      const s = getComputedStyle(label);
      const text = rgb(s.color);
      for (const [state, background] of [["plain", rgb(s.backgroundColor)], ["hover", colour("--tab-H")]])
        if (ratio(text, background) < 4.5) low.push(label.getAttribute("for") + " " + state);
    }
    return [sheet.getPropertyValue("--tab") !== "", low];)js",
                 d),
            R"([true,[]])");
}

// The member rows' text stands out from the row at 4.5:1 or more in the
// light scheme and the dark one, selected or not: the own row, tinted
// green and selected when the dialog opens, shows the selection's text
// colour on the selection, as every other selected row does.
TEST_F(BoxPropsDialogs, MemberRowsKeepTheirContrastSelectedOrNotInBothSchemes) {
  auto d = Open("boxProps", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  // The pictures go to the directory named by this variable, or to the current one when it is
  // unset or empty.
  const char *dir = std::getenv("VX_TEST_BUILD_DIR");
  const std::filesystem::path out = dir != nullptr && *dir != '\0' ? dir : ".";
  // Does the whole measurement for one scheme and returns the list of rows that are too faint,
  // "[]" when there are none. It runs twice on the same dialog, so the script puts the selection
  // back as it found it; otherwise the second run would not find the own row selected.
  const auto look = [&](bool dark) {
    pagetest::PreferDarkDesktop(dark);
    const std::string scheme = std::string("return matchMedia('(prefers-color-scheme: dark)').matches === ") +
                               (dark ? "true" : "false") + ";";
    // The page learns of the changed scheme some time after the call, and colours read before that
    // would belong to the old one.
    EXPECT_TRUE(RunUntil([&] { return Eval(scheme, d) == "true"; })) << (dark ? "dark" : "light");
    // The dialog as it opened, kept for a person to look at.
    const std::string png = (out / (std::string("box-props-own-row-") + (dark ? "dark" : "light") + ".png")).string();
    // Taken before the script below starts toggling the selection, so the picture shows the dialog
    // as it opened.
    ui::Result shot = pagetest::Wait([&](ui::Done done) { d->Snapshot(png, std::move(done)); });
    EXPECT_TRUE(shot.ok) << shot.error;
    // The own row is measured first as it stands, then each row with the class selected switched
    // on and off by hand. The comparison is written as !(r >= 4.5) so that a ratio that is not a
    // number counts as too low as well. An entry names the state, the row, both colours and the
    // ratio.
    return Eval(pagetest::kContrastJs + pagetest::kGroundJs + R"js(
      const bad = [];
      const check = (what, tr) => {
        const td = tr.cells[0], colour = getComputedStyle(td).color, r = ratio(colour, ground(td));
        if (!(r >= 4.5)) bad.push(what + " " + tr.id + ": " + colour + " on " + ground(td) + " " + r.toFixed(2));
      };
      const rows = Array.from(document.querySelectorAll("#userTable tbody tr"));
      const own = rows.find((r) => r.classList.contains("user"));
      if (!own || !own.classList.contains("selected")) bad.push("the own row is not selected at the start");
      else check("as opened", own);
      const picked = rows.filter((r) => r.classList.contains("selected"));
      for (const selected of [true, false]) {
        for (const r of rows) r.classList.toggle("selected", selected);
        for (const r of rows) check(selected ? "selected" : "not selected", r);
      }
      for (const r of rows) r.classList.toggle("selected", picked.includes(r));
      return bad;)js",
                d);
  };
  const std::string light = look(false);
  const std::string dark = look(true);
  // SetUp does not choose a scheme, so the light one is put back here before the results are
  // compared and a later test does not start in the dark one.
  pagetest::PreferDarkDesktop(false);
  EXPECT_EQ(light, "[]") << "light";
  EXPECT_EQ(dark, "[]") << "dark";
}

// Goes through a refused save, a member's save, the owner's save and a removal in one dialog. The
// script imports boxProps.js to call its functions directly, so it can await them. Where a message
// box comes up, the promise is kept, the box is answered with press, and only then is the promise
// awaited; awaiting it first would wait for a button nobody presses.
TEST_F(BoxPropsDialogs, MemberSaveWritesFieldsRoleAndSharingAndRemovalRevokes) {
  auto d = Open("boxProps", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  // A name with "@" is refused before anything is sent.
  EXPECT_EQ(Eval(pagetest::kJsHelpers + R"(
    $("row2").click();
    $("userName").value = "wes@home";
    const p = await import("app://html/boxProps.js");
    const saving = p.saveUser();
    const text = await press("ok");
    return [await saving, text];)",
                 d),
            R"([false,"A name must not contain the characters <, > or @."])");
  EXPECT_TRUE(Calls("setUser").empty());

  // Opening the dialog has already loaded the members, so the reload is checked as a difference
  // from this count.
  const size_t loads = Calls("getUsers").size();
  // The values read before the change show that Wes's row can be edited: role 3 with the list
  // enabled, sharing ticked from his meta data, removal allowed. Name, notes, role and sharing are
  // then all changed, so the save has something new for each of its four writes.
  EXPECT_EQ(Eval(pagetest::kJsHelpers + R"(
    $("row2").click();
    const before = [$("userRole").value, $("userRole").disabled, $("userShare").checked, $("btnRemove").disabled];
    $("userName").value = "Wesley";
    $("userNotes").value = "new <notes>";
    $("userRole").value = "4";
    $("userShare").checked = false;
    const p = await import("app://html/boxProps.js");
    return [before, await p.saveUser()];)",
                 d),
            R"([["3",false,true,false],true])");
  // Share goes from true to false and "keep" stays, under the same key of uid and address. A save
  // that built the meta data anew instead of changing what it had read would lose "keep".
  const std::string meta = Sealed("U1wes@x.test", R"({"Share":false,"keep":"k"})");
  // One call per field in a fixed order: 805 carries the name, 806 the notes, 807 the role and 810
  // the sealed meta data. The role is sent as the text "4", not as a number.
  EXPECT_EQ(Calls("setUser"), (std::vector<std::string>{R"(setUser["U1","wes@x.test",805,"Wesley"])",
                                                         R"(setUser["U1","wes@x.test",806,"new <notes>"])",
                                                         R"(setUser["U1","wes@x.test",807,"4"])",
                                                         R"(setUser["U1","wes@x.test",810,)" + S(meta) + "]"}));
  EXPECT_EQ(Calls("getUsers").size(), loads + 1) << "a dirty save reloads the members";
  // The owner's row: no role written, sharing always on in what is written.
  host_.calls.clear();
  EXPECT_EQ(Eval(R"(document.getElementById("row1").click();
    const p = await import("app://html/boxProps.js");
    return await p.saveUser();)",
                 d),
            "true");
  // Three calls instead of four, since 807 is left out for the owner. The stored meta data says
  // Share false, yet true is written, and the unrelated "x" is kept.
  EXPECT_EQ(Calls("setUser"),
            (std::vector<std::string>{R"(setUser["U1","me@x.test",805,"Me"])", R"(setUser["U1","me@x.test",806,"n1"])",
                                      R"(setUser["U1","me@x.test",810,)" +
                                          S(Sealed("U1me@x.test", R"({"Share":true,"x":1})")) + "]"}));

  // Removal asks with the name as text; No sends nothing, Yes revokes.
  host_.calls.clear();
  EXPECT_EQ(Eval(pagetest::kJsHelpers + R"(
    $("row3").click();
    const p = await import("app://html/boxProps.js");
    const no = p.removeUser();
    const asked = await press("no");
    const first = await no;
    const yes = p.removeUser();
    await press("yes");
    return [asked, first, await yes, window.pwned ?? null];)",
                 d),
            "[" + S(std::string("Do you really want to remove ") + kHostile + " from this koravel?") + ",false,true,null]");
  // One call although removal was asked for twice: the "no" sent nothing. A removal is a write of
  // field 809 with an empty value.
  EXPECT_EQ(Calls("setUser"), std::vector<std::string>{R"(setUser["U1","h@x.test",809,""])"});
  // host_.calls was cleared just before, so this is the one reload after the confirmed removal.
  EXPECT_EQ(Calls("getUsers").size(), 1u);
}

TEST_F(BoxPropsDialogs, MemberWithoutManageRightSeesEverythingReadOnly) {
  // The address makes row 2 this user's own, and perms 3 lacks the right to manage members. The
  // two limits show separately: the rights lock the fields and buttons, the version takes away the
  // shares tab and the share row.
  info_ = Info("wes@x.test", 3, "5.0.6");  // an old provider: no sharing
  auto d = Open("boxProps", R"({ uid: "U1" })", "de");
  ASSERT_NE(d, nullptr);
  // The helper selects a row and reads eight flags in turn: name and notes read-only, role locked,
  // share row hidden, and the remove, re-invite, save and invite buttons disabled. Both the own
  // row and another member's give true throughout. The delete button offers to leave the box,
  // since this user does not own it.
  EXPECT_EQ(Eval(pagetest::kJsHelpers + R"(
    const states = (row) => {
      $(row).click();
      return [$("userName").readOnly, $("userNotes").readOnly, $("userRole").disabled, $("shareRow").hidden,
              ...["btnRemove", "btnReinvite", "btnSaveUser", "btnInvite"].map((b) => $(b).disabled)];
    };
    const tabs = [...document.querySelectorAll("#tabs .strip [for]")].filter((l) => !l.hidden).map((l) => l.getAttribute("for"));
    return [states("row2"), states("row3"), $("row2").className.includes("user"), $("row2").title, tabs,
            $("btnDeleteBox").textContent.trim()];)",
                 d),
            R"([[true,true,true,true,true,true,true,true],[true,true,true,true,true,true,true,true],)"
            R"(true,"Das bin ich",["users","props"],"koravel verlassen"])");
  // The share list is not merely hidden: with this provider version it is not asked for at all.
  EXPECT_TRUE(Calls("shareGetList").empty());
}

TEST_F(BoxPropsDialogs, FailedShareListHidesSharingAndLeavesMetaUnwritten) {
  sharesReply_ = R"({"status":"ERROR","ec":7,"desc":"unreachable"})";
  auto d = Open("boxProps", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  // The save still succeeds, and it writes name, notes and role. Only the 810 call with the meta
  // data is left out, as the calls below show; writing it without having read it would replace
  // what the member has stored there.
  EXPECT_EQ(Eval(pagetest::kById + R"(
    $("row2").click();
    const p = await import("app://html/boxProps.js");
    const shown = [$("sharesTab").hidden, $("shareRow").hidden, p.BoxProps.sharingWorks];
    return [shown, await p.saveUser()];)",
                 d),
            "[[true,true,false],true]");
  // Meta was never read in clear, so it is not written back.
  EXPECT_EQ(Calls("setUser"), (std::vector<std::string>{R"(setUser["U1","wes@x.test",805,"Wes"])",
                                                         R"(setUser["U1","wes@x.test",806,"n2"])",
                                                         R"(setUser["U1","wes@x.test",807,"3"])"}));
}

TEST_F(BoxPropsDialogs, SharesBlockDeletingTheBoxAndAreDeletedAfterYes) {
  auto d = Open("boxProps", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  // The list was already loaded when the dialog opened, so the reload after the deletion is
  // counted from here.
  const size_t lists = Calls("shareGetList").size();
  // The first click is answered with a refusal because shares exist. The share's delete button is
  // then pressed twice, once cancelled and once confirmed. A single shareDelete call afterwards
  // shows that the cancelled one sent nothing.
  EXPECT_EQ(Eval(pagetest::kJsHelpers + R"(
    $("btnDeleteBox").click();
    const refused = await press("ok");
    $("shareTable").querySelector("button.delete").click();
    await press("cancel");
    $("shareTable").querySelector("button.delete").click();
    const asked = await press("yes");
    return [refused, asked];)",
                 d),
            R"(["This koravel has public shares. Please delete them before you delete the koravel.",)"
            R"("Do you really want to delete this share? Its link will stop working."])");
  // Deleting and loading the list again go on after the message box has closed, hence the wait.
  // The shareDelete call is compared after it because it comes before the reload.
  EXPECT_TRUE(RunUntil([&] { return Calls("shareGetList").size() == lists + 1; }));
  EXPECT_EQ(Calls("shareDelete"), std::vector<std::string>{R"(shareDelete["U1","ab12cd"])"});
  EXPECT_EQ(dialogs_.size(), 1u) << "no delete dialog opened";
}

TEST_F(BoxPropsDialogs, OkSavesNameDescriptionAndLocalDefaultUnlessTheNameIsRefused) {
  // Makes the engine refuse the name only; description and local default would still be accepted
  // if the dialog went on to send them.
  boxInfoErrors_["403"] = R"({"status":"ERROR","ec":328,"desc":""})";
  auto d = Open("boxProps", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  // "a/b" is turned down by the dialog itself, "Taken" by the engine. Both end in a message box,
  // and the dialog stays open, so the second try uses the same window.
  EXPECT_EQ(Eval(pagetest::kJsHelpers + R"(
    $("boxName").value = "a/b";
    $("btnOk").click();
    await press("ok");
    $("boxName").value = "Taken";
    $("btnOk").click();
    await press("ok");
    return true;)",
                 d),
            "true");
  EXPECT_EQ(Calls("setBoxInfo"), std::vector<std::string>{R"(setBoxInfo["U1",403,"Taken"])"})
      << "a name with a slash never reaches the engine; a refused one ends the save";
  // Reads the value directly, because Result would wait for its whole time limit when the dialog
  // is meant to stay open.
  EXPECT_EQ(Eval("return window.result;"), R"("open")");

  boxInfoErrors_.clear();
  host_.calls.clear();
  // The click is put off with setTimeout so that this script can return its answer before the save
  // closes the window it runs in.
  Eval(pagetest::kById + R"(
    $("boxName").value = "Plans <2027>";
    $("boxDesc").value = "line";
    $("boxLocalOn").checked = false;
    setTimeout(() => $("btnOk").click(), 0);
    return true;)",
       d);
  EXPECT_EQ(Result(), "true");
  // The name goes first, so a refusal there leaves the rest unwritten. The box name may contain <
  // and >, unlike a member's name, and is sent unescaped. The checkbox is sent as the text
  // "false".
  EXPECT_EQ(Calls("setBoxInfo"),
            (std::vector<std::string>{R"(setBoxInfo["U1",403,"Plans <2027>"])", R"(setBoxInfo["U1",404,"line"])",
                                      R"(setBoxInfo["U1",411,"false"])"}));
}

TEST_F(BoxPropsDialogs, InvitationMailCarriesThePersonalMessage) {
  info_ = Info("me@x.test", 0xFFFFFF, "5.1.2", "Box <i>");
  auto d = Open("inviteUser", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  // Setting value from script fires no event, so the input event is sent by hand to make the
  // dialog look at the address and enable its button. The name " N@ " is refused first. The second
  // set of values has outer spaces, a double space, mark-up and an entity, so that trimming and
  // escaping show in the mail. The last click is delayed so the script can finish first.
  EXPECT_EQ(Eval(pagetest::kJsHelpers + R"(
    const first = [$("message").value, $("role").value, $("btnInvite").disabled];
    $("email").value = "nina@mail";
    $("email").dispatchEvent(new Event("input", { bubbles: true }));
    $("name").value = " N@ ";
    $("btnInvite").click();
    const refused = await press("ok");
    $("name").value = " Nina ";
    $("role").value = "4";
    $("notes").value = "  note ";
    $("message").value = "Hi [NAME],\nline  two <b>&amp; [SENDER]\n";
    setTimeout(() => $("btnInvite").click(), 0);
    return [first, refused];)",
                 d),
            R"([["Hello [NAME],\n\nI would like to invite you to the koravel 'Box <i>'.\n\nBest regards,\nSam & Co","3",true],)"
            R"("A name must not contain the characters <, > or @."])");
  EXPECT_EQ(Eval(pagetest::kJsHelpers + "return await pressLater('ok');", d), R"("The invitation has been sent.")");
  EXPECT_EQ(Result(), "true");
  // The values in the order of the placeholders in kTemplate, each escaped for HTML: "Sam & Co"
  // becomes "Sam &amp; Co" and the & in the home page's address becomes &amp; too.
  const std::string values = "Nina|Sam &amp; Co|Box &lt;i&gt;|Prov &lt;One&gt;|https://provider.test/|"
                             "https://home.test/?a=1&amp;b=2|DE";
  // The message is escaped as text, so a typed "&amp;" turns into "&amp;amp;". The line break
  // becomes <br/>, the two spaces become one &nbsp;, the placeholders are filled, and the line
  // break at the end is dropped.
  const std::string body = "<p>" + values + "</p><div>Hi Nina,<br/>line&nbsp;two &lt;b&gt;&amp;amp; Sam &amp; Co</div>";
  // Name and notes arrive trimmed, and the role is a number here, unlike the text that setUser
  // gets. The subject keeps "Box <i>" as it is, since it is plain text; only the body is escaped.
  EXPECT_EQ(Calls("addUser"), std::vector<std::string>{R"(addUser["U1",4,"nina@mail","Nina","note","",)" +
                                                       S("koravel invitation for Box <i>") + "," + S(body) + "]"});
  // The message is kept for the box as Base64 of its UTF-8 text.
  EXPECT_EQ(host_.Setting("messageTemplates", "U1"), "SGkgW05BTUVdLApsaW5lICB0d28gPGI+JmFtcDsgW1NFTkRFUl0=");
}

// An invitation that did not go shows one error window naming the address
// it was for, with the reason the engine gave under "Further information";
// the invitation dialog stays open to try again.
TEST_F(BoxPropsDialogs, AnInvitationThatDidNotGoNamesItsAddressAndReasonInTheErrorWindow) {
  // The backslashes belong to the text: desc is a JSON string that itself contains JSON, so its
  // inner quotes must be escaped. Once the answer is parsed, desc reads as an object with email
  // and details.
  const std::string details = R"({\"email\":\"nina@mail.test\",\"details\":\"the mail server did not take the mail: )"
                              R"(550 no such user\"})";
  // The first two replies carry the same details under different codes, so the message must follow
  // the code. The third has a plain sentence as desc instead of JSON; the window then says that
  // there is no further information and still names the address that was typed.
  struct Case {
    std::string reply, message, description;
  } const cases[] = {
      {R"({"status":"ERROR","ec":321,"desc":")" + details + R"("})", "Failed inviting nina@mail.test.",
       "the mail server did not take the mail: 550 no such user"},
      {R"({"status":"ERROR","ec":336,"desc":")" + details + R"("})",
       "nina@mail.test is now a member of this koravel, but the invitation could not be sent. The member is listed "
       "as not yet accepted and can be invited again.",
       "the mail server did not take the mail: 550 no such user"},
      {R"({"status":"ERROR","ec":321,"desc":"Failed adding user nina@mail.test."})", "Failed inviting nina@mail.test.",
       "There is no further information on this error."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    addUserReply_ = c.reply;
    // The recorded calls and collected windows pile up over the cases, so both are compared with
    // counts taken in this round.
    const size_t calls = Calls("addUser").size();
    auto d = Open("inviteUser", R"({ uid: "U1" })");
    ASSERT_NE(d, nullptr);
    const size_t before = dialogs_.size();
    Eval(pagetest::kJsHelpers + R"(
      $("email").value = "nina@mail.test";
      $("email").dispatchEvent(new Event("input", { bubbles: true }));
      await until(() => !$("btnInvite").disabled);
      setTimeout(() => $("btnInvite").click(), 0);
      return true;)",
         d);
    // Waiting for the call first tells two failures apart: an invitation that was never sent, and
    // one that was sent but brought up no error window.
    ASSERT_TRUE(RunUntil([&] { return Calls("addUser").size() == calls + 1; }));
    ASSERT_TRUE(RunUntil([&] { return dialogs_.size() > before; }));
    auto error = dialogs_.back();
    // The window exists before its page has filled in the texts. The page marks itself with
    // data-ready, and message and description are read only after that.
    ASSERT_TRUE(RunUntil([&] { return Eval("return document.body.dataset.ready ?? '';", error) == R"("1")"; }));
    EXPECT_EQ(Eval("return document.getElementById('msg').textContent;", error), Q(c.message));
    EXPECT_EQ(Eval("return document.getElementById('desc').textContent;", error), Q(c.description));
    EXPECT_EQ(dialogs_.size(), before + 1);
    EXPECT_EQ(Calls("addUser").size(), calls + 1);
    EXPECT_EQ(Eval("return window.result;"), R"("open")");
    error->Close();
    d->Close();
    // Open sets window.result to "open" for the next case. If the old dialog's value came in after
    // that, it would overwrite the mark and the next case would take its dialog for closed.
    ASSERT_TRUE(RunUntil([&] { return Eval("return window.result;") != R"("open")"; }));
  }
}

// The error window over the invitation takes the user's keys as it shows,
// though they went to the invitation until then: Escape or Return closes
// it, and only it; the invitation keeps what the user typed and takes the
// keys again.
TEST_F(BoxPropsDialogs, EscapeOrReturnClosesTheErrorWindowOverTheInvitationAndOnlyIt) {
  addUserReply_ = R"({"status":"ERROR","ec":321,"desc":"Failed adding user nina@mail.test."})";
  for (const char *key : {"Escape", "Return"}) {
    SCOPED_TRACE(key);
    auto d = Open("inviteUser", R"({ uid: "U1" })");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Eval(pagetest::kJsHelpers + R"(
      $("email").value = "nina@mail.test";
      $("email").dispatchEvent(new Event("input", { bubbles: true }));
      $("email").focus();
      $("email").setSelectionRange(14, 14);
      await until(() => !$("btnInvite").disabled);
      return true;)",
                   d),
              "true");
    // PressKeys names no window, so the keys go to whichever has the focus. The invitation is
    // given it first, as it would be for a user who has just typed there.
    ASSERT_TRUE(pagetest::FocusWindow(d));
    const size_t before = dialogs_.size();
    Eval(R"(setTimeout(() => document.getElementById("btnInvite").click(), 0); return true;)", d);
    ASSERT_TRUE(RunUntil([&] { return dialogs_.size() > before; }));
    auto error = dialogs_.back();
    ASSERT_TRUE(RunUntil([&] { return Eval("return document.body.dataset.ready ?? '';", error) == R"("1")"; }));

    // The focus is not moved to the error window by the test: that the key reaches it is part of
    // what is tested.
    ASSERT_TRUE(pagetest::PressKeys({key}));
    EXPECT_TRUE(RunUntil([&] { return !error->IsOpen(); }));
    ASSERT_TRUE(d->IsOpen());
    // A second effect of the same key would have closed the invitation. That it is open and takes
    // this x without being focused again shows that the keys went back to it.
    ASSERT_TRUE(pagetest::PressKeys({"x"}));
    EXPECT_TRUE(RunUntil([&] { return Eval(R"(return document.getElementById("email").value;)", d) == R"("nina@mail.testx")"; }))
        << Eval(R"(return document.getElementById("email").value;)", d);
    EXPECT_EQ(Eval("return window.result;"), R"("open")");
    d->Close();
    ASSERT_TRUE(RunUntil([&] { return Eval("return window.result;") != R"("open")"; }));
  }
}

// An invitation whose post got no answer, and whose outcome a look at the
// provider could not tell either, waits for the engine to send it: the
// dialog tells exactly that as a notice, in the user's language, naming the
// address (never "is now a member", and no error window), and its work is
// done.
TEST_F(BoxPropsDialogs, AnInvitationWaitingToBeSentIsToldAsANoticeNotAsAMemberMade) {
  const std::string details = R"({\"email\":\"nina@mail.test\",\"details\":\"inviting nina@mail.test: no answer; )"
                              R"(whether the provider made the member is not known\"})";
  struct Case {
    const char *lang;
    std::string notice;
  } const cases[] = {
      {"en", "The invitation of nina@mail.test is waiting to be sent and will go by itself as soon as it can. You will "
             "be told once it has been sent; there is no need to invite nina@mail.test again."},
      {"de", "Die Einladung an nina@mail.test wartet auf den Versand und wird von selbst gesendet, sobald es möglich "
             "ist. Sie werden benachrichtigt, sobald sie gesendet wurde; nina@mail.test muss nicht erneut eingeladen "
             "werden."},
  };
  addUserReply_ = R"({"status":"ERROR","ec":337,"desc":")" + details + R"("})";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lang);
    const size_t calls = Calls("addUser").size();
    auto d = Open("inviteUser", R"({ uid: "U1" })", c.lang);
    ASSERT_NE(d, nullptr);
    const size_t before = dialogs_.size();
    // The script waits for the message box and reads its class before pressing Ok, since the class
    // is what marks it as a notice. The text returned by pressLater is compared with the one in
    // the dialog's language, where the address appears twice.
    const std::string shown = Eval(pagetest::kJsHelpers + R"(
      $("email").value = "nina@mail.test";
      $("email").dispatchEvent(new Event("input", { bubbles: true }));
      await until(() => !$("btnInvite").disabled);
      setTimeout(() => $("btnInvite").click(), 0);
      const box = await until(() => document.querySelector("dialog.vx-msgbox[open]"));
      return [box.className, await pressLater("ok")];)",
                                   d);
    EXPECT_EQ(shown, R"(["vx-msgbox vx-msgbox-information",)" + Q(c.notice) + "]");
    // Unlike after a failed invitation, the dialog closes by itself with true, so the loop needs
    // no Close before the next language.
    EXPECT_EQ(Result(), "true");
    EXPECT_EQ(dialogs_.size(), before) << "an error window opened";
    EXPECT_EQ(Calls("addUser").size(), calls + 1);
  }
}

// The message field greets the name as it is typed; the message kept for
// the box's next invitation keeps the placeholder in its place.
TEST_F(BoxPropsDialogs, TheMessageGreetsTheTypedNameAndKeepsItsPlaceholder) {
  info_ = Info("me@x.test", 0xFFFFFF, "5.1.2", "Plans");
  auto d = Open("inviteUser", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  // Records the message at four moments: no name yet, name typed in two steps, name cleared and
  // name typed again. The text added in between contains "Nina" as a word; when the name is
  // cleared, that one turns into [NAME] as well. slice(-2, -1) picks the line before the last. The
  // outer spaces of " Nina " do not get into the greeting.
  EXPECT_EQ(Eval(pagetest::kJsHelpers + R"(
    const type = (id, text) => {
      $(id).value = text;
      $(id).dispatchEvent(new Event("input", { bubbles: true }));
    };
    const first = () => $("message").value.split("\n")[0];
    type("email", "nina@mail");
    const seen = [first()];
    type("name", "Nin");
    type("name", "Nina");
    seen.push(first());
    type("message", $("message").value.replace("Best regards,", "See you, Nina. Best regards,"));
    type("name", "");
    seen.push($("message").value.split("\n").slice(-2, -1)[0]);
    type("name", " Nina ");
    seen.push(first());
    setTimeout(() => $("btnInvite").click(), 0);
    return seen;)",
                 d),
            R"(["Hello [NAME],","Hello Nina,","See you, [NAME]. Best regards,","Hello Nina,"])");
  EXPECT_EQ(Eval(pagetest::kJsHelpers + "return await pressLater('ok');", d), R"("The invitation has been sent.")");
  EXPECT_EQ(Result(), "true");
  // The mail carries the name wherever the kept message has the placeholder, also in the line
  // typed by hand. An empty line comes out as two <br/>.
  const std::string body =
      "<p>Nina|Sam &amp; Co|Plans|Prov &lt;One&gt;|https://provider.test/|https://home.test/?a=1&amp;b=2|DE</p>"
      "<div>Hello Nina,<br/><br/>I would like to invite you to the koravel 'Plans'.<br/><br/>"
      "See you, Nina. Best regards,<br/>Sam &amp; Co</div>";
  EXPECT_EQ(Calls("addUser"), std::vector<std::string>{R"(addUser["U1",3,"nina@mail","Nina","","",)" +
                                                       S("koravel invitation for Plans") + "," + S(body) + "]"});
  // "Hello [NAME],\n\nI would like to invite you to the koravel 'Plans'.\n\nSee you, [NAME]. Best
  // regards,\nSam & Co"
  EXPECT_EQ(host_.Setting("messageTemplates", "U1"),
            "SGVsbG8gW05BTUVdLAoKSSB3b3VsZCBsaWtlIHRvIGludml0ZSB5b3UgdG8gdGhlIGtvcmF2ZWwgJ1BsYW5zJy4KClNlZSB5b3Us"
            "IFtOQU1FXS4gQmVzdCByZWdhcmRzLApTYW0gJiBDbw==");
}

// Re-invite hands the invitation dialog the member's address, name, notes
// and the chosen role; the dialog shows them with the message stored for
// the box. (The dialog's window is caught as it opens and its parameter
// record asked for as the new window would ask.)
TEST_F(BoxPropsDialogs, ReinviteOpensTheInvitationFilledWithTheMemberAndStoredMessage) {
  host_.settings[{"messageTemplates", "U1"}] = "R3LDvMOfZSDinJM=";  // "Grüße ✓"
  auto d = Open("boxProps", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  // window.open is replaced before the click, so no real window appears and its name can be
  // caught. The request posted to this same window also arrives at the listener; comparing the
  // type with "vx-params" lets only the answer through. The role is the one just chosen, 4, though
  // Wes is stored with 3, and the count of 5 keys shows that nothing else is handed over.
  const std::string args = Eval(pagetest::kJsHelpers + R"(
    let name = "", url = "";
    window.open = (u, n) => { url = u; name = n; return { closed: false }; };
    $("row2").click();
    $("userRole").value = "4";
    $("btnReinvite").click();
    await until(() => name);
    const params = await new Promise((resolve) => {
      const listen = (e) => {
        if (e.data?.type !== "vx-params") return;
        removeEventListener("message", listen);
        resolve(e.data.params);
      };
      addEventListener("message", listen);
      postMessage({ type: "vx-params?", name }, "*");
    });
    const a = params.extraArgs;
    return [url, a.uid, a.email, a.name, a.notes, a.roleId, Object.keys(a).length];)",
                                d);
  EXPECT_EQ(args, R"(["app://html/inviteUser.html","U1","wes@x.test","Wes","n2",4,5])");
  // The replaced window.open created no dialog, so the invitation is opened here with the same
  // five values.
  auto invite = Open("inviteUser", R"({ uid: "U1", email: "wes@x.test", name: "Wes", notes: "n2", roleId: 4 })");
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(Eval(pagetest::kById + R"(
    return [$("email").value, $("name").value, $("notes").value, $("role").value, $("message").value,
            $("btnInvite").disabled];)",
                 invite),
            R"(["wes@x.test","Wes","n2","4","Grüße ✓",false])");
}

// Every text of both dialogs comes from the table of the page's language.
TEST_F(BoxPropsDialogs, BothDialogsShowFourLanguagesWithoutRawKeys) {
  // A null heading means that no wording is fixed for that language; the heading is then only
  // compared with the language table.
  struct Case {
    const char *lang, *heading;
  };
  for (const Case &c : {Case{"en", "koravel properties"}, Case{"de", "koravel-Eigenschaften"}, Case{"fr", nullptr},
                        Case{"cn", nullptr}}) {
    for (const char *page : {"boxProps", "inviteUser"}) {
      SCOPED_TRACE(std::string(c.lang) + " " + page);
      auto d = Open(page, R"({ uid: "U1" })", c.lang);
      ASSERT_NE(d, nullptr);
      // Keys are gathered from the texts, the titles and the role options. missing lists those
      // without a translation, raw counts options and buttons that show something other than their
      // translation, and the demand for more than 10 keys keeps an empty page from passing. The
      // heading comes last so that it can be cut off and checked separately.
      const std::string answer = Eval(R"(const { Lang } = await import("app://tp/lang.js");
        const keys = [...document.querySelectorAll("[data-lang-key]")].map((e) => e.getAttribute("data-lang-key"))
          .concat([...document.querySelectorAll("[data-lang-title]")].map((e) => e.getAttribute("data-lang-title")))
          .concat([...document.querySelectorAll("option[data-token]")].map((o) => o.dataset.token));
        const missing = keys.filter((k) => Lang.translate(k) === undefined);
        const raw = [...document.querySelectorAll("option[data-token]")].filter((o) => o.textContent !== Lang.text(o.dataset.token))
          .concat([...document.querySelectorAll("button[data-title-key]")].filter((b) => b.title !== Lang.text(b.dataset.titleKey)));
        const heading = document.querySelector("h3").textContent.trim();
        return [document.documentElement.lang, missing, raw.length, keys.length > 10,
                heading === Lang.text()" + Q(std::string(page) == "boxProps" ? "Box properties" : "Invite user") +
                                      R"(), heading];)",
                                      d);
      // The page's lang attribute is compared with pagetest::Tag of the language and not with the
      // table's own name for it.
      const std::string head = std::string("[\"") + pagetest::Tag(c.lang) + R"(",[],0,true,true,)";
      EXPECT_EQ(answer.substr(0, head.size()), head) << answer;
      if (c.heading && std::string(page) == "boxProps") {
        EXPECT_EQ(answer.substr(head.size()), S(c.heading) + "]");
      }
      d->Close();
      dialogs_.clear();
    }
  }
}

// Both dialogs ask for the width their sheet is laid out for and the
// height of their content, not the engine's 800 by 600; the box
// properties' tabs are as high as the highest, so choosing another keeps
// the window's size.
TEST_F(BoxPropsDialogs, BothDialogsAreAsHighAsTheirContent) {
  // The expected width of each dialog; the height has no fixed value and is measured against the
  // content.
  const std::pair<const char *, int> pages[] = {{"boxProps", 700}, {"inviteUser", 600}};
  for (const auto &[page, width] : pages) {
    sized_.clear();
    auto d = Open(page, R"({ uid: "U1" })");
    ASSERT_NE(d, nullptr) << page;
    // The size the page asked for last, once it holds the content as laid
    // out now: the content may still grow after the first ask (the member
    // rows, fonts), and the page asks again then.
    std::vector<int> g;
    int content = 0;
    // Index 3 is the height, index 2 the width. The window may be up to 40 pixels higher than the
    // lower edge of the content, to leave room for the frame: for content ending at 560, heights
    // from 560 to 600 pass.
    const bool fitted = RunUntil([&] {
      if (sized_.empty()) return false;
      g = sized_.back();  // a copy: the page may resize again meanwhile
      content = std::stoi(Eval("return Math.ceil(document.getElementById('content').getBoundingClientRect().bottom);", d));
      return g[3] >= content && g[3] <= content + 40;
    });
    // Must stop the test, because the lines after it index into g.
    ASSERT_FALSE(g.empty()) << page << " asked for no size";
    EXPECT_EQ(g[2], width) << page;
    EXPECT_TRUE(fitted) << page << ": asked " << g[3] << " for content " << content;
    d->Close();
  }
  auto d = Open("boxProps", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  // The tabs are changed with mousedown events, and the height of each tab's panel is read while
  // it is shown; a hidden one would measure 0, which the last condition rejects. If the heights
  // differ, the list itself is returned, so the failure prints the numbers.
  EXPECT_EQ(Eval(R"(const heights = [];
    for (const tab of document.querySelectorAll("#tabs .strip [for]")) {
      tab.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));
      heights.push(document.getElementById(tab.getAttribute("for")).offsetHeight);
    }
    return heights.every((h) => h === heights[0]) && heights[0] > 0 ? true : heights;)", d),
            "true");
}

// The owner's row carries the member symbol of the icon set (a mask), not
// a character a font may lack; the invitation names its box, as text.
TEST_F(BoxPropsDialogs, TheOwnersMarkIsASymbolAndTheInvitationNamesItsBox) {
  auto d = Open("boxProps", R"({ uid: "U1" })");
  ASSERT_NE(d, nullptr);
  // The content of ::before is an empty string, so the symbol is drawn by the mask on a box 14
  // pixels wide. The script also checks that the cell's text does not contain the character
  // U+1F464; the escape reaches JavaScript untouched because it stands in a raw string.
  EXPECT_EQ(Eval(R"(const row = document.querySelector("#userTable tr.owner");
    const mark = getComputedStyle(row.cells[0], "::before");
    const mask = mark.webkitMaskImage || mark.maskImage;
    return [mark.content, /user\.svg/.test(mask), row.cells[0].textContent.includes("\u{1F464}"), mark.width];)", d),
            R"(["\"\"",true,false,"14px"])");
  d->Close();

  info_ = Info("me@x.test", 0xFFFFFF, "5.1.2", kHostile);
  auto invite = Open("inviteUser", R"({ uid: "U1" })");
  ASSERT_NE(invite, nullptr);
  // The name must be there in full as text, with no img element made from it and window.pwned
  // unset. Checking the text alone would not show whether an element had been created beside it.
  EXPECT_EQ(Eval(R"(const p = document.getElementById("intoBox");
    return [p.hidden, p.textContent, p.querySelectorAll("img").length, window.pwned ?? null];)", invite),
            "[false," + pagetest::J(std::string("Into the koravel: ") + kHostile) + ",0,null]");
}

}  // namespace
