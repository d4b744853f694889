// The emulator's share endpoint as a client sees it, with forms built here:
// a push's file list checked (names, ids, hashes, chunk counts, lifetime),
// chunks checked for their size, a finalize refused while a chunk is missing
// or the bytes miss their hash, the published files served from the public
// pages until the share is removed or expires, and the list of a box.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "provider.h"

namespace vxpeers {
namespace {

// Drives the emulator's share endpoint over HTTP and checks its replies. ShareClient turns calls
// into multipart forms, and the string helpers pick single members out of the JSON text that comes
// back. A share goes through Push, which yields a session, then Chunk for each piece, then
// Finalize, which yields the share id used in public links. The tests use one emulator, but each
// adds its own box, so a listing holds only that test's shares. Refusals are told apart by the
// numeric "code" member, success by a "status" of OK.
constexpr long long kChunk = 2 * 1024 * 1024;

// Takes the first match in the text, nested or not, and needs exactly one space after the colon.
// Escapes are not decoded. A missing member and an empty value both give an empty string.
std::string JsonString(const std::string& body, const std::string& member) {
  std::string marker = "\"" + member + "\": \"";
  auto at = body.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return body.substr(at, body.find('"', at) - at);
}

// Returns -1 when the member is absent, so a reply without a "code" fails a comparison with any
// expected refusal code. The number ends at the first character that is not a digit; a quoted
// value would make stoll throw.
long long JsonInt(const std::string& body, const std::string& member) {
  std::string marker = "\"" + member + "\": ";
  auto at = body.find(marker);
  return at == std::string::npos ? -1 : std::stoll(body.substr(at + marker.size()));
}

// SHA-1 by sha1sum(1), outside the emulator.
std::string Sha1(const std::string& bytes) {
  // The process id keeps test processes running at the same time from overwriting each other's
  // file. The directory must already exist, as ofstream does not create it.
  auto path = BuildDir() + "/peers-run/share-hash-" + std::to_string(::getpid());
  {
    // The inner scope closes the stream, so all bytes are on disk before sha1sum reads them.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  auto r = RunCommand({"sha1sum", path});
  std::remove(path.c_str());
  // sha1sum prints 40 hex digits followed by the file name; only the digits are kept.
  return r.out.substr(0, 40);
}

// Holds the emulator by reference, so it must not outlive it. Copies talk to the same emulator,
// which lets a test copy a client and change just its code or box.
struct ShareClient {
  const ProviderEmulator& emu;
  long long box_id;
  std::string email = "alice@vxpeers.test";
  std::string code = "CODE-1";

  Reply Post(const std::string& json, const std::string* data = nullptr) const {
    const std::string boundary = "shareBoundary7e3";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n" + json + "\r\n";
    // The test is for a null pointer, not for empty bytes: an empty file still sends a data part
    // with nothing in it.
    if (data) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"chunk\"\r\n\r\n" +
              *data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    FetchOptions o;
    o.method = "POST";
    o.body = body;
    o.content_type = "multipart/form-data; boundary=" + boundary;
    return Fetch(emu.url() + "/share.php", o);
  }
  // Leaves the JSON object open: the caller appends further members and the closing brace.
  std::string Box(const std::string& op) const {
    return "{\"op\": \"" + op + "\", \"email\": \"" + email + "\", \"accessCode\": \"" + code +
           "\", \"boxId\": " + std::to_string(box_id);
  }
  // Nothing is escaped or checked, so tests can announce sizes, hashes and chunk counts that
  // contradict each other.
  static std::string Entry(const std::string& name, const std::string& id, const std::string& hash, long long size,
                           long long chunks) {
    return "{\"filename\": \"" + name + "\", \"id\": \"" + id + "\", \"hash\": \"" + hash +
           "\", \"size\": " + std::to_string(size) + ", \"chunks\": " + std::to_string(chunks) + "}";
  }
  Reply Push(const std::vector<std::string>& entries, long long hours = 2) const {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ", ") + e;
    return Post(Box("push") + ", \"name\": \"trip\", \"duration\": " + std::to_string(hours) + ", \"files\": [" +
                list + "]}");
  }
  // Chunk numbers start at 1.
  Reply Chunk(const std::string& session, const std::string& id, int num, const std::string& bytes) const {
    return Post("{\"op\": \"chunk\", \"session\": \"" + session + "\", \"chunkNo\": " + std::to_string(num) +
                    ", \"id\": \"" + id + "\"}",
                &bytes);
  }
  Reply Finalize(const std::string& session) const {
    return Post("{\"op\": \"finalizePush\", \"session\": \"" + session + "\"}");
  }
  Reply List() const { return Post(Box("list") + ", \"mode\": \"full\"}"); }
};

class ShareEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emu_ = std::make_unique<ProviderEmulator>(); }
  static void TearDownTestSuite() { emu_.reset(); }
  void SetUp() override { box_ = emu_->AddBox("alice@vxpeers.test", "CODE-1"); }
  static inline std::unique_ptr<ProviderEmulator> emu_;
  long long box_ = 0;
};

