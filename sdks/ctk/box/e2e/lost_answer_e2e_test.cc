/*
 * Posts whose answer never comes because the provider carried them out and
 * then closed a reused connection without a byte of answer, as a provider
 * or a proxy in front of it may do. Nothing is doubled: the transport does
 * not send such a request again by itself (the emulator counts a form that
 * arrives a second time, known by its boundary), and the engine settles
 * each one through a pull. A new record, a new version of a small file, a
 * rename and a further chunk of a version each arrive at the other member
 * once, directly and through the proxy (over HTTPS, in CONNECT tunnels).
 */
#include <string>

#include "e2e_harness.h"
#include "vu_json.h"
#include "vxec.h"

namespace {

using e2e::Side;
using e2e::World;
namespace fs = std::filesystem;

constexpr const char kBox[] = "shared";

/* Plain HTTP directly, or HTTPS through the local proxy. */
e2e::WorldOptions route(const vxpeers::Proxy *proxy) {
  e2e::WorldOptions options;
  if (proxy != nullptr) {
    options.tls = true;
    options.proxy = proxy->url();
  }
  return options;
}

class LostAnswerE2e : public ::testing::TestWithParam<bool> {
 protected:
  LostAnswerE2e()
      : proxy_(GetParam() ? std::make_unique<vxpeers::Proxy>() : nullptr), world_(route(proxy_.get())) {}

  void SetUp() override {
    alice_ = &world_.side("alice");
    bob_ = &world_.side("bob");
    const std::string uid = world_.makeBox(*alice_, kBox);
    ASSERT_FALSE(uid.empty());
    world_.bringIn(*alice_, uid, kBox, *bob_);
    /* A file in step first, so that alice's engine holds pooled
     * connections to the provider. */
    putAt("warm.txt", "in step\n");
    expectAtBob("warm.txt", "in step\n");
    serverId_ = e2e::boxIds(*alice_, uid).serverId;
    ASSERT_NE(serverId_, 0);
  }

  void putAt(const std::string &rel, const std::string &text) {
    e2e::putFile(alice_->path(kBox, rel), text, mtime_ += 100);
  }
  void expectAtBob(const std::string &rel, const std::string &text) {
    ASSERT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, rel), e2e::sha1Of(text))) << rel;
  }

  /* The provider's records of `table` ("files", "versions", "events") in
   * the box. */
  int records(const char *table) {
    int32_t status = 0;
    vu::UniqueJson json(vuJsonParse(world_.emu().BoxRecords(serverId_).c_str(), &status));
    vuJson list = json == nullptr ? nullptr : vuJsonKeyArray(json.get(), table, &status);
    return list == nullptr ? -1 : static_cast<int>(vuJsonArrayLen(list, &status));
  }

  /* Makes the next post of `dataType` that comes on a reused connection be
   * carried out and then answered by closing the connection. */
  void dropAfterCarryingOut(const std::string &dataType) {
    switched_ = world_.emu().Counter("box_switched");
    world_.emu().SetBoxFaults(R"({"box_fail_push_)" + dataType + R"(": {"drop": "after", "reused": true}})");
  }
  /* The switch took a request, and no form came a second time. */
  void expectDroppedOnce(const std::string &dataType) {
    EXPECT_EQ(world_.emu().Counter("box_switched"), switched_ + 1) << dataType << " was never dropped";
    EXPECT_EQ(world_.emu().Counter("box_resent"), 0) << "a dropped " << dataType << " was sent again";
    world_.emu().SetBoxFaults(R"({"box_fail_push_)" + dataType + R"(": null})");
  }

  std::unique_ptr<vxpeers::Proxy> proxy_;
  World world_;
  Side *alice_ = nullptr;
  Side *bob_ = nullptr;
  long long serverId_ = 0;
  long long switched_ = 0;
  int64_t mtime_ = 1700000000;
};

TEST_P(LostAnswerE2e, PostsCarriedOutWithoutAnswerArriveOnce) {
  {
    SCOPED_TRACE("a new record");
    const int files = records("files");
    dropAfterCarryingOut("newFile");
    putAt("new.txt", "a new file\n");
    expectAtBob("new.txt", "a new file\n");
    expectDroppedOnce("newFile");
    EXPECT_EQ(records("files"), files + 1) << "new.txt has one record";
  }
  {
    SCOPED_TRACE("a new version of a small file");
    const int versions = records("versions");
    dropAfterCarryingOut("updateFile");
    putAt("new.txt", "its second content\n");
    expectAtBob("new.txt", "its second content\n");
    expectDroppedOnce("updateFile");
    EXPECT_EQ(records("versions"), versions + 1) << "the edit is one version";
  }
  {
    SCOPED_TRACE("a rename");
    const int events = records("events");
    dropAfterCarryingOut("event");
    fs::rename(alice_->path(kBox, "new.txt"), alice_->path(kBox, "renamed.txt"));
    expectAtBob("renamed.txt", "its second content\n");
    EXPECT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "new.txt"), ""));
    expectDroppedOnce("event");
    EXPECT_EQ(records("events"), events + 1) << "the rename is stored once";
  }
  {
    SCOPED_TRACE("a further chunk");
    const int versions = records("versions");
    const std::string big = e2e::seededBytes(5242879 + 4099, 11);  // a small second chunk
    dropAfterCarryingOut("fileChunk");
    putAt("big.bin", big);
    ASSERT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "big.bin"), e2e::sha1Of(big)));
    expectDroppedOnce("fileChunk");
    EXPECT_EQ(records("versions"), versions + 1) << "big.bin has one version";
  }
  EXPECT_EQ(e2e::fileSha1(alice_->path(kBox, "renamed.txt")), e2e::sha1Of("its second content\n"));
  e2e::expectNoLeftovers(*alice_);
  e2e::expectNoLeftovers(*bob_);
}

INSTANTIATE_TEST_SUITE_P(Route, LostAnswerE2e, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "ThroughProxy" : "Direct";
                         });

}  // namespace
