/*
 * Files that will not sync are told to the user. Alice's and bob's engine
 * hosts share a box; carol, a member with no engine, posts straight to the
 * box endpoint records whose names the engines refuse, and the provider
 * serves damaged chunks of a file alice wrote. Each side tells of each
 * refused name once (event 234 with 304 and the name under its box, its
 * control bytes escaped), however often it comes again, and writes nothing
 * outside the box folder; bob tells of the damaged file once it failed four
 * times in a row, and again when a later version fails anew after the file
 * arrived.
 */

#include <map>
#include <set>

#include "cc_conventions.h"
#include "cc_encoding.h"
#include "cc_symmetric.h"
#include "e2e_harness.h"
#include "kx_events.h"
#include "vu_json.h"

namespace {

using e2e::dbText;
using e2e::Side;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kBox[] = "shared";
constexpr char kCarol[] = "carol@vxpeers.test";
constexpr char kCarolCode[] = "AC-carol-0042";

/* A member of the box who posts straight to the box endpoint: names as raw
 * bytes, encrypted with the box key as a member's client writes them. */
class RawMember {
 public:
  RawMember(e2e::World &world, long long serverId, std::string key)
      : world_(world), serverId_(serverId), key_(std::move(key)) {}

  /* A file record named by `name` in the box's top folder (server id
   * `top`) with an empty version; the record's id (0 when refused). */
  long long emptyFile(const std::string &name, long long top) {
    const std::string iv = "00112233445566778899AABBCCDDEEFF";
    const long long id = push("\"dataType\":\"newFile\",\"name\":\"" + e2e::encryptName(name, key_, iv) +
                              "\",\"cipher\":\"cbc-aes-256|" + iv +
                              "\",\"perms\":8192,\"folderNodeId\":1,\"folderId\":" + std::to_string(top));
    if (id <= 0) return id;
    const std::string versionIv = "0F0E0D0C0B0A09080706050403020100";
    unsigned char block[16];
    size_t size = sizeof block;
    EXPECT_EQ(ccEncryptBytes("cbc-aes-256", "", 0, key_.c_str(), block, &size, CC_PAD_PKCS, CC_ENC_RAW,
                             versionIv.c_str()),
              VXEC_OK);
    const std::string chunk(reinterpret_cast<char *>(block), size);
    std::string sum = e2e::sha1Of(chunk);
    for (char &c : sum) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    push("\"dataType\":\"updateFile\",\"nodeId\":1,\"fileId\":" + std::to_string(id) +
             ",\"size\":0,\"parent\":\"\",\"modDate\":\"2026-01-02 03:04:05\",\"chkSum\":"
             "\"da39a3ee5e6b4b0d3255bfef95601890afd80709\",\"chunkName\":\"1_" +
             sum + "\",\"cipher\":\"cbc-aes-256|" + versionIv + "\"",
         &chunk);
    return id;
  }

 private:
  long long push(const std::string &fields, const std::string *chunk = nullptr) {
    const std::string data = "{\"op\":\"push\",\"clientOs\":\"osx\",\"clientVersion\":\"9.1.0\",\"boxId\":" +
                             std::to_string(serverId_) + ",\"email\":\"" + kCarol + "\",\"accessCode\":\"" +
                             kCarolCode + "\"," + fields + "}";
    const std::string body = e2e::postToBox(world_, data, chunk, fields);
    const size_t at = body.find("\"id\":");
    return at == std::string::npos ? 0 : atoll(body.c_str() + at + 5);
  }

