/*
 * The public configuration, box info and invitation functions against the
 * provider emulator and the test mail server: the handle and argument rules
 * of every function in one table, options read and set by their rules, the
 * reset, box infos and their changes, invitations read, listed (unreadable
 * containers left out) and changed, the quota, the password check on a
 * session of its own and the SMTP test mail.
 */
#include "kx_api_boxes.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kx_boxops.h"
#include "kx_proto_fixture.h"
#include "kx_settings.h"
#include "peer.h"
#include "tk_login.h"
#include "tk_message.h"
#include "tk_misc.h"
#include "vu_json.h"

namespace {

using kxtest::BoxEndpointTest;

constexpr const char kMailUser[] = "mailer@vxpeers.test";
constexpr const char kMailPass[] = "mail-Pa55-word";

struct ListFree {
  void operator()(struct List *l) const { vuListFree(l); }
};
using ListPtr = std::unique_ptr<struct List, ListFree>;
struct AnyFree {
  void operator()(void *p) const { kxFree(p); }
};
using Owned = std::unique_ptr<void, AnyFree>;

class KxApiBoxes : public BoxEndpointTest {
 protected:
  void SetUp() override {
    BoxEndpointTest::SetUp();
    root_ = tmp_ / "Boxes";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_BoxRoot), root_.c_str(), nullptr), VXEC_OK);
    ASSERT_EQ(mkdir((root_ + "/alpha").c_str(), 0755), 0);
    instance_ = inst_->get();
  }

  /* An invitation container of box `id` addressed to the test user. */
  std::string container(int64_t id = 1, uint32_t perms = 0x7) {
    std::string text;
    EXPECT_EQ(kx::composeKoravel(ctx_, creds(id).get(), email_.c_str(), "0011223344556677", perms, "Join", &text,
                                 nullptr).code,
              VXEC_OK);
    return text;
  }

  std::string root_;
  kxbCtx instance_ = nullptr;
};

/* Every function: a missing handle 64, a small integer or a record of
 * another type 77; out-of-range field ids 77; nothing changes. */
