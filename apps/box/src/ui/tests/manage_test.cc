/*
 * The manage dialog (app://html/manage.html) and the subscribe dialog
 * (app://html/subscribe.html) in real windows under Xvfb. A host page opens
 * them through the common page base as the main page does (a page of the
 * same box, so the dialogs reach it as their opener); the window's
 * natives, which its dialogs share, answer from this fixture's state (the
 * quota, the invitation list, invitations by key, box infos) and record
 * every call, so each test reads what the dialogs asked of the engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "page_support.h"
#include "ui_engine.h"
#include "utils.h"

namespace {

using pagetest::Args;
using pagetest::AsText;
using pagetest::Q;
using pagetest::RunUntil;
using pagetest::S;
using pagetest::Wait;

constexpr const char *kHostile = "<img src=x onerror=window.pwned=1>";

// A box row of the invitation query.
struct Row {
  std::string uid, name, desc, tpl, from, date;
  bool checked = false, owner = false;
  std::string Json() const {
    return R"({"Uid":)" + Q(uid) + R"(,"Checked":)" + (checked ? "true" : "false") + R"(,"Owner":)" +
           (owner ? "true" : "false") + R"(,"Name":)" + Q(name) + R"(,"Description":)" + Q(desc) +
           R"(,"Data":)" + Q("data-" + uid) + R"(,"Tpl":)" + Q(tpl) + R"(,"From":)" + Q(from) + R"(,"Date":)" +
           Q(date) + "}";
  }
};

// An invitation the shell holds under a key.
struct Invite {
  std::string boxName, perms, senderName, senderEmail, desc;
};

class Manage : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = pagetest::NewWindow();
    DefineHost();
    pagetest::CollectDialogs(dialogs_);
    ui::Result r = pagetest::OpenPage(window_, "app://html/getBoxRoot.html");
    ASSERT_TRUE(r.ok) << r.error;
    rows_ = {
        {"u-own", "Own box", "mine", "Blank tpl", "me@test", "2026/12/01 10:00:00", true, true},
        {"u-member", "Team", "shared work", "Blank tpl", "boss@test", "2026/11/02 09:00:00", true, false},
        {"u-new", kHostile, kHostile, "Invited by tpl", kHostile, "2026-12-10", false, false},
    };
    invites_[41] = {"Team Two", "1", "Ann", "ann@test", "second"};
    invites_[42] = {"Fresh", "7", "", "bob@test", "third"};
    keyOf_["data-u-new"] = 41;
    keyOf_["data-u-fresh"] = 42;
  }
  void TearDown() override { pagetest::CloseAll(); }

  void DefineHost() {
    auto ok = [](const std::string &extra = "") { return ui::Result::Ok(R"({"status":"OK")" + extra + "}"); };
    auto fail = [](int ec) { return ui::Result::Ok(R"({"status":"ERROR","ec":)" + std::to_string(ec) + R"(,"desc":""})"); };
    // The settings are never kept: every read gives its default.
    host_.appVersion = "5.1.7";
    host_.keepWrites = false;
    host_.Define(window_);
    window_->DefineNative("getMetrics", [this](const std::string &) {
      calls_.push_back("getMetrics");
      return ui::Result::Ok(metrics_);
    });
    window_->DefineNative("getInvites", [this](const std::string &json) {
      auto a = Args(json);
      calls_.push_back("getInvites" + (a.size() > 1 ? a[1] : ""));
      auto id = a.size() == 3 ? ui::CallbackId(a[2]) : std::nullopt;
      if (!id) return ui::Result::Fail("no callback");
      std::string list;
      const std::string query = AsText(a[1]);
      for (const Row &r : rows_) {
        if (!query.empty() && r.name.find(query) == std::string::npos) continue;
        if (!list.empty()) list += ',';
        list += r.Json();
      }
      const bool more = query.empty() && hasMore_;
      const std::string data = R"({"status":"OK","hasMore":)" + std::string(more ? "true" : "false") +
                               R"(,"invites":null,"boxes":[)" + list + "]}";
      window_->InvokeCallback(*id, R"([{"status":"OK","data":)" + Q(data) + "}]", true);
      return ui::Result::Ok(R"({"status":"OK"})");
    });
    window_->DefineNative("getBoxInfo", [this, fail](const std::string &json) {
      auto a = Args(json);
      const std::string uid = a.empty() ? "" : AsText(a[0]);
      calls_.push_back("getBoxInfo" + json);
      if (!installed_.count(uid)) return fail(48);
      return ui::Result::Ok(R"({"status":"OK","data":"{}"})");
    });
    window_->DefineNative("readInvite", [this, fail](const std::string &json) {
      calls_.push_back("readInvite" + json);
      auto a = Args(json);
      const std::string data = a.empty() ? "" : AsText(a[0]);
      if (readFails_.count(data)) return fail(readFails_[data]);
      auto it = keyOf_.find(data);
      if (it == keyOf_.end()) return fail(332);
      return ui::Result::Ok(R"({"status":"OK","data":)" + std::to_string(it->second) + "}");
    });
    window_->DefineNative("inviteGet", [this, fail](const std::string &json) {
      auto a = Args(json);
      if (a.size() != 2) return ui::Result::Fail("inviteGet params");
      auto it = invites_.find(std::atoi(a[0].c_str()));
      if (it == invites_.end()) return fail(89);
      const Invite &inv = it->second;
      const std::map<int, std::string> fields = {{504, inv.boxName}, {503, inv.perms}, {502, inv.senderName},
                                                 {501, inv.senderEmail}, {505, inv.desc}};
      auto f = fields.find(std::atoi(a[1].c_str()));
      return ui::Result::Ok(R"({"status":"OK","data":)" + Q(f == fields.end() ? "" : f->second) + "}");
    });
    window_->DefineNative("inviteValidate", [this, fail](const std::string &json) {
      calls_.push_back("inviteValidate" + json);
      return validateCode_ ? fail(validateCode_) : ui::Result::Ok(R"({"status":"OK"})");
    });
    for (const char *name : {"inviteSet", "inviteInstall", "inviteInstallAsync", "inviteClean", "deleteBox",
                             "doSubscribe"}) {
      window_->DefineNative(name, [this, name, ok](const std::string &json) {
        calls_.push_back(name + json);
        return ok();
      });
    }
  }

  std::string Eval(const std::string &body, const std::shared_ptr<ui::Window> &w = nullptr) {
    return pagetest::EvalOk(w ? w : window_, body);
  }

  // Opens url from the host page in lang with extraArgs (a script value);
  // the host's promise sets window.closedWith. Returns the dialog once its
  // page has started (with waitReady; else at once, for a dialog that asks
  // or closes while it starts).
  std::shared_ptr<ui::Window> Open(const std::string &page, const std::string &extraArgs = "null",
                                   const std::string &lang = "en", bool waitReady = true) {
    const size_t before = dialogs_.size();
    Eval("const lang = " + Q(lang) + ";\nconst extra = " + extraArgs + ";\nconst page = " + Q(page) + R"(;
      const c = await import("app://ts/common.js");
      if (!window.hostStarted) { window.hostStarted = true; await c.commonReady(window); }
      const { Lang } = await import("app://tp/lang.js");
      await Lang.setLanguage(lang);
      window.closedWith = "open";
      c.openDialog("app://html/" + page, extra, page === "manage.html" ? "manageWin" : "")
       .then((v) => { window.closedWith = v === undefined ? "nothing" : v; });
      return true;)");
    std::shared_ptr<ui::Window> d = Dialog(page, before);
    if (d && waitReady) {
      EXPECT_TRUE(pagetest::WaitReady(d));
    }
    return d;
  }

  // The first dialog showing page opened after the first `from` dialogs.
  std::shared_ptr<ui::Window> Dialog(const std::string &page, size_t from = 0) {
    std::shared_ptr<ui::Window> found;
    EXPECT_TRUE(RunUntil([&] {
      for (size_t i = from; i < dialogs_.size() && !found; ++i)
        if (dialogs_[i]->Uri().find(page) != std::string::npos) found = dialogs_[i];
      return found != nullptr;
    })) << page;
    return found;
  }

  // Waits for a message box in w and presses the button with id `button`;
  // the box's text.
  std::string Answer(const std::shared_ptr<ui::Window> &w, const std::string &button) {
    EXPECT_TRUE(RunUntil([&] { return Eval("return !!document.querySelector('dialog.vx-msgbox');", w) == "true"; }));
    return AsText(Eval("const box = document.querySelector('dialog.vx-msgbox');\n"
                "const text = box.querySelector('.vx-msgbox-content').textContent;\n"
                "box.querySelector('button[data-id=" + Q(button) + "]').click();\nreturn text;", w));
  }

  // What the host's dialog closed with (JSON), or open.
  std::string ClosedWith() { return AsText(Eval("return window.closedWith;")); }

  std::vector<std::string> CallsOf(const std::string &prefix) const {
    std::vector<std::string> out;
    for (const auto &c : calls_)
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
  }

  pagetest::FakeHost host_;
  std::shared_ptr<ui::Window> window_;
  std::vector<std::shared_ptr<ui::Window>> dialogs_;
  std::vector<std::string> calls_;
  std::vector<Row> rows_;
  std::map<int, Invite> invites_;
  std::map<std::string, int> keyOf_;
  std::map<std::string, int> readFails_;
  std::set<std::string> installed_ = {"u-own", "u-member"};
  std::string metrics_ = R"({"status":"OK","boxCurrent":512,"boxMax":1024})";
  bool hasMore_ = true;
  int validateCode_ = 0;
};

constexpr const char *kM = "const m = await import(\"app://html/manage.js\");\n";

TEST_F(Manage, ListsBoxesWithQuotaFooterAndHostileNamesAsTextAndSearches) {
  auto d = Open("manage.html");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Eval(R"(const rows = Array.from(document.querySelectorAll("#boxRows tr")).map((tr) => {
      const box = tr.querySelector("input");
      return [tr.cells[0].className, box.checked, box.getAttribute("subscribeBox"), box.getAttribute("value"),
              box.getAttribute("owner"), tr.cells[0].textContent, tr.cells[1].textContent, tr.cells[2].textContent,
              tr.cells[3].textContent];
    });
    return [rows, document.querySelector("#boxRows img") === null, window.pwned === undefined,
            document.getElementById("moreBoxes").hidden, document.getElementById("noBoxes").hidden,
            document.getElementById("hits").textContent, document.getElementById("hits").title,
            document.getElementById("useText").textContent, document.getElementById("quota").hidden,
            document.body.classList.contains("busy"), document.title];)",
                 d),
            std::string(R"([[["icoBoxOwn",true,"u-own","Own box","true","Own box","mine","Myself","2026/12/01 10:00:00"],)"
                        R"(["icoBox",true,"u-member","Team","false","Team","shared work","boss@test","2026/11/02 09:00:00"],)"
                        R"(["icoBox",false,"u-new",)") +
                S(kHostile) + "," + R"("false",)" + S(kHostile) + "," + S(kHostile) + "," +
                S(std::string("Invited by ") + kHostile) +
                R"(,"2026-12-10"]],true,true,false,true,"3","Number of koravels found","You use 512 MB of 1.0 GB.",false,false,"Manage koravels"])");
  // The quota is read before the list, never beside it.
  EXPECT_EQ(calls_, (std::vector<std::string>{"getMetrics", R"(getInvites"")"}));

  // A search (Enter and the keypad's Enter) loads again with the query; no
  // match shows "No boxes" and no footer.
  Eval(R"(const f = document.getElementById("search");
          f.value = "zzz";
          f.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
          return true;)", d);
  EXPECT_TRUE(RunUntil([&] { return Eval("return document.getElementById('noBoxes').hidden;", d) == "false"; }));
  EXPECT_EQ(Eval(R"(return [document.getElementById("moreBoxes").hidden, document.getElementById("hits").textContent];)", d),
            R"([true,"0"])");
  Eval(R"(const f = document.getElementById("search");
          f.value = "Team";
          const e = new KeyboardEvent("keydown", { key: "Unidentified", bubbles: true });
          Object.defineProperty(e, "keyCode", { value: 65421 });
          f.dispatchEvent(e);
          return true;)", d);
  EXPECT_TRUE(RunUntil([&] { return Eval("return document.getElementById('hits').textContent;", d) == R"("1")"; }));
  EXPECT_EQ(CallsOf("getInvites"), (std::vector<std::string>{R"(getInvites"")", R"(getInvites"zzz")", R"(getInvites"Team")"}));
  EXPECT_EQ(calls_[calls_.size() - 2], "getMetrics");

  // Cancel applies nothing.
  Eval("document.getElementById('btnCancel').click(); return true;", d);
  EXPECT_TRUE(RunUntil([&] { return ClosedWith() == "false"; }));
  EXPECT_TRUE(CallsOf("doSubscribe").empty());
}

TEST_F(Manage, QuotaRingShowsTheUsedShareInItsColour) {
  struct Case {
    const char *metrics;
    const char *expected;  // [quota hidden, text, ratio, colour, dash]
  };
  const Case cases[] = {
      {R"({"status":"OK","boxCurrent":0,"boxMax":1000})", R"([false,"You use 0 MB of 1000 MB.","0","#458b00","0.00 100"])"},
      {R"({"status":"OK","boxCurrent":899,"boxMax":1000})", R"([false,"You use 899 MB of 1000 MB.","0.899","#458b00","89.90 100"])"},
      {R"({"status":"OK","boxCurrent":900,"boxMax":1000})", R"([false,"You use 900 MB of 1000 MB.","0.9","#718c03","90.00 100"])"},
      {R"({"status":"OK","boxCurrent":950,"boxMax":1000})", R"([false,"You use 950 MB of 1000 MB.","0.95","#d01500","95.00 100"])"},
      {R"({"status":"OK","boxCurrent":3145728,"boxMax":2097152})", R"([false,"You use 3.0 TB of 2.0 TB.","1","#d01500","100.00 100"])"},
      // No box quota: hidden, the sizes read "0 B".
      {R"({"status":"OK","boxCurrent":5,"boxMax":0})", R"([true,"You use 0 B of 0 B.","0","#458b00","0.00 100"])"},
  };
  auto d = Open("manage.html");
  ASSERT_NE(d, nullptr);
  for (const auto &c : cases) {
    metrics_ = c.metrics;
    EXPECT_EQ(Eval(std::string(kM) + R"(await m.loadList("");
      const arc = document.querySelector("#ring circle.used");
      return [document.getElementById("quota").hidden, document.getElementById("useText").textContent,
              document.getElementById("ring").dataset.ratio, arc.getAttribute("stroke"),
              arc.getAttribute("stroke-dasharray")];)", d),
              c.expected)
        << c.metrics;
  }
  EXPECT_EQ(Eval(R"(const t = document.querySelector("#ring circle.track");
                    return [t.getAttribute("stroke"), t.getAttribute("stroke-width"),
                            document.querySelector("#ring svg").getAttribute("width")];)", d),
            R"(["#c8c8c8","9","35"])");
}

TEST_F(Manage, ChecksAreRecordedAndCheckAllActsOnShownRowsOnly) {
  auto d = Open("manage.html");
  ASSERT_NE(d, nullptr);
  const std::string state = std::string(kM) + "return [Object.keys(m.Boxes.ons), Object.keys(m.Boxes.offs)];";
  // Unticking and ticking the same box again leaves nothing to do.
  Eval("const b = document.querySelectorAll('#boxRows input');\nb[1].click(); b[1].click(); b[2].click(); b[2].click();\nreturn true;", d);
  EXPECT_EQ(Eval(state, d), "[[],[]]");

  // Check all and uncheck all: only the rows the filter shows, only those
  // not yet in that state.
  const std::string checks = "Array.from(document.querySelectorAll('#boxRows input')).map((b) => b.checked)";
  EXPECT_EQ(Eval(std::string(kM) + R"(m.filterRows(document.getElementById("boxTable"), "team");
                 document.getElementById("btnUncheckAll").click();
                 return [Object.keys(m.Boxes.ons), Object.keys(m.Boxes.offs), )" + checks + "];", d),
            R"([[],["u-member"],[true,false,false]])");
  EXPECT_EQ(Eval(std::string(kM) + R"(m.filterRows(document.getElementById("boxTable"), "");
                 document.getElementById("btnCheckAll").click();
                 return [Object.keys(m.Boxes.ons), Object.keys(m.Boxes.offs), )" + checks + "];", d),
            R"([["u-new"],[],[true,true,true]])");
  // A new load keeps showing what was recorded.
  EXPECT_EQ(Eval(std::string(kM) + "await m.loadList('');\nreturn " + checks + ";", d), "[true,true,true]");
  Eval("document.getElementById('btnUncheckAll').click(); return true;", d);
  EXPECT_EQ(Eval(state, d), R"([[],["u-own","u-member"]])");
}

TEST_F(Manage, OkUnsubscribesAfterAskingAndSubscribesThroughTheDialogThenWithoutAsking) {
  rows_.push_back({"u-fresh", "Fresh", "", "Invited by tpl", "bob@test", "2026-12-11", false, false});
  auto d = Open("manage.html");
  ASSERT_NE(d, nullptr);
  Eval("const b = document.querySelectorAll('#boxRows input');\nb[0].click(); b[1].click(); b[2].click(); b[3].click();\n"
       "document.getElementById('btnOk').click();\nreturn true;", d);
  // "dont ask" answers yes for this box and the next.
  EXPECT_EQ(Answer(d, "dontask"), "Do you want to stop synchronising the koravel 'Own box' on this computer?");
  EXPECT_TRUE(RunUntil([&] { return CallsOf("doSubscribe").size() == 2; }));
  EXPECT_EQ(CallsOf("doSubscribe"), (std::vector<std::string>{R"(doSubscribe["u-own",false])", R"(doSubscribe["u-member",false])"}));

  // The first box to subscribe: its dialog, with the invitation read into
  // a key; "dont ask" and no local copies.
  auto s = Dialog("subscribe.html");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(RunUntil([&] { return Eval("return document.body.dataset.ready === '1';", s) == "true"; }));
  EXPECT_EQ(Eval(R"(return [document.getElementById("heading").textContent, document.getElementById("boxName").value,
                            document.getElementById("sender").value, document.getElementById("boxDesc").value,
                            document.getElementById("readOnly").hidden, document.getElementById("dontAskRow").hidden,
                            document.activeElement.id];)", s),
            R"(["Synchronise koravel","Team Two","Ann <ann@test>","second",false,false,"btnAccept"])");
  EXPECT_EQ(CallsOf("readInvite"), std::vector<std::string>{R"(readInvite["data-u-new"])"});
  Eval(R"(document.getElementById("dontAsk").click();
          document.getElementById("localOn").click();
          document.getElementById("boxName").value = "  Renamed  ";
          document.getElementById("btnAccept").click();
          return true;)", s);
  EXPECT_TRUE(RunUntil([&] { return ClosedWith() == "true"; }));
  EXPECT_FALSE(s->IsOpen());
  // The second: installed without a dialog, with the same choice.
  // The key of the dialog's invitation is released when it closes.
  EXPECT_TRUE(RunUntil([&] { return CallsOf("inviteClean") == std::vector<std::string>{"inviteClean[41]"}; }));
  std::vector<std::string> engine;
  for (const auto &c : calls_)
    if (c.compare(0, 6, "invite") == 0 || c.compare(0, 10, "readInvite") == 0)
      if (c.compare(0, 11, "inviteClean") != 0) engine.push_back(c);
  EXPECT_EQ(engine, (std::vector<std::string>{R"(readInvite["data-u-new"])", R"(inviteSet[41,509,"0"])",
                                              R"(inviteSet[41,504,"Renamed"])", "inviteValidate[41]",
                                              "inviteInstall[41]", R"(readInvite["data-u-fresh"])",
                                              R"(inviteSet[42,509,"0"])", R"(inviteInstallAsync[42,"Fresh"])"}));
  EXPECT_EQ(dialogs_.size(), 2u);  // the manage dialog and one subscribe dialog
}

TEST_F(Manage, AnInvalidInvitationRemovesOnlyABoxNeitherOwnedNorInstalled) {
  // The manage dialog's removal, for rows of each kind.
  installed_.insert("u-elsewhere");
  auto d = Open("manage.html");
  ASSERT_NE(d, nullptr);
  struct Case {
    const char *row;
    bool removed;
  };
  const Case cases[] = {
      {R"({Uid: "u-stray", Owner: false, Checked: false})", true},
      {R"({Uid: "u-mine", Owner: true, Checked: false})", false},
      {R"({Uid: "u-here", Owner: false, Checked: true})", false},
      {R"({Uid: "u-elsewhere", Owner: false, Checked: false})", false},  // its box info is here
  };
  for (const auto &c : cases) {
    calls_.clear();
    const std::string row = c.row;
    EXPECT_EQ(Eval(std::string(kM) + "const row = " + row + ";\nreturn await m.removeInvalid(row.Uid, row);", d),
              c.removed ? "true" : "false")
        << c.row;
    EXPECT_EQ(CallsOf("deleteBox").size(), c.removed ? 1u : 0u) << c.row;
  }
  EXPECT_EQ(CallsOf("deleteBox"), std::vector<std::string>{});

  // The subscribe dialog with an invitation the engine rejects: an owned
  // box is kept and the dialog closes after saying why; a stray one goes.
  calls_.clear();
  readFails_["data-x"] = 332;
  auto s = Open("subscribe.html", R"({uid: "u-mine", name: "Mine", data: "data-x", owner: true, installed: false})",
                "en", false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Answer(s, "ok"), "This koravel invitation is invalid.");
  EXPECT_TRUE(RunUntil([&] { return ClosedWith() == "false"; }));
  EXPECT_TRUE(CallsOf("deleteBox").empty());
  EXPECT_TRUE(CallsOf("getBoxInfo").empty());

  s = Open("subscribe.html", R"({uid: "u-stray", name: "Stray", data: "data-x", owner: false, installed: false})",
           "en", false);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(RunUntil([&] { return ClosedWith() == "false"; }));
  EXPECT_EQ(CallsOf("deleteBox"), std::vector<std::string>{R"(deleteBox["u-stray",false])"});

  // A dubious recipient closes the dialog and deletes nothing.
  calls_.clear();
  readFails_["data-y"] = 25;
  s = Open("subscribe.html", R"({uid: "u-stray", name: "Stray", data: "data-y"})", "en", false);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(Answer(s, "ok").find("not the desired recipient"), std::string::npos);
  EXPECT_TRUE(RunUntil([&] { return ClosedWith() == "false"; }));
  EXPECT_TRUE(CallsOf("deleteBox").empty());
  EXPECT_TRUE(CallsOf("inviteClean").empty());  // no key was handed out
}

TEST_F(Manage, AnArrivedInvitationIsAcceptedOrIgnoredAndItsKeyReleased) {
  // Event 239's key: the invitation form, without "dont ask"; a read-only
  // invitation says so.
  auto s = Open("subscribe.html", "{key: 41}");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Eval(R"(return [document.getElementById("heading").textContent, document.getElementById("question").textContent,
                            document.title, document.getElementById("dontAskRow").hidden,
                            document.getElementById("readOnly").hidden, document.getElementById("localOn").checked];)", s),
            R"(["Accept invitation","You have been invited to a koravel. Do you want to accept the invitation?",)"
            R"("Accept invitation",true,false,true])");
  EXPECT_TRUE(CallsOf("readInvite").empty());

  // A refusal that ends the invitation (already in the list) closes after
  // its message; one that can be mended (a name taken) keeps the dialog.
  struct Case {
    int code;
    bool closes;
  };
  for (const Case c : {Case{306, false}, Case{305, true}}) {
    calls_.clear();
    validateCode_ = c.code;
    Eval("document.getElementById('btnAccept').click(); return true;", s);
    Answer(s, "ok");
    if (c.closes) {
      EXPECT_TRUE(RunUntil([&] { return ClosedWith() == "false" && CallsOf("inviteClean").size() == 1; }));
    } else {
      EXPECT_TRUE(RunUntil([&] { return CallsOf("inviteValidate").size() == 1; }));
      EXPECT_EQ(ClosedWith(), "open");
      EXPECT_TRUE(CallsOf("inviteClean").empty());
    }
    EXPECT_TRUE(CallsOf("inviteInstall").empty()) << c.code;
  }
  EXPECT_EQ(CallsOf("inviteClean"), std::vector<std::string>{"inviteClean[41]"});

  // A box name that would leave the box root never reaches the invitation.
  calls_.clear();
  s = Open("subscribe.html", "{key: 42}");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Eval("return document.getElementById('readOnly').hidden;", s), "true");  // perms 7 may write
  Eval("document.getElementById('boxName').value = '../x'; document.getElementById('btnAccept').click(); return true;", s);
  EXPECT_EQ(Answer(s, "ok").rfind("The koravel name '../x' is invalid.", 0), 0u);
  EXPECT_TRUE(CallsOf("inviteSet").empty());
  // Ignore (and Escape alike) closes and releases the key.
  Eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return true;", s);
  EXPECT_TRUE(RunUntil([&] { return ClosedWith() == "false" && !CallsOf("inviteClean").empty(); }));
  EXPECT_EQ(CallsOf("inviteClean"), std::vector<std::string>{"inviteClean[42]"});
}

TEST_F(Manage, TheRowMenuOpensTheDeleteDialogAndADeletionClosesTheManageDialog) {
  auto d = Open("manage.html");
  ASSERT_NE(d, nullptr);
  const std::string menuFor = R"(const tr = document.querySelectorAll("#boxRows tr")[ROW];
    tr.cells[1].dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 30, clientY: 40 }));
    const menu = document.getElementById("rowMenu");
    return [menu.hidden, document.getElementById("menuDelete").textContent, document.activeElement.id];)";
  auto forRow = [&](int row) {
    std::string s = menuFor;
    s.replace(s.find("ROW"), 3, std::to_string(row));
    return Eval(s, d);
  };
  EXPECT_EQ(forRow(1), R"([false,"Leave koravel","menuDelete"])");
  Eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return true;", d);
  EXPECT_EQ(Eval("return document.getElementById('rowMenu').hidden;", d), "true");
  EXPECT_EQ(ClosedWith(), "open");
  EXPECT_EQ(forRow(0), R"([false,"Delete koravel","menuDelete"])");
  Eval("document.getElementById('menuDelete').click(); return true;", d);
  auto del = Dialog("deleteBox.html");
  ASSERT_NE(del, nullptr);
  ASSERT_TRUE(RunUntil([&] { return Eval("return document.body.dataset.ready === '1';", del) == "true"; }));
  // The owner is asked to delete the box by its name; the typed code
  // deletes it, and the manage dialog closes after the delete dialog.
  EXPECT_NE(Eval("return document.getElementById('question').textContent;", del).find("Own box"), std::string::npos);
  Eval(R"(document.getElementById("code").value = JSON.parse(document.getElementById("confirm").getAttribute("value"));
          document.getElementById("btnOk").click();
          return true;)", del);
  EXPECT_TRUE(RunUntil([&] { return ClosedWith() == "true"; }));
  EXPECT_EQ(CallsOf("deleteBox"), std::vector<std::string>{R"(deleteBox["u-own",false])"});
  EXPECT_TRUE(RunUntil([&] { return !del->IsOpen() && !d->IsOpen(); }));
}

TEST_F(Manage, BothDialogsShowEveryTextInTheFourLanguages) {
  // Every translated element of both dialogs has its key in the table of
  // the opener's language; the headings are that language's.
  const std::string check = R"(const { Lang } = await import("app://tp/lang.js");
    const keys = [];
    for (const attr of ["data-lang-key", "data-lang-title", "data-lang-placeholder"])
      for (const e of document.querySelectorAll("[" + attr + "]")) keys.push(e.getAttribute(attr));
    const raw = keys.filter((k) => !Object.hasOwn(Lang.table, k));
    return [Lang.lang, keys.length > 5, raw, document.querySelector("h3").textContent];)";
  std::map<std::string, std::string> headings, hits;
  for (const char *lang : {"en", "de", "fr", "cn"}) {
    auto d = Open("manage.html", "null", lang);
    ASSERT_NE(d, nullptr);
    const std::string m = Eval(check, d);
    EXPECT_EQ(m.substr(0, m.rfind(',')), std::string("[") + Q(lang) + ",true,[]") << m;
    headings[m.substr(m.rfind(','))] += lang;
    // The hit counter is labelled with what it counts, shown beside it.
    hits[Eval(R"(const label = document.getElementById("hitsLabel");
        const counter = document.getElementById("hits").getBoundingClientRect();
        const at = label.getBoundingClientRect();
        return at.width > 0 && at.right <= counter.left && Math.abs(at.top - counter.top) < counter.height
            ? label.textContent : null;)",
                   d)] += lang;
    Eval("document.getElementById('btnCancel').click(); return true;", d);
    EXPECT_TRUE(RunUntil([&] { return ClosedWith() == "false"; }));

    auto s = Open("subscribe.html", "{uid: 'u-new', name: 'n', data: 'data-u-new'}", lang);
    ASSERT_NE(s, nullptr);
    const std::string t = Eval(check, s);
    EXPECT_EQ(t.substr(0, t.rfind(',')), std::string("[") + Q(lang) + ",true,[]") << t;
    headings[t.substr(t.rfind(','))] += lang;
    Eval("document.getElementById('btnIgnore').click(); return true;", s);
    EXPECT_TRUE(RunUntil([&] { return ClosedWith() == "false"; }));
  }
  EXPECT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[R"("koravels found:")"], "en");
  EXPECT_EQ(headings.size(), 8u);
  EXPECT_EQ(headings[R"(,"Manage koravels"])"], "en");
  EXPECT_EQ(headings[R"(,"koravel synchronisieren"])"], "de");
}

}  // namespace
