/*
 * Crashes and hostile peers. Alice's and bob's engine hosts share a box;
 * one of them dies at a chosen point of a change (the host ends right
 * after the engine ran a chosen statement: a kill -9 at a known place), or
 * its database fails the n-th writing statement with an I/O error, or a
 * member posts paths that leave the box, or the provider serves damaged
 * chunks and records repeated or out of order. What died is restarted on
 * the same folders; each scenario then waits until both sides agree and
 * checks that every user file is whole (SHA-1 before and after, on both
 * sides), nothing was written outside the box and no working file is left.
 */
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>


#include "cc_conventions.h"
#include "cc_encoding.h"
#include "cc_symmetric.h"
#include "e2e_harness.h"
#include "kx_events.h"

namespace {

using e2e::dbText;
using e2e::Side;
using e2e::World;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kBox[] = "shared";

/* Path in the box -> SHA-1 of every regular file in a side's box folder,
 * leaving out the engine's working files (a placing joins a download into
 * a temporary beside its target, which goes while the folder is read). */
using Files = std::map<std::string, std::string>;

Files filesOf(Side &side) {
  Files out;
  const fs::path top = side.path(kBox);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (vuIsTemporaryName(name.c_str()) || name.ends_with(".tmqz~") || name.ends_with(".deleteme~")) continue;
    if (it->is_regular_file()) out[it->path().lexically_relative(top).string()] = e2e::fileSha1(it->path().string());
  }
  return out;
}

/* Every file of `before` still on `side` with the same content, except the
 * paths the scenario changed itself. */
void expectKept(Side &side, const Files &before, const std::set<std::string> &changed = {}) {
  for (const auto &[rel, sha1] : before) {
    if (changed.count(rel) != 0) continue;
    EXPECT_EQ(e2e::fileSha1(side.path(kBox, rel)), sha1) << side.name() << " lost or damaged " << rel;
  }
}

/* Content of `size` bytes that differs by `seed`. */
std::string contentOf(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char &c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return out;
}

/* The exit status of a side's host (128 + signal), nothing while it runs;
 * the process is left for the side to reap. */