TEST_F(KxApiBoxes, HandlesAndFieldIdsAreCheckedByEveryFunction) {
  kx::BoxCredsPtr box = creds();
  boxinvite invite = nullptr;
  ASSERT_EQ(kxInviteRead(instance_, container().c_str(), nullptr, &invite), VXEC_OK);
  Owned ownedInvite(invite);
  void *const small = reinterpret_cast<void *>(0x2a);

  struct Case {
    const char *name;
    std::function<int32_t(void *)> call;
    void *wrongRecord;
  };
  auto inst = [](void *h) { return static_cast<kxbCtx>(h); };
  auto asBox = [](void *h) { return static_cast<boxinfo>(h); };
  auto asInvite = [](void *h) { return static_cast<boxinvite>(h); };
  auto status = [](const std::function<void(int32_t *)> &read) {
    int32_t st = -1;
    read(&st);
    return st;
  };
  float current = 0;
  int32_t max = 0;
  char *text = nullptr;
  vuList list = nullptr;
  boxinfo bi = nullptr;
  boxinvite inv = nullptr;
  const uint8_t *data = nullptr;
  uint32_t len = 0;
  const std::string uid = uids_[1];
  const std::vector<Case> cases = {
      {"kxConfigStr", [&](void *h) { return status([&](int32_t *s) { kxConfigStr(inst(h), KXB_conf_SmtpPort, s); }); },
       box.get()},
      {"kxConfigNum", [&](void *h) { return status([&](int32_t *s) { kxConfigNum(inst(h), KXB_conf_SmtpPort, s); }); },
       box.get()},
      {"kxConfigData", [&](void *h) { return kxConfigData(inst(h), KXB_conf_ProviderLogo, &data, &len); }, box.get()},
      {"kxConfigSet", [&](void *h) { return kxConfigSet(inst(h), KXB_conf_SmtpPort, "26", nullptr); }, box.get()},
      {"kxConfigSetNum", [&](void *h) { return kxConfigSetNum(inst(h), KXB_conf_SmtpPort, 26, nullptr); }, box.get()},
      {"kxConfigReset", [&](void *h) { return kxConfigReset(inst(h), true); }, box.get()},
      {"kxValidatePassword", [&](void *h) { return kxValidatePassword(inst(h), "pw"); }, box.get()},
      {"kxValidateSmtp",
       [&](void *h) {
         return kxValidateSmtp(inst(h), "a@b.test", "127.0.0.1", 1, nullptr, nullptr, "s", "b", KXB_tls_None, false,
                               &text);
       },
       box.get()},
      {"kxGetMetrics", [&](void *h) { return kxGetMetrics(inst(h), &current, &max); }, box.get()},
      {"kxGetBoxInfo", [&](void *h) { return kxGetBoxInfo(inst(h), uid.c_str(), nullptr, &bi); }, box.get()},
      {"kxBoxInfoList", [&](void *h) { return kxBoxInfoList(inst(h), &list); }, box.get()},
      {"kxBoxInfoStr", [&](void *h) { return status([&](int32_t *s) { kxBoxInfoStr(asBox(h), KXB_bi_Name, s); }); },
       instance_},
      {"kxBoxInfoNum", [&](void *h) { return status([&](int32_t *s) { kxBoxInfoNum(asBox(h), KXB_bi_Id, s); }); },
       instance_},
      {"kxBoxInfoSet", [&](void *h) { return kxBoxInfoSet(inst(h), uid.c_str(), KXB_bi_Desc, "d"); }, box.get()},
      {"kxGetInvites", [&](void *h) { return kxGetInvites(inst(h), nullptr, nullptr, &text); }, box.get()},
      {"kxInviteList", [&](void *h) { return kxInviteList(inst(h), nullptr, nullptr, &list, nullptr); }, box.get()},
      {"kxInviteRead", [&](void *h) { return kxInviteRead(inst(h), "x", nullptr, &inv); }, box.get()},
      {"kxInviteStr",
       [&](void *h) { return status([&](int32_t *s) { kxInviteStr(asInvite(h), KXB_in_BoxName, s); }); }, box.get()},
      {"kxInviteNum",
       [&](void *h) { return status([&](int32_t *s) { kxInviteNum(asInvite(h), KXB_in_Perms, s); }); }, box.get()},
      {"kxInviteSet", [&](void *h) { return kxInviteSet(asInvite(h), KXB_in_BoxName, "n"); }, box.get()},
      {"kxInviteSetNum", [&](void *h) { return kxInviteSetNum(asInvite(h), KXB_in_IsInvite, 1); }, box.get()},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.call(nullptr), VXEC_PARAMETER_NOT_SET) << c.name;
    EXPECT_EQ(c.call(small), VXEC_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(c.call(c.wrongRecord), VXEC_INVALID_PARAMETER) << c.name;
  }
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(bi, nullptr);
  EXPECT_EQ(inv, nullptr);
  EXPECT_EQ(kxConfigStr(instance_, KXB_conf_SmtpPort, nullptr), std::string("25")) << "nothing was set";
  EXPECT_STREQ(box->desc, "");
  EXPECT_STREQ(invite->boxName, "alpha");

  /* Field ids outside each record's readers and setters. */
  struct FieldCase {
    const char *name;
    int field;
    std::function<std::pair<bool, int32_t>(int)> call;
  };
  const std::vector<FieldCase> fields = {
      {"box text 400 (a number)", KXB_bi_MicroTime,
       [&](int f) {
         int32_t st = 0;
         return std::make_pair(kxBoxInfoStr(box.get(), static_cast<kxbBoxInfoField>(f), &st) == nullptr, st);
       }},
      {"box text 416", 416,
       [&](int f) {
         int32_t st = 0;
         return std::make_pair(kxBoxInfoStr(box.get(), static_cast<kxbBoxInfoField>(f), &st) == nullptr, st);
       }},
      {"box number 401 (a text)", KXB_bi_ProviderUrl,
       [&](int f) {
         int32_t st = 0;
         return std::make_pair(kxBoxInfoNum(box.get(), static_cast<kxbBoxInfoField>(f), &st) == -1, st);
       }},
      {"box number 399", 399,
       [&](int f) {
         int32_t st = 0;
         return std::make_pair(kxBoxInfoNum(box.get(), static_cast<kxbBoxInfoField>(f), &st) == -1, st);
       }},
      {"box set 400", KXB_bi_MicroTime,
       [&](int f) { return std::make_pair(true, kxBoxInfoSet(instance_, uid.c_str(), static_cast<kxbBoxInfoField>(f), "1")); }},
      {"invite text 503 (a number)", KXB_in_Perms,
       [&](int f) {
         int32_t st = 0;
         return std::make_pair(kxInviteStr(invite, static_cast<kxbInviteField>(f), &st) == nullptr, st);
       }},
      {"invite number 509 (set only)", KXB_in_IsSubscribed,
       [&](int f) {
         int32_t st = 0;
         return std::make_pair(kxInviteNum(invite, static_cast<kxbInviteField>(f), &st) == -1, st);
       }},
      {"invite set 503", KXB_in_Perms,
       [&](int f) { return std::make_pair(true, kxInviteSet(invite, static_cast<kxbInviteField>(f), "7")); }},
      {"invite set number 504", KXB_in_BoxName,
       [&](int f) { return std::make_pair(true, kxInviteSetNum(invite, static_cast<kxbInviteField>(f), 1)); }},
      {"invite set number 513", 513,
       [&](int f) { return std::make_pair(true, kxInviteSetNum(invite, static_cast<kxbInviteField>(f), 1)); }},
  };
  for (const FieldCase &c : fields) {
    const auto [empty, code] = c.call(c.field);
    EXPECT_TRUE(empty) << c.name;
    EXPECT_EQ(code, VXEC_INVALID_PARAMETER) << c.name;
  }

  /* Unknown records: their own codes. */
  EXPECT_EQ(kxGetBoxInfo(instance_, nullptr, "nope", &bi), VXEC_BOX_NOT_FOUND);
  EXPECT_EQ(kxGetBoxInfo(instance_, "short-uid", nullptr, &bi), VXEC_BOX_NOT_FOUND);
  EXPECT_EQ(kxGetBoxInfo(instance_, "", "", &bi), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(kxBoxInfoSet(instance_, std::string(32, 'y').c_str(), KXB_bi_Desc, "d"), VXEC_BOX_NOT_FOUND);
  EXPECT_EQ(kxBoxInfoSet(instance_, nullptr, KXB_bi_Desc, "d"), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(bi, nullptr);
}

TEST_F(KxApiBoxes, OptionsAreReadAndSetByTheirRules) {
  kxtest::LogCapture log(VU_LOG_WARN);
  struct SetCase {
    int param;
    const char *value;
    int32_t code;
    const char *logged;
  };
  const std::vector<SetCase> sets = {
      {KXB_conf_BoxRoot, "/elsewhere", VXEC_INVALID_PARAMETER, "trying to set read only config setting boxRoot"},
      {KXB_conf_ProviderName, "x", VXEC_INVALID_PARAMETER, "trying to set read only config setting providerName"},
      {23, "x", VXEC_INVALID_PARAMETER, "trying to set non exported config setting keyTest"},
      {KXB_conf_NeedsConfig, "0", VXEC_INVALID_PARAMETER, "read only"},
      {999, "1", VXEC_INVALID_PARAMETER, "trying to set non found config setting 999"},
      {0, "1", VXEC_PARAMETER_NOT_SET, nullptr},
      {KXB_conf_NetworkMode, "243", VXEC_INVALID_PARAMETER, "network mode"},
      {KXB_conf_SmtpPort, "abc", VXEC_INVALID_PARAMETER, "non numeric"},
      {KXB_conf_MaxFolderThreads, "51", VXEC_INVALID_PARAMETER, "must be between"},
  };
  for (const SetCase &c : sets) {
    bool dirty = true;
    EXPECT_EQ(kxConfigSet(instance_, static_cast<kxbCtxOpt>(c.param), c.value, &dirty), c.code) << c.param;
    EXPECT_FALSE(dirty) << c.param;
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.has(c.logged)) << c.logged;
    }
  }
  EXPECT_EQ(kxConfigStr(instance_, KXB_conf_BoxRoot, nullptr), root_);

  bool dirty = false;
  EXPECT_EQ(kxConfigSet(instance_, KXB_conf_SmtpPort, " 587 ", &dirty), VXEC_OK);
  EXPECT_TRUE(dirty);
  EXPECT_EQ(kxConfigSet(instance_, KXB_conf_SmtpPort, "587", &dirty), VXEC_OK);
  EXPECT_FALSE(dirty) << "the same value again changes nothing";
  EXPECT_EQ(kxConfigSetNum(instance_, KXB_conf_SpeedUpload, 64, &dirty), VXEC_OK);
  EXPECT_TRUE(dirty);

  struct NumCase {
    int param;
    int64_t value;
    int32_t code;
  };
  const std::vector<NumCase> nums = {
      {KXB_conf_SmtpPort, 587, VXEC_OK},          {KXB_conf_SpeedUpload, 64, VXEC_OK},
      {KXB_conf_NetworkMode, 239, VXEC_OK},       {KXB_conf_NewHardware, 0, VXEC_OK},
      {KXB_conf_NeedsConfig, 1, VXEC_OK},         {KXB_conf_MaxFolderThreads, -1, VXEC_INVALID_PARAMETER},
      {KXB_conf_ProviderUrl, -1, VXEC_INVALID_PARAMETER}, {0, -1, VXEC_PARAMETER_NOT_SET},
  };
  for (const NumCase &c : nums) {
    int32_t st = -7;
    EXPECT_EQ(kxConfigNum(instance_, static_cast<kxbCtxOpt>(c.param), &st), c.value) << c.param;
    EXPECT_EQ(st, c.code) << c.param;
  }
  int32_t st = -7;
  EXPECT_STREQ(kxConfigStr(instance_, KXB_conf_SmtpPort, &st), "587");
  EXPECT_EQ(st, VXEC_OK);
  EXPECT_EQ(kxConfigStr(instance_, static_cast<kxbCtxOpt>(23), &st), nullptr);
  EXPECT_EQ(st, VXEC_INVALID_PARAMETER);
  EXPECT_NE(kxtest::readFile(ctx_->e->iniFile).find("smtpPort = 587"), std::string::npos);

  /* The logo only through kxConfigData, fetched from the provider. */
  const uint8_t *data = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(kxConfigData(instance_, KXB_conf_InviteTemplate, &data, &len), VXEC_INVALID_PARAMETER);
  ASSERT_EQ(kxConfigData(instance_, KXB_conf_ProviderLogo, &data, &len), VXEC_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), len), "\x89PNG vxpeers logo");
}

