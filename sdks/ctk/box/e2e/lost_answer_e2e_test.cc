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
#include <functional>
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

  /* Makes changes with `change(n)` (the nth, from 0; it waits until bob
   * has it) while the next post of `dataType` that comes on a reused
   * connection is carried out and then answered by closing the connection,
   * until such a post was taken (one on a fresh connection passes the
   * switch by). Expects that one was, and that no form came a second time;
   * the number of changes made. */
  int changeUntilDropped(const std::string &dataType, const std::function<void(int)> &change) {
    const long long switched = world_.emu().Counter("box_switched");
    world_.emu().SetBoxFaults(R"({"box_fail_push_)" + dataType + R"(": {"drop": "after", "reused": true}})");
    int made = 0;
    while (made < kAttempts && world_.emu().Counter("box_switched") == switched) change(made++);
    EXPECT_EQ(world_.emu().Counter("box_switched"), switched + 1) << dataType << " was never dropped";
    EXPECT_EQ(world_.emu().Counter("box_resent"), 0) << "a dropped " << dataType << " was sent again";
    world_.emu().SetBoxFaults(R"({"box_fail_push_)" + dataType + R"(": null})");
    return made;
  }

  static constexpr int kAttempts = 4;
  std::unique_ptr<vxpeers::Proxy> proxy_;
  World world_;
  Side *alice_ = nullptr;
  Side *bob_ = nullptr;
  long long serverId_ = 0;
  int64_t mtime_ = 1700000000;
};

TEST_P(LostAnswerE2e, PostsCarriedOutWithoutAnswerArriveOnce) {
  {
    SCOPED_TRACE("a new record");
    const int files = records("files");
    const int made = changeUntilDropped("newFile", [&](int n) {
      putAt("new-" + std::to_string(n) + ".txt", "a new file\n");
      expectAtBob("new-" + std::to_string(n) + ".txt", "a new file\n");
    });
    EXPECT_EQ(records("files"), files + made) << "each new file has one record";
  }
  {
    SCOPED_TRACE("a new version of a small file");
    const int versions = records("versions");
    const int made = changeUntilDropped("updateFile", [&](int n) {
      putAt("new-0.txt", "content " + std::to_string(n) + "\n");
      expectAtBob("new-0.txt", "content " + std::to_string(n) + "\n");
    });
    EXPECT_EQ(records("versions"), versions + made) << "each edit is one version";
  }
  {
    SCOPED_TRACE("a rename");
    const int events = records("events");
    const std::string sha1 = e2e::fileSha1(alice_->path(kBox, "warm.txt"));
    std::string name = "warm.txt";
    const int made = changeUntilDropped("event", [&](int n) {
      const std::string next = "renamed-" + std::to_string(n) + ".txt";
      fs::rename(alice_->path(kBox, name), alice_->path(kBox, next));
      ASSERT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, next), sha1)) << next;
      EXPECT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, name), "")) << name;
      name = next;
    });
    EXPECT_EQ(records("events"), events + made) << "each rename is stored once";
  }
  {
    SCOPED_TRACE("a further chunk");
    const int versions = records("versions");
    const int made = changeUntilDropped("fileChunk", [&](int n) {
      const std::string big = e2e::seededBytes(5242879 + 4099, 11 + n);  // a small second chunk
      putAt("big-" + std::to_string(n) + ".bin", big);
      ASSERT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "big-" + std::to_string(n) + ".bin"), e2e::sha1Of(big)));
    });
    EXPECT_EQ(records("versions"), versions + made) << "each big file has one version";
  }
  /* A version whose answer was lost is settled by the first pull that goes
   * through afterwards, also while a failed post shows the provider
   * off-line (its download is dropped then). */
  e2e::expectNoLeftovers(*alice_);
  e2e::expectNoLeftovers(*bob_);
}

INSTANTIATE_TEST_SUITE_P(Route, LostAnswerE2e, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "ThroughProxy" : "Direct";
                         });

}  // namespace