  e2e::World &world_;
  long long serverId_;
  std::string key_;
};

/* The "file" of a warning's detail as the host printed it; "" when none. */
std::string fileOf(const e2e::HostEvent &ev) {
  const std::string wrapped = "[" + ev.text + "]";
  vu::UniqueJson outer(vuJsonParse(wrapped.c_str(), nullptr));
  int32_t rc = VXEC_OK;
  const char *text = outer == nullptr ? nullptr : vuJsonIdxStr(outer.get(), 0, &rc);
  vu::UniqueJson detail(text == nullptr ? nullptr : vuJsonParse(text, nullptr));
  const char *file = detail == nullptr ? nullptr : vuJsonKeyStr(detail.get(), "file", &rc);
  return file == nullptr ? "" : file;
}

/* How often `side` told of `file` with `code`. */
int told(Side &side, int64_t code, const std::string &file) {
  int n = 0;
  for (const e2e::HostEvent &ev : side.events()) {
    n += ev.type == kx::kEventWarning && ev.stuff == code && fileOf(ev) == file ? 1 : 0;
  }
  return n;
}

class WarningsE2e : public e2e::SharedBoxTest {};

/* Carol posts files whose names leave the box or that no box folder may
 * hold, with control bytes among them, then a sound file; later the same
 * names again as new records, and a second sound file. Both sides refuse
 * every such name, tell of each once, by the name carol gave made safe to
 * show, and write nothing outside their box folders. */
TEST_F(WarningsE2e, RefusedNamesAreToldOnceAndNothingLeavesTheBox) {
  const auto [sid, key, top] = e2e::boxIds(*alice_, uid_);
  ASSERT_GT(sid, 0);
  ASSERT_EQ(key.size(), 64u);
  ASSERT_GT(top, 0);
  const std::set<std::string> inside = {"alice/conf", "bob/conf", "alice/root/" + std::string(kBox),
                                        "bob/root/" + std::string(kBox)};
  const std::set<std::string> outsideBefore = e2e::treeOf(world_.dir(), inside);
  const std::string absolute = world_.dir() + "/absolute-target.txt";

  world_.emu().AddBoxMember(sid, kCarol, kCarolCode, 4);
  RawMember carol(world_, sid, key);
  struct Refused {
    std::string name, shown;
  };
  const std::vector<Refused> refused = {
      {"../escape.txt", "../escape.txt"},
      {absolute, absolute},
      {"a/../../up.txt", "a/../../up.txt"},
      {"..", ".."},
      {".", "."},
      {"a\\..\\..\\y", "a\\..\\..\\y"},
      {std::string("nul\0.txt", 8), "nul\\x00.txt"},
      {"esc\x1b[2J.txt", "esc\\x1B[2J.txt"},
  };
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    for (const Refused &r : refused) carol.emptyFile(r.name, top);
    const std::string sound = "sound-" + std::to_string(pass) + ".txt";
    ASSERT_GT(carol.emptyFile(sound, top), 0);
    /* The sound file came after the refused ones: they were all seen. */
    for (Side *side : {alice_, bob_}) ASSERT_TRUE(world_.waitSha1(*side, side->path(kBox, sound), e2e::sha1Of("")));
    for (Side *side : {alice_, bob_}) {
      for (const Refused &r : refused) {
        const std::string file = std::string(kBox) + "/" + r.shown;
        EXPECT_TRUE(e2e::waitUntil([&] { return told(*side, VXEC_INVALID_PATH_NAME, file) != 0; }))
            << side->name() << " was not told of " << r.shown;
      }
    }
    /* Each told once: none a second time while the sides poll on (two
     * poll rounds). */
    const auto toldTwice = [&] {
      for (Side *side : {alice_, bob_}) {
        for (const Refused &r : refused) {
          if (told(*side, VXEC_INVALID_PATH_NAME, std::string(kBox) + "/" + r.shown) > 1) return true;
        }
      }
      return false;
    };
    EXPECT_FALSE(vxtest::Eventually(toldTwice, e2e::Deadline{std::chrono::seconds(2 * kx::kPollSeconds), 1s}));
    for (Side *side : {alice_, bob_}) {
      for (const Refused &r : refused) {
        EXPECT_EQ(told(*side, VXEC_INVALID_PATH_NAME, std::string(kBox) + "/" + r.shown), 1)
            << side->name() << " " << r.shown;
      }
    }
  }
  EXPECT_EQ(e2e::treeOf(world_.dir(), inside), outsideBefore) << "something was written outside the box folders";
  EXPECT_FALSE(fs::exists(absolute));
  for (Side *side : {alice_, bob_}) {
    std::set<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(side->path(kBox))) {
      files.insert(entry.path().lexically_relative(side->path(kBox)).string());
    }
    EXPECT_EQ(files, (std::set<std::string>{"sound-1.txt", "sound-2.txt"})) << side->name();
  }
  expectNoLeftovers();
}

/* The provider serves a chunk of alice's file damaged four times in a row:
 * bob tells of the file once (234 with 59) and takes it on the next try.
 * Alice's next version of it meets four damaged answers as well: the file
 * had arrived, so bob tells of it again. */
TEST_F(WarningsE2e, AFileWhoseChunkKeepsFailingIsToldOnceUntilItArrives) {
  /* Four faults in a row wait 10 + 20 + 40 s before the fourth try and 80 s
   * after it. */
  const e2e::Deadline arrival{std::chrono::seconds(kx::kDlFirstDelay * 15) + e2e::kChangeTimers, 60s};
  const std::string file = std::string(kBox) + "/damaged.txt";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    world_.emu().SetBoxFaults(R"({"box_corrupt_next": 4})");
    const std::string text = "version " + std::to_string(round) + "\n";
    e2e::putFile(alice_->path(kBox, "damaged.txt"), text, 1700000000 + round);
    ASSERT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "damaged.txt"), e2e::sha1Of(text), arrival));
    /* The warning reaches the host on the engine's event thread, not with
     * the file. */
    EXPECT_TRUE(e2e::waitUntil([&] { return told(*bob_, VXEC_PROTOCOL_ERROR, file) >= round; }));
    EXPECT_EQ(told(*bob_, VXEC_PROTOCOL_ERROR, file), round);
    EXPECT_EQ(told(*alice_, VXEC_PROTOCOL_ERROR, file), 0);
  }
  expectNoLeftovers();
}

}  // namespace