TEST_F(KxApiBoxes, ResetRemovesTheBoxesAndKeepsOrDropsTheOptions) {
  ASSERT_EQ(kxConfigSet(instance_, KXB_conf_SmtpPort, "587", nullptr), VXEC_OK);
  ASSERT_EQ(kxConfigSet(instance_, KXB_conf_VexanoUser, email_.c_str(), nullptr), VXEC_OK);
  kxtest::writeFile(root_ + "/alpha/keep.txt", "mine");

  ASSERT_EQ(kxConfigReset(instance_, true), VXEC_OK);
  EXPECT_EQ(dbText("select count(*) from boxes"), "0");
  EXPECT_EQ(kxtest::readFile(root_ + "/alpha/keep.txt"), "mine") << "local files kept";
  EXPECT_STREQ(kxConfigStr(instance_, KXB_conf_SmtpPort, nullptr), "587");
  EXPECT_STREQ(kxConfigStr(instance_, KXB_conf_VexanoUser, nullptr), "");
  EXPECT_EQ(kxConfigStr(instance_, KXB_conf_BoxRoot, nullptr), root_);

  ASSERT_EQ(kxConfigReset(instance_, false), VXEC_OK);
  EXPECT_STREQ(kxConfigStr(instance_, KXB_conf_SmtpPort, nullptr), "25");
  EXPECT_FALSE(std::filesystem::exists(ctx_->e->iniFile));
  EXPECT_EQ(kxConfigStr(instance_, KXB_conf_BoxRoot, nullptr), root_) << "the box root survives every reset";
}