TEST_F(ShareEndpoint, PushesWithABadFileListAreRefused) {
  ShareClient c{*emu_, box_};
  const std::string h = Sha1("x");
  struct Case {
    std::vector<std::string> entries;
    long long hours;
    int code;
  };
  // Each row breaks one rule and keeps the rest valid, so the refusal can only come from that
  // rule. The last two rows put the lifetime below and above the accepted range.
  const Case cases[] = {
      {{ShareClient::Entry("a", "f0", h, 1, 1), ShareClient::Entry("a", "f1", h, 1, 1)}, 2, 77},  // name twice
      {{ShareClient::Entry("a", "f0", h, 1, 1), ShareClient::Entry("b", "f0", h, 1, 1)}, 2, 77},  // id twice
      {{ShareClient::Entry("../a", "f0", h, 1, 1)}, 2, 77},
      {{ShareClient::Entry("/a", "f0", h, 1, 1)}, 2, 77},
      {{ShareClient::Entry("a//b", "f0", h, 1, 1)}, 2, 77},
      {{ShareClient::Entry("a", "f0", "ABC", 1, 1)}, 2, 77},
      {{ShareClient::Entry("a", "f0", h, kChunk, 2)}, 2, 77},      // exactly 2 MiB is one chunk
      {{ShareClient::Entry("a", "f0", h, kChunk + 1, 1)}, 2, 77},  // one byte more is two
      {{ShareClient::Entry("a", "f0", h, 0, 0)}, 2, 77},           // an empty file is one chunk
      {{}, 2, 77},
      {{ShareClient::Entry("a", "f0", h, 1, 1)}, 0, 77},
      {{ShareClient::Entry("a", "f0", h, 1, 1)}, 2161, 77},
  };
  for (const Case& k : cases) {
    Reply r = c.Push(k.entries, k.hours);
    EXPECT_EQ(JsonInt(r.body, "code"), k.code) << r.body;
  }
  // Only the access code differs, and the file entry is valid, so 206 comes from the login check.
  ShareClient stranger = c;
  stranger.code = "WRONG";
  EXPECT_EQ(JsonInt(stranger.Push({ShareClient::Entry("a", "f0", h, 1, 1)}).body, "code"), 206);
  EXPECT_EQ(JsonInt(c.Post("not json").body, "code"), 59);
  EXPECT_EQ(JsonInt(c.Post(c.Box("steal") + "}").body, "code"), 59);
}