std::optional<int> exitStatus(Side &side) {
  siginfo_t info{};
  if (waitid(P_PID, side.host().pid(), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return std::nullopt;
  }
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

/* A fatal stop ends the process at once (no delay for the event). */
void quickDeath(Side &side) { side.must("delay 0"); }

/* Starts a side that ended again on the same folders. A process that died
 * leaves its claim on the folder, which a new instance honours for 3 s
 * after its last refresh: the restart waits until it aged. */
void restart(Side &side) {
  side.kill9();
  EXPECT_TRUE(vxtest::Eventually(
      [&] {
        const std::string stamp = dbText(side, "select value from settings where section = 'CCA'");
        return stamp.empty() || atoll(stamp.c_str()) < static_cast<long long>(time(nullptr)) - 3;
      },
      10s));
  side.start();
  quickDeath(side);
}

class CrashE2e : public e2e::SharedBoxTest {
 protected:
  void prepare(Side &side) override { quickDeath(side); }

  /* Polls `done` until it holds; a side that ended meanwhile is restarted
   * and its exit status kept in exits_. */
  bool settle(const std::function<bool()> &done, std::chrono::milliseconds deadline = e2e::kConverge) {
    const auto began = e2e::Clock::now();
    const bool ok = vxtest::Eventually(
        [&] {
          for (Side *side : {alice_, bob_}) {
            if (const auto status = exitStatus(*side)) {
              exits_.push_back(*status);
              printf("[ restart  ] %s ended with status %d\n", side->name().c_str(), *status);
              restart(*side);
            }
          }
          return done();
        },
        deadline);
    printf("[ converge ] %s after %lld ms\n", ok ? "settled" : "did NOT settle",
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(e2e::Clock::now() - began).count()));
    return ok;
  }

  bool has(Side &side, const std::string &rel, const std::string &sha1) {
    return e2e::fileSha1(side.path(kBox, rel)) == sha1;
  }
  bool bothHave(const std::string &rel, const std::string &sha1) { return has(*alice_, rel, sha1) && has(*bob_, rel, sha1); }
  bool gone(Side &side, const std::string &rel) { return !fs::exists(fs::symlink_status(side.path(kBox, rel))); }

  std::vector<int> exits_;
};

/* Each phase of a change on the side that does it: alice scans, posts and
 * uploads, bob pulls, downloads and places. A host ends right after the
 * statement that marks its phase (status 9, no clean-up: what a kill -9
 * leaves), is started again on the same folders, and both sides converge
 * with every earlier file whole and each change posted once. One change
 * carries an alice phase and a bob phase. The upload and download phases
 * move a file of two chunks, so that the crash falls between them; the
 * download is stopped between its chunks by the provider refusing the
 * second one once (the download is queued again: the statement that ends
 * bob). */
TEST_F(CrashE2e, KillInEveryPhaseLosesNothing) {
  struct Round {
    const char *alicePhase, *aliceSql;
    const char *bobPhase, *bobSql;
    size_t size;
    bool modify;         // the change is an edit of a file both hold
    const char *faults;  // emulator switches for the round
  };
  const Round rounds[] = {
      {"scanning", "update activity set state = state | 0x100 where id = ?", "placing",
       "update versions set state = state | ? where id = ?", 300, true, nullptr},
      {"posting",
       "insert into files (serverId, folderId, boxId, name, perms, objectName, state) values(-1,  ?, ?, ?, ?, ?, ?) "
       "on conflict (objectName, boxId) do nothing",
       "pulling",
       "insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, objectName, "
       "cipher, state) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict (objectName, fileId) do update set "
       "microTime = ?, nodeId = ?, serverId = ?, chkSum = ?, cipher = ?, state = state & ~0x100000 | ?",
       300, false, nullptr},
      {"uploading",
       "insert into versions (serverId, fileId, parent, objectName, size, modDate, chkSum, userId, state) "
       "values(-1,  ?, ?, ?, ?, ?, ?, ?, ?) on conflict (objectName, fileId) do update set state = state | ?",
       "downloading", "update dlqueue set stamp = ?, status = ? where file = ? and version = ?", 6000000, false,
       R"({"box_fail_requestFile": {"code": 60, "skip": 1}})"},
  };
  uint32_t seed = 1;
  int64_t mtime = 1700000000;
  for (const Round &round : rounds) {
    SCOPED_TRACE(std::string(round.alicePhase) + " and " + round.bobPhase);
    const std::string rel = std::string(round.alicePhase) + "-" + round.bobPhase + (round.size > 1000 ? ".bin" : ".txt");
    if (round.modify) {
      const std::string base = contentOf(round.size, seed++);
      e2e::putFile(alice_->path(kBox, rel), base, mtime += 100);
      ASSERT_TRUE(settle([&] { return bothHave(rel, e2e::sha1Of(base)); }));
    }
    const Files aliceBefore = filesOf(*alice_), bobBefore = filesOf(*bob_);
    alice_->must("exitafter " + std::string(round.aliceSql));
    bob_->must("exitafter " + std::string(round.bobSql));
    if (round.faults != nullptr) world_.emu().SetBoxFaults(round.faults);
    exits_.clear();
    const std::string text = contentOf(round.size, seed++);
    e2e::putFile(alice_->path(kBox, rel), text, mtime += 100);
    EXPECT_TRUE(settle([&] { return bothHave(rel, e2e::sha1Of(text)) && exits_.size() == 2; }));
    EXPECT_EQ(exits_, (std::vector<int>{9, 9})) << "both hosts ended after their phase's statement";
    if (round.faults != nullptr) world_.emu().SetBoxFaults(R"({"box_fail_requestFile": null})");
    expectKept(*alice_, aliceBefore, {rel});
    expectKept(*bob_, bobBefore, {rel});
    e2e::expectSameFile({alice_, bob_}, kBox, rel, e2e::sha1Of(text));
    for (Side *side : {alice_, bob_}) {
      EXPECT_EQ(dbText(*side, "select count(*) from versions v join files f on f.id = v.fileId where f.name = '" +
                                  rel + "' and v.state & 0x8000 != 0"),
                "0")
          << side->name() << " has a conflicting version of " << rel;
    }
  }
  expectNoLeftovers();
  /* No content is posted twice: a stop after a post or a placing and before
   * its row is current leaves no second version. */
  EXPECT_EQ(world_.versionCount(serverId()), 4) << "versions for 4 changes";
}

/* The sweep: alice's database fails its n-th writing statement with an I/O
 * error (a fatal stop), for n over one round of a small scenario (a new
 * file from alice, bob's edit of it, alice's rename); alice is started
 * again and the round ends converged with nothing lost. One clean round
 * counts the statements first. Every n up to kEvery is run, then a stride
 * (E2E_SWEEP=all runs every n: a long run, outside CI). */
TEST_F(CrashE2e, AnyWritingStatementFailingLosesNothing) {
  constexpr long kEvery = 2;
  constexpr long kStrided = 3;
  int64_t mtime = 1700000000;
  auto round = [&](long n) {
    SCOPED_TRACE("failing statement " + std::to_string(n));
    const Files aliceBefore = filesOf(*alice_), bobBefore = filesOf(*bob_);
    alice_->must("failat " + std::to_string(n));
    exits_.clear();
    const std::string rel = "sweep-" + std::to_string(n) + ".txt", moved = "sweep-" + std::to_string(n) + "-moved.txt";
    const std::string first = "alice's file of round " + std::to_string(n) + "\n";
    const std::string second = "bob's edit of round " + std::to_string(n) + "\n";
    e2e::putFile(alice_->path(kBox, rel), first, mtime += 100);
    EXPECT_TRUE(settle([&] { return bothHave(rel, e2e::sha1Of(first)); }));
    e2e::putFile(bob_->path(kBox, rel), second, mtime += 100);
    EXPECT_TRUE(settle([&] { return bothHave(rel, e2e::sha1Of(second)); }));
    if (alice_->running() && !exitStatus(*alice_)) {
      std::error_code ec;
      fs::rename(alice_->path(kBox, rel), alice_->path(kBox, moved), ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    EXPECT_TRUE(settle([&] { return bothHave(moved, e2e::sha1Of(second)) && gone(*alice_, rel) && gone(*bob_, rel); }));
    for (int status : exits_) EXPECT_EQ(status, 3) << "an I/O error ends the engine with a fatal stop";
    expectKept(*alice_, aliceBefore);
    expectKept(*bob_, bobBefore);
    return static_cast<long>(exits_.size());
  };
  round(0);
  const auto counted = alice_->command("written");
  const long total = counted ? atol(counted->c_str() + counted->find("\"written\":") + 10) : 0;
  ASSERT_GT(total, 0) << counted.value_or("(no reply)");
  std::vector<long> points;
  const char *sweep = getenv("E2E_SWEEP");
  const long stride = sweep != nullptr && strcmp(sweep, "all") == 0 ? 1 : std::max(1L, (total - kEvery) / kStrided);
  for (long n = 1; n <= total; n += n < kEvery ? 1 : stride) points.push_back(n);
  std::string shown;
  for (long n : points) shown.append(" ").append(std::to_string(n));
  printf("[ sweep    ] %ld writing statements in a round; failing n =%s\n", total, shown.c_str());
  long failed = 0;
  for (long n : points) failed += round(n);
  printf("[ sweep    ] %ld of %zu rounds ended alice with an I/O error\n", failed, points.size());
  EXPECT_GT(failed, 0);
  expectNoLeftovers();
}

/* A member of the box who posts straight to the box endpoint, with no
 * engine: records crafted as a hostile client would. */
class RawMember {
 public:
  RawMember(World &world, long long serverId, std::string email, std::string code, std::string key)
      : world_(world), serverId_(serverId), email_(std::move(email)), code_(std::move(code)), key_(std::move(key)) {}

  /* One request of `op`; the reply's body. */
  std::string request(const std::string &op, const std::string &fields, const std::string *chunk = nullptr) {
    const std::string data = "{\"op\":\"" + op + "\",\"clientOs\":\"osx\",\"clientVersion\":\"9.1.0\",\"boxId\":" +
                             std::to_string(serverId_) + ",\"email\":\"" + email_ + "\",\"accessCode\":\"" + code_ +
                             "\"," + fields + "}";
    return e2e::postToBox(world_, data, chunk, fields);
  }

  /* One push; the reply's "id" (0 when refused). */
  long long push(const std::string &fields, const std::string *chunk = nullptr) {
    const std::string body = request("push", fields, chunk);
    const size_t at = body.find("\"id\":");
    return at == std::string::npos ? 0 : atoll(body.c_str() + at + 5);
  }

  /* A file (or with 0x4000 a folder) record named by the raw bytes `name`
   * in the folder of server id `folderId`. */
  long long file(const std::string &name, uint32_t perms, long long folderId) {
    const std::string iv = "00112233445566778899AABBCCDDEEFF";
    return push("\"dataType\":\"newFile\",\"name\":\"" + e2e::encryptName(name, key_, iv) + "\",\"cipher\":\"cbc-aes-256|" +
                iv + "\",\"perms\":" + std::to_string(perms) + ",\"folderNodeId\":1,\"folderId\":" +
                std::to_string(folderId));
  }

  /* An empty version of file `fileId`. */
  long long emptyVersion(long long fileId) {
    const std::string iv = "0F0E0D0C0B0A09080706050403020100";
    unsigned char block[16];
    size_t size = sizeof block;
    EXPECT_EQ(ccEncryptBytes("cbc-aes-256", "", 0, key_.c_str(), block, &size, CC_PAD_PKCS, CC_ENC_RAW, iv.c_str()),
              VXEC_OK);
    const std::string chunk(reinterpret_cast<char *>(block), size);
    return push("\"dataType\":\"updateFile\",\"nodeId\":1,\"fileId\":" + std::to_string(fileId) +
                    ",\"size\":0,\"parent\":\"\",\"modDate\":\"2026-01-02 03:04:05\",\"chkSum\":"
                    "\"da39a3ee5e6b4b0d3255bfef95601890afd80709\",\"chunkName\":\"1_" +
                    upperSha1(chunk) + "\",\"cipher\":\"cbc-aes-256|" + iv + "\"",
                &chunk);
  }

  /* Chunk `n` of version `objectName` sent (again) with `bytes`. */
  void chunk(const std::string &objectName, int n, const std::string &bytes) {
    push("\"dataType\":\"fileChunk\",\"objectName\":\"" + objectName + "\",\"chunkName\":\"" + std::to_string(n) + "_" +
             upperSha1(bytes) + "\"",
         &bytes);
  }

 private:
  static std::string upperSha1(const std::string &bytes) {
    std::string sum = e2e::sha1Of(bytes);
    for (char &c : sum) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return sum;
  }

  World &world_;
  long long serverId_;
  std::string email_, code_, key_;
};

/* The pull fields naming the highest id of each table in the pull answer
 * `answer` (its records are flat objects as the endpoint writes them). */
std::string pullMarks(const std::string &answer) {
  std::map<std::string, long long> top{{"users", 0}, {"files", 0}, {"versions", 0}, {"events", 0}};
  for (size_t at = answer.find("{\"table\": \""); at != std::string::npos;
       at = answer.find("{\"table\": \"", at + 1)) {
    const size_t from = at + 11;
    const std::string table = answer.substr(from, answer.find('"', from) - from);
    const size_t id = answer.find("\"id\": ", from);
    if (id != std::string::npos) top[table] = std::max(top[table], atoll(answer.c_str() + id + 6));
  }
  std::string out;
  for (const auto &[table, id] : top) out += (out.empty() ? "\"" : ",\"") + table + "\":[" + std::to_string(id) + "]";
  return out;
}

/* The pull answer `answer` with its records in reverse order. */
std::string reversedRecords(const std::string &answer) {
  const size_t open = answer.find("\"records\": [");
  const size_t close = answer.find("], \"hasMore\"");
  EXPECT_TRUE(open != std::string::npos && close != std::string::npos) << answer;
  if (open == std::string::npos || close == std::string::npos) return answer;
  const size_t first = open + 12;
  std::vector<std::string> records;
  for (size_t at = first; at < close;) {
    size_t end = answer.find("}, {\"table\"", at);
    if (end == std::string::npos || end > close) end = close - 1;
    records.push_back(answer.substr(at, end + 1 - at));
    at = end + 3;
  }
  std::string joined;
  for (auto it = records.rbegin(); it != records.rend(); ++it) joined += (joined.empty() ? "" : ", ") + *it;
  return answer.substr(0, first) + joined + answer.substr(close);
}

/* `text` as a JSON string. */
std::string jsonString(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

/* A member posts records whose paths leave the box ("../", an absolute
 * path, a NUL, "." and ".." inside a path), each with a version to fetch,
 * then one sound file. Both engines take the sound file and refuse the
 * others: nothing appears outside the box folder or in it under those
 * names, and every file the users had is whole. */
TEST_F(CrashE2e, PathsLeavingTheBoxAreRefused) {
  const auto [sid, key, top] = e2e::boxIds(*alice_, uid_);
  ASSERT_GT(sid, 0);
  ASSERT_EQ(key.size(), 64u);
  ASSERT_GT(top, 0);
  e2e::putFile(alice_->path(kBox, "docs/kept.txt"), "kept\n", 1700000000);
  ASSERT_TRUE(settle([&] { return bothHave("docs/kept.txt", e2e::sha1Of("kept\n")); }));
  const long long docs = atoll(dbText(*alice_, "select serverId from files where name = 'docs'").c_str());
  ASSERT_GT(docs, 0);
  const Files aliceBefore = filesOf(*alice_), bobBefore = filesOf(*bob_);
  /* Everything outside the box folders, and the outside world's /tmp name. */
  const std::set<std::string> inside = {"alice/conf", "bob/conf", "alice/root/" + std::string(kBox),
                                        "bob/root/" + std::string(kBox)};
  const std::set<std::string> outsideBefore = e2e::treeOf(world_.dir(), inside);
  const std::string absolute = world_.dir() + "/absolute-target.txt";

  world_.emu().AddBoxMember(sid, "carol@vxpeers.test", "AC-carol-0007", 4);
  RawMember carol(world_, sid, "carol@vxpeers.test", "AC-carol-0007", key);
  const std::string hostile[] = {"../escape.txt",  "docs/../../up.txt", absolute, std::string("nul\0.txt", 8),
                                 "docs/./dot.txt", "..",                "docs/"};
  for (const std::string &name : hostile) {
    const long long id = carol.file(name, 0x2000, name.rfind("docs", 0) == 0 ? docs : top);
    if (id > 0) carol.emptyVersion(id);
  }
  const long long folder = carol.file("../evil-folder", 0x4000, top);
  if (folder > 0) carol.file("../evil-folder/inner.txt", 0x2000, folder);
  const long long sound = carol.file("docs/from-carol.txt", 0x2000, docs);
  ASSERT_GT(sound, 0);
  carol.emptyVersion(sound);

  ASSERT_TRUE(settle([&] { return bothHave("docs/from-carol.txt", e2e::sha1Of("")); }));
  /* The sound file came after the hostile ones: they were seen and refused. */
  EXPECT_EQ(e2e::treeOf(world_.dir(), inside), outsideBefore) << "something was written outside the box folders";
  EXPECT_FALSE(fs::exists(absolute));
  for (Side *side : {alice_, bob_}) {
    Files now = filesOf(*side);
    now.erase("docs/from-carol.txt");
    EXPECT_EQ(now, side == alice_ ? aliceBefore : bobBefore) << side->name() << " has other files than before";
  }
  expectNoLeftovers();
}

/* A provider that misbehaves: chunks answered with one bit flipped (the
 * checksum header of the sound bytes), a stored chunk shortened for good,
 * pull answers whose every record comes twice. Bob's copy of the file is
 * never anything but a version alice wrote, and once the provider behaves
 * (the chunk sent again) bob holds the newest. */
TEST_F(CrashE2e, AHostileProviderNeverDamagesALocalFile) {
  const std::string rel = "hostile.txt";
  std::vector<std::string> written;
  auto bobIsWhole = [&] {
    const std::string now = e2e::fileSha1(bob_->path(kBox, rel));
    return now.empty() || std::find(written.begin(), written.end(), now) != written.end();
  };
  int64_t mtime = 1700000000;
  auto write = [&](const std::string &text) {
    written.push_back(e2e::sha1Of(text));
    e2e::putFile(alice_->path(kBox, rel), text, mtime += 100);
  };
  bool whole = true;
  auto settleWhole = [&](const std::string &text) {
    return settle([&] {
      whole = whole && bobIsWhole();
      return bothHave(rel, e2e::sha1Of(text));
    });
  };

  write(contentOf(300, 1));
  ASSERT_TRUE(settleWhole(contentOf(300, 1)));

  /* Flipped bits under a sound checksum header: refused and fetched again. */
  world_.emu().SetBoxFaults(R"({"box_corrupt_next": 2})");
  write(contentOf(400, 2));
  EXPECT_TRUE(settleWhole(contentOf(400, 2)));
  world_.emu().SetBoxFaults(R"({"box_corrupt_next": null})");

  /* Every pull record twice. */
  world_.emu().SetBoxFaults(R"({"box_pull_repeat": true})");
  write(contentOf(500, 3));
  EXPECT_TRUE(settleWhole(contentOf(500, 3)));
  e2e::putFile(alice_->path(kBox, "twice/new.txt"), "new under repeats\n", mtime += 100);
  EXPECT_TRUE(settle([&] { return bothHave("twice/new.txt", e2e::sha1Of("new under repeats\n")); }));
  world_.emu().SetBoxFaults(R"({"box_pull_repeat": null})");

  /* A stored chunk shortened while bob is away: bob keeps his copy. */
  bob_->stop();
  const std::string last = contentOf(600, 4);
  write(last);
  std::string objectName;
  ASSERT_TRUE(vxtest::Eventually(
      [&] {
        objectName = dbText(*alice_,
                            "select v.objectName from versions v join files f on f.versionId = v.id where f.name = '" +
                                rel + "' and v.chkSum = '" + e2e::sha1Of(last) + "' and v.serverId > 0");
        return !objectName.empty() && !world_.emu().ChunkBytes(objectName, 1).empty();
      },
      e2e::kConverge));
  const std::string sound = world_.emu().ChunkBytes(objectName, 1);
  world_.emu().CorruptChunk(objectName, 1, "shorten");
  const long long served = world_.emu().Counter("box_chunk_served");
  bob_->start();
  quickDeath(*bob_);
  /* The chunk asked for again: the shortened one was judged (and refused)
   * before. */
  ASSERT_TRUE(
      vxtest::Eventually([&] { return world_.emu().Counter("box_chunk_served") > served + 1; }, e2e::kConverge));
  EXPECT_TRUE(bobIsWhole());
  EXPECT_EQ(e2e::fileSha1(bob_->path(kBox, rel)), e2e::sha1Of(contentOf(500, 3))) << "bob keeps the last sound version";

  /* The provider behaves again: the chunk is stored anew. */
  const std::string where = " from boxes where uid = '" + uid_ + "'";
  RawMember alice(world_, atoll(dbText(*alice_, "select serverId" + where).c_str()), alice_->email(),
                  dbText(*alice_, "select accessCode" + where), dbText(*alice_, "select boxKey" + where));
  alice.chunk(objectName, 1, sound);
  EXPECT_TRUE(settleWhole(last));
  EXPECT_TRUE(whole) << "bob's copy was never anything but a version alice wrote";
  expectNoLeftovers();
}

/* One pull answered with its records in reverse order (a version before
 * its file, a file before its folder), made from what the provider holds
 * beyond the ids bob has while bob and alice are away; the provider then
 * behaves again and bob must end up with every file, without a restart,
 * and with his box not marked corrupted. */
TEST_F(CrashE2e, RecordsOutOfOrderAreNotLost) {
  int64_t mtime = 1700000000;
  e2e::putFile(alice_->path(kBox, "base.txt"), "base\n", mtime += 100);
  ASSERT_TRUE(settle([&] { return bothHave("base.txt", e2e::sha1Of("base\n")); }));
  const std::string where = " from boxes where uid = '" + uid_ + "'";
  RawMember alice(world_, atoll(dbText(*alice_, "select serverId" + where).c_str()), alice_->email(),
                  dbText(*alice_, "select accessCode" + where), dbText(*alice_, "select boxKey" + where));
  const std::string marks = pullMarks(alice.request("pull", R"("users":[0],"files":[0],"versions":[0],"events":[0])"));
  bob_->stop();
  const int before = world_.versionCount(serverId());
  e2e::putFile(alice_->path(kBox, "order/sub/deep.txt"), "deep in a new folder\n", mtime += 100);
  e2e::putFile(alice_->path(kBox, "order/top.txt"), "top of a new folder\n", mtime += 100);
  e2e::putFile(alice_->path(kBox, "base.txt"), "base, edited\n", mtime += 100);
  ASSERT_TRUE(vxtest::Eventually([&] { return world_.versionCount(serverId()) >= before + 3; }, e2e::kConverge));
  alice_->stop();
  const std::string answer = reversedRecords(alice.request("pull", marks));
  world_.emu().SetBoxFaults(R"({"box_fail_pull": {"count": 1, "body": )" + jsonString(answer) + "}}");
  const long long switched = world_.emu().Counter("box_switched");
  bob_->start();
  quickDeath(*bob_);
  ASSERT_TRUE(vxtest::Eventually([&] { return world_.emu().Counter("box_switched") > switched; }, e2e::kConverge));
  alice_->start();
  quickDeath(*alice_);
  EXPECT_TRUE(settle([&] {
    return bothHave("base.txt", e2e::sha1Of("base, edited\n")) &&
           bothHave("order/sub/deep.txt", e2e::sha1Of("deep in a new folder\n")) &&
           bothHave("order/top.txt", e2e::sha1Of("top of a new folder\n"));
  }));
  EXPECT_TRUE(exits_.empty()) << "settled without a restart";
  EXPECT_EQ(dbText(*bob_, "select state & 1" + where), "0") << "a reordered answer is no corrupted box";
  expectNoLeftovers();
}


/* Bob renames a file while his engine brings in alice's new version of it:
 * once with his engine running, once killed inside the download (the
 * provider refuses the second chunk once) and renamed while it is down.
 * The provider refuses bob's events until his placing has met the file
 * (event 232 for it), so that the placing finds the file gone under its
 * old name before the folder run has told of the rename. Both sides end
 * with one file, under the new name, with alice's new content: the rename
 * stays a rename (the same row at both sides), no copy under the old name. */
TEST_F(CrashE2e, AFileRenamedWhileItsNewVersionComesStaysOneFile) {
  int64_t mtime = 1700000000;
  uint32_t seed = 40;
  const auto placingsOf = [&](const std::string &rel) {
    const std::vector<e2e::HostEvent> events = bob_->events();
    return std::count_if(events.begin(), events.end(), [&](const e2e::HostEvent &ev) {
      return ev.type == kx::kEventModified && ev.text == "\"" + std::string(kBox) + "/" + rel + "\"";
    });
  };
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "bob killed inside the download" : "bob running");
    const std::string rel = kill ? "k.bin" : "p.bin", moved = kill ? "k-moved.bin" : "p-moved.bin";
    const std::string base = contentOf(6000000, seed++), edit = contentOf(6000000, seed++);
    e2e::putFile(alice_->path(kBox, rel), base, mtime += 100);
    ASSERT_TRUE(settle([&] { return bothHave(rel, e2e::sha1Of(base)); }));
    const std::string rowSql = "select id from files where name = '";
    const std::string aliceRow = dbText(*alice_, rowSql + rel + "'"), bobRow = dbText(*bob_, rowSql + rel + "'");
    const Files aliceBefore = filesOf(*alice_), bobBefore = filesOf(*bob_);
    world_.emu().SetBoxFaults(R"({"box_fail_push_event": {"code": 99, "count": -1}})");
    exits_.clear();
    if (kill) {
      world_.emu().SetBoxFaults(R"({"box_fail_requestFile": {"code": 60, "skip": 1}})");
      bob_->must("exitafter update dlqueue set stamp = ?, status = ? where file = ? and version = ?");
      e2e::putFile(alice_->path(kBox, rel), edit, mtime += 100);
      ASSERT_TRUE(vxtest::Eventually([&] { return exitStatus(*bob_).has_value(); }, e2e::kConverge));
      EXPECT_EQ(exitStatus(*bob_), 9);
      world_.emu().SetBoxFaults(R"({"box_fail_requestFile": null})");
      fs::rename(bob_->path(kBox, rel), bob_->path(kBox, moved));
      restart(*bob_);
    } else {
      fs::rename(bob_->path(kBox, rel), bob_->path(kBox, moved));
      e2e::putFile(alice_->path(kBox, rel), edit, mtime += 100);
    }
    const long seen = kill ? 0 : placingsOf(rel);
    ASSERT_TRUE(vxtest::Eventually([&] { return placingsOf(rel) > seen; }, e2e::kConverge))
        << "bob's placing never met the file";
    world_.emu().SetBoxFaults(R"({"box_fail_push_event": null})");
    EXPECT_TRUE(settle([&] { return bothHave(moved, e2e::sha1Of(edit)) && gone(*alice_, rel) && gone(*bob_, rel); }));
    EXPECT_EQ(dbText(*alice_, rowSql + moved + "' and perms & 0x800000 = 0"), aliceRow) << "renamed at alice";
    EXPECT_EQ(dbText(*bob_, rowSql + moved + "' and perms & 0x800000 = 0"), bobRow) << "renamed at bob";
    expectKept(*alice_, aliceBefore, {rel});
    expectKept(*bob_, bobBefore, {rel, moved});
  }
  expectNoLeftovers();
}

}  // namespace