TEST_F(KxApiBoxes, BoxInfosCarryTheBoxRows) {
  addBox(2, "beta", urlSl_, emu_->AddBox(email_, kxtest::kAccessCode, "beta"), 4);
  kx::dbExec(kx::threadDb(ctx_), {"update boxes set description = 'the desc', state = 0x11, microTime = 77 where id = 1",
                                  "update users set meta = 'm' where boxId = 1 and roleId = 5"});
  boxinfo byUid = nullptr, byName = nullptr;
  ASSERT_EQ(kxGetBoxInfo(instance_, uids_[1].c_str(), "beta", &byUid), VXEC_OK) << "the uid wins";
  Owned ownedUid(byUid);
  ASSERT_EQ(kxGetBoxInfo(instance_, nullptr, "alpha", &byName), VXEC_OK);
  Owned ownedName(byName);

  const std::vector<std::pair<kxbBoxInfoField, std::string>> texts = {
      {KXB_bi_ProviderUrl, urlSl_}, {KXB_bi_Uid, uids_[1]},           {KXB_bi_Name, "alpha"},
      {KXB_bi_Desc, "the desc"},    {KXB_bi_SubscriberName, "Me"},    {KXB_bi_SubscriberEmail, email_},
      {KXB_bi_SubscriberMeta, "m"}, {KXB_bi_OwnerEmail, email_},      {KXB_bi_AccessCode, kxtest::kAccessCode},
  };
  for (boxinfo bi : {byUid, byName}) {
    for (const auto &[field, want] : texts) {
      int32_t st = -1;
      const char *got = kxBoxInfoStr(bi, field, &st);
      ASSERT_NE(got, nullptr) << field;
      EXPECT_EQ(got, want) << field;
      EXPECT_EQ(st, VXEC_OK);
    }
  }
  const std::vector<std::pair<kxbBoxInfoField, int64_t>> nums = {
      {KXB_bi_MicroTime, 77},     {KXB_bi_SubscriberRoleId, 5}, {KXB_bi_LocalOn, 1},
      {KXB_bi_Corrupted, 1},      {KXB_bi_Id, serverId_},
  };
  for (const auto &[field, want] : nums) {
    int32_t st = -1;
    EXPECT_EQ(kxBoxInfoNum(byUid, field, &st), want) << field;
    EXPECT_EQ(st, VXEC_OK);
  }
  EXPECT_EQ(kxBoxInfoNum(byUid, KXB_bi_SubscriberPerms, nullptr), std::stoll(dbText("select perms from roles where id = 5")));

  vuList list = nullptr;
  ASSERT_EQ(kxBoxInfoList(instance_, &list), VXEC_OK);
  ListPtr owned(list);
  ASSERT_EQ(vuListSize(list, nullptr), 2u);
  std::set<std::string> names;
  for (int i = 0; i < 2; ++i) {
    names.insert(kxBoxInfoStr(static_cast<boxinfo>(vuListIdxData(list, i, nullptr)), KXB_bi_Name, nullptr));
  }
  EXPECT_EQ(names, (std::set<std::string>{"alpha", "beta"}));
}