TEST_F(ShareEndpoint, AShareIsPublishedWhenEveryChunkHasArrivedWithItsHash) {
  ShareClient c{*emu_, box_};
  // 2097155 bytes make two chunks: a full one of 2097152 and a last one of 3.
  const std::string big(kChunk + 3, 'b');
  const std::string small = "small";
  // "other" is as long as "small", 5 bytes, so the size agrees and only the hash can fail.
  Reply pushed = c.Push({ShareClient::Entry("d/big", "f0", Sha1(big), kChunk + 3, 2),
                         ShareClient::Entry("small", "f1", Sha1("other"), 5, 1)});
  const std::string session = JsonString(pushed.body, "session");
  ASSERT_FALSE(session.empty()) << pushed.body;

  // Only the last chunk may be shorter than 2 MiB; chunk 1 of 2 is one byte short here.
  EXPECT_EQ(JsonInt(c.Chunk(session, "f0", 1, big.substr(0, kChunk - 1)).body, "code"), 59);  // short
  EXPECT_EQ(JsonInt(c.Chunk(session, "f0", 3, "bbb").body, "code"), 77);                      // beyond
  EXPECT_EQ(JsonInt(c.Chunk(session, "f9", 1, "x").body, "code"), 60);
  EXPECT_EQ(JsonInt(c.Chunk("nosession", "f0", 1, "x").body, "code"), 60);
  EXPECT_EQ(JsonString(c.Chunk(session, "f0", 1, big.substr(0, kChunk)).body, "status"), "OK");
  EXPECT_EQ(JsonString(c.Chunk(session, "f1", 1, small).body, "status"), "OK");

  // A refused finalize keeps the session open, so the missing chunk can still be sent below.
  Reply early = c.Finalize(session);
  EXPECT_EQ(JsonInt(early.body, "code"), 59);
  EXPECT_NE(early.body.find("d/big is incomplete"), std::string::npos) << early.body;
  EXPECT_EQ(JsonString(c.Chunk(session, "f0", 2, "bbb").body, "status"), "OK");
  Reply wrong = c.Finalize(session);  // "small" does not have the hash announced
  EXPECT_NE(wrong.body.find("small does not match its hash"), std::string::npos) << wrong.body;
  EXPECT_EQ(c.List().body.find("shareId"), std::string::npos);
}

TEST_F(ShareEndpoint, PublishedFilesAreServedUntilRemovedOrExpired) {
  ShareClient c{*emu_, box_};
  const std::vector<std::pair<std::string, std::string>> files = {{"a b/c.txt", "one"}, {"e", ""}};
  // Uses EXPECT because ASSERT needs a function returning void, and this lambda returns the share
  // id.
  auto publish = [&] {
    Reply pushed = c.Push({ShareClient::Entry(files[0].first, "f0", Sha1(files[0].second), 3, 1),
                           ShareClient::Entry(files[1].first, "f1", Sha1(""), 0, 1)});
    const std::string session = JsonString(pushed.body, "session");
    c.Chunk(session, "f0", 1, files[0].second);
    c.Chunk(session, "f1", 1, files[1].second);
    Reply done = c.Finalize(session);
    EXPECT_EQ(JsonString(done.body, "status"), "OK") << done.body;
    return JsonString(done.body, "shareId");
  };
  const std::string id = publish();
  ASSERT_GE(id.size(), 2u);
  // Public links repeat the first two characters of the id as a directory.
  const std::string link = emu_->url() + "/pb/" + id.substr(0, 2) + "/" + id + "/";
  EXPECT_EQ(Fetch(link + "a%20b/c.txt").body, "one");
  Reply empty = Fetch(link + "e");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(Fetch(link + "missing").status, 404);
  // The id is valid but the directory is not its prefix; this relies on the id not starting with
  // "zz".
  EXPECT_EQ(Fetch(emu_->url() + "/pb/zz/" + id + "/e").status, 404);
  EXPECT_NE(Fetch(link).body.find("a%20b/c.txt"), std::string::npos);

  Reply list = c.List();
  EXPECT_EQ(JsonInt(list.body, "fileCnt"), 2) << list.body;
  EXPECT_EQ(JsonString(list.body, "shareId"), id);
  EXPECT_NE(list.body.find("\"filename\": \"a b/c.txt\""), std::string::npos) << list.body;
  // Same email and access code but another box, so the refusal shows that a share belongs to its
  // box, not to the account.
  ShareClient other = c;
  other.box_id = emu_->AddBox("alice@vxpeers.test", "CODE-1");
  EXPECT_EQ(JsonInt(other.Post(other.Box("remove") + ", \"shareId\": \"" + id + "\"}").body, "code"), 60);
  EXPECT_EQ(JsonString(c.Post(c.Box("remove") + ", \"shareId\": \"" + id + "\"}").body, "status"), "OK");
  EXPECT_EQ(Fetch(link + "e").status, 404);

  const std::string later = publish();
  // Expires the share at once instead of waiting out its two hours.
  emu_->Control("POST", "/__control/shares/" + later + "/expire");
  EXPECT_EQ(Fetch(emu_->url() + "/pb/" + later.substr(0, 2) + "/" + later + "/e").status, 404);
  EXPECT_EQ(c.List().body.find("shareId"), std::string::npos);
}

}  // namespace
}  // namespace vxpeers