TEST_F(KxApiBoxes, BoxInfoSetChangesLocalOnDescriptionAndFolderName) {
  const char *uid = uids_[1].c_str();
  struct LocalCase {
    const char *value;
    int32_t code;
    const char *state;
  };
  kx::dbExec(kx::threadDb(ctx_), {"update boxes set description = 'kept' where id = 1"});
  for (const LocalCase &c : std::vector<LocalCase>{{"true", VXEC_OK, "16"},
                                                   {"false", VXEC_OK, "0"},
                                                   {" 1 ", VXEC_OK, "16"},
                                                   {"", VXEC_OK, "0"},
                                                   {"maybe", VXEC_INVALID_PARAMETER, "0"}}) {
    EXPECT_EQ(kxBoxInfoSet(instance_, uid, KXB_bi_LocalOn, c.value), c.code) << c.value;
    EXPECT_EQ(dbText("select (state & 16) || '|' || description from boxes where id = 1"), std::string(c.state) + "|kept")
        << c.value;
  }
  ASSERT_EQ(kxBoxInfoSet(instance_, uid, KXB_bi_LocalOn, "1"), VXEC_OK);
  EXPECT_EQ(kxBoxInfoSet(instance_, uid, KXB_bi_Desc, "  new words "), VXEC_OK);
  EXPECT_EQ(dbText("select (state & 16) || '|' || description from boxes where id = 1"), "16|new words");
  EXPECT_EQ(kxBoxInfoSet(instance_, uid, KXB_bi_Desc, nullptr), VXEC_OK);
  EXPECT_EQ(dbText("select (state & 16) || '|' || description from boxes where id = 1"), "16|");

  /* Names: the current one changes nothing; a refused one reports why; a
   * good one moves the folder and leaves the record to the folder monitor. */
  ASSERT_EQ(mkdir((root_ + "/taken").c_str(), 0755), 0);
  EXPECT_EQ(kxBoxInfoSet(instance_, uid, KXB_bi_Name, " alpha "), VXEC_OK);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/alpha"));
  EXPECT_EQ(kxBoxInfoSet(instance_, uid, KXB_bi_Name, "a/b"), VXEC_INVALID_BOX_NAME);
  EXPECT_STREQ(kxErrorJson(), R"({"file":"a/b"})");
  EXPECT_EQ(kxBoxInfoSet(instance_, uid, KXB_bi_Name, "taken"), VXEC_BOX_FOLDER_EXISTS);
  EXPECT_EQ(kxBoxInfoSet(instance_, uid, KXB_bi_Name, "gamma"), VXEC_OK);
  EXPECT_STREQ(kxErrorJson(), "{}") << "the error JSON was cleared";
  EXPECT_FALSE(std::filesystem::exists(root_ + "/alpha"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/gamma"));
  EXPECT_EQ(dbText("select name from boxes where id = 1"), "alpha");
}

TEST_F(KxApiBoxes, InvitationsAreReadAndChangedByField) {
  const std::string text = container(1, 0x7);
  const std::string file = tmp_ / "invite.kxbx";
  kxtest::writeFile(file, text);
  boxinvite fromText = nullptr, fromFile = nullptr;
  ASSERT_EQ(kxInviteRead(instance_, text.c_str(), nullptr, &fromText), VXEC_OK);
  Owned ownedText(fromText);
  ASSERT_EQ(kxInviteRead(instance_, nullptr, file.c_str(), &fromFile), VXEC_OK);
  Owned ownedFile(fromFile);

  const std::vector<std::pair<kxbInviteField, std::string>> texts = {
      {KXB_in_RecipEmail, email_}, {KXB_in_SenderEmail, email_}, {KXB_in_BoxName, "alpha"},
      {KXB_in_Uid, uids_[1]},      {KXB_in_OwnerEmail, email_},  {KXB_in_KxbxData, text},
  };
  for (boxinvite invite : {fromText, fromFile}) {
    for (const auto &[field, want] : texts) {
      int32_t st = -1;
      const char *got = kxInviteStr(invite, field, &st);
      ASSERT_NE(got, nullptr) << field;
      EXPECT_EQ(got, want) << field;
      EXPECT_EQ(st, VXEC_OK);
    }
    EXPECT_EQ(kxInviteNum(invite, KXB_in_Perms, nullptr), 0x7);
  }

  boxinvite none = nullptr;
  EXPECT_EQ(kxInviteRead(instance_, nullptr, nullptr, &none), VXEC_PARAMETER_NOT_SET);
  EXPECT_NE(kxInviteRead(instance_, "no container at all", nullptr, &none), VXEC_OK);
  EXPECT_NE(kxInviteRead(instance_, nullptr, (tmp_ / "missing.kxbx").c_str(), &none), VXEC_OK);
  EXPECT_EQ(none, nullptr);

  /* Changes. */
  EXPECT_EQ(kxInviteSet(fromText, KXB_in_BoxName, "   "), VXEC_PARAMETER_NOT_SET);
  EXPECT_STREQ(kxInviteStr(fromText, KXB_in_BoxName, nullptr), "alpha");
  fromText->isValidated = true;
  EXPECT_EQ(kxInviteSet(fromText, KXB_in_BoxName, " renamed "), VXEC_OK);
  EXPECT_STREQ(kxInviteStr(fromText, KXB_in_BoxName, nullptr), "renamed");
  EXPECT_FALSE(fromText->isValidated) << "a new name must be checked again";
  EXPECT_EQ(kxInviteSet(fromText, KXB_in_BoxDesc, " words "), VXEC_OK);
  EXPECT_STREQ(kxInviteStr(fromText, KXB_in_BoxDesc, nullptr), "words");
  EXPECT_EQ(kxInviteSet(fromText, KXB_in_BoxDesc, ""), VXEC_OK);
  EXPECT_EQ(kxInviteStr(fromText, KXB_in_BoxDesc, nullptr), nullptr);
  EXPECT_EQ(kxInviteSetNum(fromText, KXB_in_IsSubscribed, 5), VXEC_OK);
  EXPECT_EQ(fromText->state & 0x10, 0x10);
  EXPECT_EQ(kxInviteSetNum(fromText, KXB_in_IsSubscribed, 0), VXEC_OK);
  EXPECT_EQ(fromText->state & 0x10, 0);
  for (int64_t v : {1, 0}) {
    EXPECT_EQ(kxInviteSetNum(fromText, KXB_in_IsInvite, v), VXEC_OK);
    EXPECT_EQ(kxInviteNum(fromText, KXB_in_IsInvite, nullptr), v);
  }
}

TEST_F(KxApiBoxes, InviteListLeavesOutUnreadableContainers) {
  char *json = nullptr;
  ASSERT_EQ(kxGetInvites(instance_, nullptr, nullptr, &json), VXEC_OK);
  Owned ownedJson(json);
  ASSERT_NE(json, nullptr);
  EXPECT_NE(std::string(json).find("\"invites\""), std::string::npos);

  addBox(2, "beta", urlSl_, emu_->AddBox(email_, kxtest::kAccessCode, "beta"), 5);
  storeText("delete from invites where user = '" + email_ + "'");
  const std::vector<std::pair<std::string, std::string>> entries = {
      {uids_[1], container(1)}, {"broken-uid", "not a container"}, {uids_[2], container(2)}};
  for (const auto &[uid, invite] : entries) {
    storeText("insert into invites (user, uid, owner, search, invite) values ('" + email_ + "', '" + uid + "', 0, '" +
              uid + "', '" + kx::dbEscape(invite) + "')");
  }
  vuList list = nullptr;
  bool more = true;
  ASSERT_EQ(kxInviteList(instance_, nullptr, nullptr, &list, &more), VXEC_OK);
  ListPtr owned(list);
  EXPECT_FALSE(more);
  ASSERT_EQ(vuListSize(list, nullptr), 2u);
  EXPECT_STREQ(kxInviteStr(static_cast<boxinvite>(vuListIdxData(list, 0, nullptr)), KXB_in_BoxName, nullptr), "alpha");
  EXPECT_STREQ(kxInviteStr(static_cast<boxinvite>(vuListIdxData(list, 1, nullptr)), KXB_in_BoxName, nullptr), "beta");

  /* By uid, and a refusal that leaves a readable reason. */
  vuList one = nullptr;
  ASSERT_EQ(kxInviteList(instance_, uids_[2].c_str(), nullptr, &one, nullptr), VXEC_OK);
  ListPtr ownedOne(one);
  EXPECT_EQ(vuListSize(one, nullptr), 1u);
  emu_->SetFaults(R"({"reply_getBoxInvites": {"status": "ERROR", "code": 99, "desc": "nope"}})");
  vuList failed = nullptr;
  EXPECT_EQ(kxInviteList(instance_, nullptr, nullptr, &failed, nullptr), VXEC_GENERAL);
  EXPECT_EQ(failed, nullptr);
  EXPECT_STREQ(ytkLastError(), "nope") << "the provider's own reason";
  char *none = nullptr;
  EXPECT_EQ(kxGetInvites(instance_, nullptr, "alpha", &none), VXEC_GENERAL);
  EXPECT_EQ(none, nullptr);
}

TEST_F(KxApiBoxes, MetricsComeFromTheProvider) {
  emu_->Configure(R"({"accounts": {")" + email_ + R"(": {"metrics": {"boxCurrent": 2.5, "boxMax": 10}}}})");
  float current = -1;
  int32_t max = -1;
  EXPECT_EQ(kxGetMetrics(instance_, &current, nullptr), VXEC_PARAMETER_NOT_SET);
  ASSERT_EQ(kxGetMetrics(instance_, &current, &max), VXEC_OK);
  EXPECT_FLOAT_EQ(current, 2.5f);
  EXPECT_EQ(max, 10);
  emu_->SetFaults(R"({"reply_getMetrics": {"status": "ERROR", "code": 99, "desc": "nope"}})");
  EXPECT_EQ(kxGetMetrics(instance_, &current, &max), VXEC_GENERAL);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(max, 0);
}

/* The candidate reaches only the check's own login: the stored password,
 * the shared session and other threads never see it, nor does the log. */
TEST_F(KxApiBoxes, PasswordCheckLogsInOnItsOwnSession) {
  const std::string stored = emu_->options().password;
  const std::string wrong = "Wr0ng-candidate-77";
  kxtest::LogCapture log(VU_LOG_DBUG, false);
  EXPECT_EQ(kxValidatePassword(instance_, wrong.c_str()), VXEC_INVALID_CREDENTIALS);
  EXPECT_EQ(kxValidatePassword(instance_, (" " + stored + " ").c_str()), VXEC_OK);
  EXPECT_EQ(kxValidatePassword(instance_, "  "), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(tkAccountCopy(&ctx_->tk).password, stored);
  EXPECT_EQ(ctx_->tk.sess, nullptr) << "the shared session was not made";
  EXPECT_EQ(ctx_->tk.susers, 0);
  EXPECT_EQ(log.text().find(wrong), std::string::npos);
  EXPECT_EQ(log.text().find(stored), std::string::npos);
  /* The stored password still logs in. */
  bool registered = false;
  ASSERT_EQ(tkGetSession(&ctx_->tk, &registered), VXEC_OK);
  tkReleaseSession(&ctx_->tk);

  /* While a check runs, another thread's account copy keeps the stored one. */
  {
    tkThreadPassword candidate(wrong);
    EXPECT_EQ(tkAccountCopy(&ctx_->tk).password, wrong);
    std::string seen;
    std::thread other([&] { seen = tkAccountCopy(&ctx_->tk).password; });
    other.join();
    EXPECT_EQ(seen, stored);
  }
  EXPECT_EQ(tkAccountCopy(&ctx_->tk).password, stored);
}

TEST_F(KxApiBoxes, SmtpCheckSendsATestMailToTheSender) {
  const std::string store = tmp_ / "mails";
  vxpeers::PeerProcess server("vxpeers.smtpd",
                              {"--mode", "plain", "--store", store, "--user", kMailUser, "--password", kMailPass});
  const std::string sender = "alice@vxpeers.test";
  kxtest::LogCapture log(VU_LOG_DBUG, false);
  char *msg = nullptr;
  EXPECT_EQ(kxValidateSmtp(instance_, sender.c_str(), "127.0.0.1", server.port(), kMailUser, "bad-Pass-1", "Test",
                           "plain body", KXB_tls_None, false, &msg),
            VXEC_PROTOCOL_ERROR);
  EXPECT_NE(msg, nullptr) << "the server's reason";
  free(msg);
  msg = nullptr;
  ASSERT_EQ(kxValidateSmtp(instance_, sender.c_str(), "127.0.0.1", server.port(), kMailUser, kMailPass, "Test",
                           "<html><body><p>Hello <b>there</b><script>alert(1)</script></p></body></html>", KXB_tls_None, false, &msg),
            VXEC_OK);
  EXPECT_EQ(msg, nullptr);
  ASSERT_TRUE(vxtest::Eventually([&] { return std::filesystem::exists(store + "/1.json"); }));
  const std::string record = kxtest::readFile(store + "/1.json");
  EXPECT_NE(record.find("\"mail_from\": \"" + sender + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"rcpt_tos\": [\"" + sender + "\"]"), std::string::npos) << record;
  const std::string mail = kxtest::readFile(store + "/1.eml");
  EXPECT_NE(mail.find("text/html"), std::string::npos);
  EXPECT_NE(mail.find("text/plain"), std::string::npos);
  EXPECT_EQ(mail.find("script"), std::string::npos) << "the HTML was sanitised";
  EXPECT_EQ(log.text().find(kMailPass), std::string::npos);

  const std::vector<std::vector<const char *>> missing = {
      {nullptr, "127.0.0.1", "s", "b"}, {"a@b.test", "", "s", "b"}, {"a@b.test", "h", nullptr, "b"}, {"a@b.test", "h", "s", ""}};
  for (const auto &m : missing) {
    EXPECT_EQ(kxValidateSmtp(instance_, m[0], m[1], 25, nullptr, nullptr, m[2], m[3], KXB_tls_None, false, nullptr),
              VXEC_PARAMETER_NOT_SET);
  }
}

}  // namespace

/* An exported function that fails settles the failure once: the thread's
 * error text becomes the failure's own reason (not what an earlier failure
 * left), and that reason reaches the engine's log in one line, the one that
 * names the operation. */
TEST_F(KxApiBoxes, AFailureSetsItsReasonOnceAndLogsOneLine) {
  const std::string uid = uids_[1];
  struct Case {
    const char *name;
    const char *faults;
    std::function<int32_t()> call;
    int32_t code;
    const char *operation;
  };
  const std::vector<Case> cases = {
      {"invitation list", R"({"reply_getBoxInvites": {"status": "ERROR", "code": 99, "desc": "nope"}})",
       [&] {
         vuList list = nullptr;
         const int32_t rc = kxInviteList(instance_, nullptr, nullptr, &list, nullptr);
         ListPtr owned(list);
         return rc;
       },
       VXEC_GENERAL, "getting the box invitations"},
      {"quota", R"({"reply_getMetrics": {"status": "ERROR", "code": 99, "desc": "nope"}})",
       [&] {
         float current = 0;
         int32_t max = 0;
         return kxGetMetrics(instance_, &current, &max);
       },
       VXEC_GENERAL, "getting the box quota"},
      {"subscription", R"({"reply_getBoxInvites": {"status": "ERROR", "code": 99, "desc": "nope"}})",
       [&] {
         char *msg = nullptr;
         const int32_t rc = kxSubscribeBox(instance_, uid.c_str(), false, nullptr, &msg);
         free(msg);
         return rc;
       },
       VXEC_GENERAL, "getting the box invitation"},
      {"unreadable invitation", "{}",
       [&] {
         boxinvite invite = nullptr;
         const int32_t rc = kxInviteRead(instance_, nullptr, (tmp_ / "missing.kxbx").c_str(), &invite);
         kxFree(invite);
         return rc;
       },
       VXEC_FILE_NOT_FOUND, "reading the invitation"},
      {"member change", "{}",
       [&] { return kxUserSet(instance_, uid.c_str(), "nobody@vxpeers.test", KXB_ul_RoleId, "3", nullptr); },
       VXEC_FILE_NOT_FOUND, "changing the member"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    emu_->SetFaults(c.faults);
    tkSetErrorText("left by an earlier failure");
    std::vector<std::string> lines;
    {
      kxtest::LogCapture log(VU_LOG_WARN);
      EXPECT_EQ(c.call(), c.code);
      lines = log.lines();
    }
    const std::string reason = ytkLastError();
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find("earlier failure"), std::string::npos);
    /* The engine's lines only: the toolkit below logs a refused request
     * on its own. */
    int naming = 0, carrying = 0;
    for (const std::string &line : lines) {
      if (line.find("(kx_") == std::string::npos) continue;
      if (line.find(c.operation) != std::string::npos) ++naming;
      if (line.find(reason) != std::string::npos) ++carrying;
    }
    EXPECT_EQ(naming, 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(carrying, 1) << ::testing::PrintToString(lines);
  }
  emu_->SetFaults("{}");
}

/* Every exported function settles its own failure: whatever an earlier
 * failure left, the thread's error text afterwards is this call's reason,
 * and the engine writes exactly one line naming the operation, the one
 * that carries the reason; the code is the one the function always
 * answered. */
TEST_F(KxApiBoxes, EveryEntryPointSettlesItsOwnReasonOnce) {
  const std::string uid = uids_[1];
  std::ofstream(tmp_ / "plain") << "a file, not a folder";
  struct Case {
    const char *name;
    std::function<int32_t()> call;
    int32_t code;
    const char *operation;
    const char *because; /* part of the reason, or NULL for "<operation> failed" */
  };
  const std::vector<Case> cases = {
      {"no instance", [] { return kxStart(nullptr); }, VXEC_PARAMETER_NOT_SET, "starting the instance", nullptr},
      {"instance on a file",
       [&] {
         kxbCtx made = nullptr;
         return kxNewInstance((tmp_ / "plain/conf").c_str(), false, &made);
       },
       VXEC_FILE_EXISTS, "making the instance", "failed creating folder"},
      {"setting out of range", [&] { return kxConfigSet(instance_, KXB_conf_Locale, "xx", nullptr); },
       VXEC_INVALID_PARAMETER, "changing the setting", "locale"},
      {"unknown option key",
       [] {
         kxbCtxOpt opt{};
         return kxConfigOptFrom("noSuchKey", &opt, nullptr);
       },
       VXEC_FILE_NOT_FOUND, "reading the option id", "noSuchKey"},
      {"request to a refused scheme",
       [&] {
         restctx rest = nullptr;
         const int32_t rc = kxRestNew(instance_, "ftp://files.vxpeers.test/", &rest);
         kxFree(rest);
         return rc;
       },
       VXEC_INVALID_PARAMETER, "making the request", "only http and https"},
      {"local on not a boolean", [&] { return kxBoxInfoSet(instance_, uid.c_str(), KXB_bi_LocalOn, "maybe"); },
       VXEC_INVALID_PARAMETER, "changing the box", "maybe"},
      {"deleting a uid no box can have", [&] { return kxDeleteBox(instance_, "short", nullptr, true); },
       VXEC_INVALID_PARAMETER, "deleting the box", "short"},
      {"versions without a known flag",
       [&] {
         vuList list = nullptr;
         const int32_t rc = kxVersionList(instance_, 0, 0x100, &list);
         ListPtr owned(list);
         return rc;
       },
       VXEC_PARAMETER_NOT_SET, "listing the versions", "flag bits"},
      {"invitation name emptied",
       [&] {
         boxinvite invite = nullptr;
         EXPECT_EQ(kxInviteRead(instance_, container().c_str(), nullptr, &invite), VXEC_OK);
         Owned owned(invite);
         return kxInviteSet(invite, KXB_in_BoxName, "  ");
       },
       VXEC_PARAMETER_NOT_SET, "changing the invitation", "empty"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tkSetErrorText("left by an earlier failure");
    std::vector<std::string> lines;
    int32_t rc = VXEC_OK;
    {
      kxtest::LogCapture log(VU_LOG_VERB);
      rc = c.call();
      lines = log.lines();
    }
    EXPECT_EQ(rc, c.code);
    const std::string reason = ytkLastError();
    if (c.because == nullptr) {
      EXPECT_EQ(reason, std::string(c.operation) + " failed");
    } else {
      EXPECT_NE(reason.find(c.because), std::string::npos) << reason;
    }
    int naming = 0, carrying = 0;
    for (const std::string &line : lines) {
      if (line.find("(kx_") == std::string::npos) continue;
      if (line.find(std::string(c.operation) + ":") != std::string::npos) ++naming;
      if (line.find(reason) != std::string::npos) ++carrying;
    }
    EXPECT_EQ(naming, 1) << ::testing::PrintToString(lines);
    /* "<operation> failed" is written as "<operation>: failed". */
    EXPECT_EQ(carrying, c.because == nullptr ? 0 : 1) << ::testing::PrintToString(lines);
  }
}
