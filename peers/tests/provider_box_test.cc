// The emulator's box endpoint as a client sees it: chunks pushed and fetched
// back byte for byte with a "Check-Sum" that sha1sum(1) confirms, refusals of
// unknown boxes, members and malformed requests (never code 10 unless
// switched), the fault switches, damaged chunks, and a store that outlives a
// restart. The chunk format of the emulator's own chunker is checked with
// openssl(1) and sha1sum(1), outside Python.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "provider.h"

namespace vxpeers {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kIv = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
const std::string kRecipe = "cbc-aes-256|" + kIv;
constexpr long long kPlainChunk = 5242879;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Lower-case SHA-1 of a file by sha1sum(1).
std::string Sha1Sum(const fs::path& path) {
  auto r = RunCommand({"sha1sum", path.string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out.substr(0, 40);
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Members of replies and records written by Python's json module.
std::string JsonString(const std::string& body, const std::string& member) {
  std::string marker = "\"" + member + "\": \"";
  auto at = body.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return body.substr(at, body.find('"', at) - at);
}

long long JsonInt(const std::string& body, const std::string& member, long long missing = -1) {
  std::string marker = "\"" + member + "\": ";
  auto at = body.find(marker);
  if (at == std::string::npos) return missing;
  return std::stoll(body.substr(at + marker.size()));
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A temporary folder removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::path(BuildDir()) / "peers-run" /
           ("boxtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static inline int counter = 0;
};

// A member's side of one box: builds requests with the common fields first.
struct BoxClient {
  const ProviderEmulator* emulator;
  long long box_id;
  std::string email = "alice@vxpeers.test";
  std::string access_code = "0123456789ABCDEF";

  std::string Common(const std::string& op) const {
    return "{\"op\": \"" + op + "\", \"clientOs\": \"osx\", \"clientVersion\": \"9.1.0\", " +
           "\"boxId\": " + std::to_string(box_id) + ", \"email\": \"" + email +
           "\", \"accessCode\": \"" + access_code + "\"";
  }
  std::string Push(const std::string& data_type, const std::string& rest) const {
    return Common("push") + ", \"dataType\": \"" + data_type + "\"" + rest + "}";
  }
  Reply Post(const std::string& data, const std::string* file = nullptr) const {
    FormBody form = BoxForm(data, file);
    FetchOptions o;
    o.method = "POST";
    o.body = form.body;
    o.content_type = form.content_type;
    return Fetch(emulator->boxUrl(), o);
  }
  Reply NewFile(const std::string& name = "") const {
    return Post(Push("newFile", ", \"name\": \"" + name + "\", \"cipher\": \"" + kRecipe +
                                    "\", \"perms\": 33188, \"folderNodeId\": 0, \"folderId\": 0"));
  }
  Reply UpdateFile(long long node_id, long long file_id, long long size, const std::string& chunk,
                   const std::string& chunk_name) const {
    return Post(Push("updateFile", ", \"nodeId\": " + std::to_string(node_id) +
                                       ", \"fileId\": " + std::to_string(file_id) +
                                       ", \"size\": " + std::to_string(size) +
                                       ", \"parent\": \"\", \"modDate\": \"2026-12-01 10:00:00\", "
                                       "\"chkSum\": \"0000000000000000000000000000000000000000\", "
                                       "\"chunkName\": \"" + chunk_name + "\", \"cipher\": \"" +
                                       kRecipe + "\""),
                &chunk);
  }
  Reply FileChunk(const std::string& object_name, const std::string& chunk,
                  const std::string& chunk_name) const {
    return Post(Push("fileChunk", ", \"objectName\": \"" + object_name + "\", \"chunkName\": \"" +
                                      chunk_name + "\""),
                &chunk);
  }
  Reply Event(int type = 4) const {
    return Post(Push("event", ", \"type\": " + std::to_string(type) +
                                  ", \"subjectNodeId\": 1, \"subjectId\": 1001, \"detail1\": \"\", "
                                  "\"detail2\": \"420\""));
  }
  Reply RequestFile(const std::string& object_name, int num) const {
    return Post(Common("requestFile") + ", \"objectName\": \"" + object_name +
                "\", \"chunkNum\": " + std::to_string(num) + "}");
  }
};

// A plain file of `size` bytes and its chunks as the emulator's chunker cuts them.
struct ChunkedFile {
  std::vector<ChunkInfo> chunks;
  std::vector<std::string> bytes;  // encrypted, per chunk
  std::string plain_sha1;
};

ChunkedFile MakeChunks(const TempDir& dir, long long size, const std::string& stem = "plain") {
  std::string plain(static_cast<size_t>(size), '\0');
  for (long long i = 0; i < size; ++i) plain[static_cast<size_t>(i)] = static_cast<char>(i * 7 % 251);
  fs::path file = dir.path / stem;
  fs::path out = dir.path / (stem + ".chunks");
  fs::create_directories(out);
  WriteFile(file, plain);
  ChunkedFile cf;
  cf.chunks = ExpectedChunks(file.string(), kKey, kIv, out.string());
  for (const auto& c : cf.chunks) cf.bytes.push_back(ReadFile(out / c.name));
  cf.plain_sha1 = Sha1Sum(file);
  return cf;
}

class ProviderBoxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new ProviderEmulator(); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    emulator_->Reset();
    client_.emulator = emulator_;
    client_.box_id = emulator_->AddBox(client_.email, client_.access_code, "box one");
  }

  static ProviderEmulator* emulator_;
  BoxClient client_;
  TempDir dir_;
};

ProviderEmulator* ProviderBoxTest::emulator_ = nullptr;

TEST(BoxChunkFormat, ChunkCountsSizesAndNamesHoldOutsidePython) {
  TempDir dir;
  struct Case {
    long long size;
    std::vector<long long> chunk_sizes;
  };
  const Case cases[] = {
      {0, {16}},
      {kPlainChunk, {5242880, 16}},
      {kPlainChunk + 1, {5242880, 16}},
      {12 * 1024 * 1024, {5242880, 5242880, 2097168}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string stem = "plain" + std::to_string(c.size);
    ChunkedFile cf = MakeChunks(dir, c.size, stem);
    ASSERT_EQ(cf.chunks.size(), c.chunk_sizes.size());
    fs::path joined = dir.path / (stem + ".joined");
    for (size_t i = 0; i < cf.chunks.size(); ++i) {
      const auto& chunk = cf.chunks[i];
      fs::path chunk_file = dir.path / (stem + ".chunks") / chunk.name;
      EXPECT_EQ(chunk.num, static_cast<int>(i + 1));
      EXPECT_EQ(chunk.size, c.chunk_sizes[i]);
      EXPECT_EQ(static_cast<long long>(fs::file_size(chunk_file)), c.chunk_sizes[i]);
      EXPECT_EQ(chunk.name, std::to_string(i + 1) + "_" + Upper(Sha1Sum(chunk_file)));
      // Each chunk on its own: same key and IV, PKCS padding.
      auto r = RunCommand({"sh", "-c",
                           "openssl enc -d -aes-256-cbc -K " + kKey + " -iv " + kIv + " -in '" +
                               chunk_file.string() + "' >> '" + joined.string() + "'"});
      ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    EXPECT_EQ(static_cast<long long>(fs::file_size(joined)), c.size);
    EXPECT_EQ(Sha1Sum(joined), cf.plain_sha1);
  }
}

TEST_F(ProviderBoxTest, PushedChunksComeBackByteForByteWithTheirChecksum) {
  ChunkedFile cf = MakeChunks(dir_, kPlainChunk + 1000);
  ASSERT_EQ(cf.chunks.size(), 2u);
  Reply nf = client_.NewFile("00112233445566778899AABBCCDDEEFF");
  ASSERT_EQ(JsonString(nf.body, "status"), "OK") << nf.body;
  EXPECT_EQ(nf.body.front(), '{');
  EXPECT_EQ(JsonString(nf.body, "version"), "5.2.0");
  std::string file_object = JsonString(nf.body, "objectName");
  EXPECT_EQ(file_object.size(), 32u);
  long long file_id = JsonInt(nf.body, "id");

  Reply up = client_.UpdateFile(JsonInt(nf.body, "nodeId"), file_id, kPlainChunk + 1000,
                                cf.bytes[0], cf.chunks[0].name);
  ASSERT_EQ(JsonString(up.body, "status"), "OK") << up.body;
  std::string version_object = JsonString(up.body, "objectName");
  EXPECT_NE(version_object, file_object);
  std::string partial = emulator_->BoxRecords(client_.box_id);
  EXPECT_NE(partial.find("\"complete\": false"), std::string::npos) << partial;

  Reply ch = client_.FileChunk(version_object, cf.bytes[1], cf.chunks[1].name);
  ASSERT_EQ(JsonString(ch.body, "status"), "OK") << ch.body;

  for (int num = 1; num <= 2; ++num) {
    SCOPED_TRACE(num);
    Reply got = client_.RequestFile(version_object, num);
    ASSERT_EQ(got.curl_code, 0) << got.error;
    ASSERT_EQ(got.body, cf.bytes[num - 1]);
    fs::path fetched = dir_.path / ("fetched" + std::to_string(num));
    WriteFile(fetched, got.body);
    EXPECT_EQ(got.Header("Check-Sum"), Sha1Sum(fetched));  // lower case
    EXPECT_EQ("_" + Upper(got.Header("Check-Sum")),
              cf.chunks[num - 1].name.substr(cf.chunks[num - 1].name.find('_')));
  }

  std::string records = emulator_->BoxRecords(client_.box_id);
  EXPECT_NE(records.find("\"complete\": true"), std::string::npos) << records;
  EXPECT_EQ(JsonInt(records, "fileId"), file_id);
  EXPECT_EQ(JsonInt(records, "chunkCount"), 2);
  std::string check = emulator_->BoxContentCheck(version_object, kKey);
  EXPECT_NE(check.find("\"ok\": true"), std::string::npos) << check;
  EXPECT_EQ(JsonString(check, "plainSha1"), cf.plain_sha1);

  // Every request reached the log with its data as sent, the common fields first.
  auto log = emulator_->BoxRequests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[1].data_type, "updateFile");
  EXPECT_TRUE(log[1].has_file);
  EXPECT_EQ(log[1].file_length, cf.chunks[0].size);
  EXPECT_EQ(log[1].file_name, "chunk");
  EXPECT_EQ("1_" + log[1].file_sha1, cf.chunks[0].name);
  for (const auto& r : log) {
    EXPECT_TRUE(r.common_first) << r.data;
    EXPECT_EQ(r.box_id, client_.box_id);
    EXPECT_EQ(r.code, 0);
  }
  EXPECT_EQ(log[0].data, client_.Push("newFile", ", \"name\": \"00112233445566778899AABBCCDDEEFF\", "
                                                 "\"cipher\": \"" + kRecipe +
                                                     "\", \"perms\": 33188, \"folderNodeId\": 0, "
                                                     "\"folderId\": 0"));
  EXPECT_EQ(log[3].answer, "chunk");
}

TEST_F(ProviderBoxTest, CredentialsAreCheckedOnEveryRequestAndNeverAnswer10UnlessSwitched) {
  emulator_->AddBoxMember(client_.box_id, "bob@vxpeers.test", "BBBBBBBBBBBBBBBB");
  struct Case {
    const char* what;
    std::string box;
    std::string email;
    std::string code;
    int want;  // 0: accepted
  };
  std::string box = std::to_string(client_.box_id);
  const Case cases[] = {
      {"owner", box, "alice@vxpeers.test", "0123456789ABCDEF", 0},
      {"address in another case", box, "Alice@VXpeers.test", "0123456789ABCDEF", 0},
      {"added member", box, "bob@vxpeers.test", "BBBBBBBBBBBBBBBB", 0},
      {"another member's code", box, "bob@vxpeers.test", "0123456789ABCDEF", 206},
      {"code in another case", box, "alice@vxpeers.test", "0123456789abcdef", 206},
      {"no member", box, "carol@vxpeers.test", "0123456789ABCDEF", 206},
      {"unknown box", "999999", "alice@vxpeers.test", "0123456789ABCDEF", 48},
      {"box id as text", "\"" + box + "\"", "alice@vxpeers.test", "0123456789ABCDEF", 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = "{\"op\": \"push\", \"clientOs\": \"osx\", \"clientVersion\": \"1\", "
                       "\"boxId\": " + c.box + ", \"email\": \"" + c.email +
                       "\", \"accessCode\": \"" + c.code + "\", \"dataType\": \"event\", "
                       "\"type\": 1, \"subjectNodeId\": 1, \"subjectId\": 5, \"detail1\": \"\", "
                       "\"detail2\": \"\"}";
    Reply r = client_.Post(data);
    EXPECT_EQ(r.body.front(), '{');
    EXPECT_EQ(JsonString(r.body, "version"), "5.2.0");
    if (c.want == 0) {
      EXPECT_EQ(JsonString(r.body, "status"), "OK") << r.body;
    } else {
      EXPECT_EQ(JsonString(r.body, "status"), "ERROR") << r.body;
      EXPECT_EQ(JsonInt(r.body, "code"), c.want) << r.body;
    }
  }
  // The events record who posted them.
  std::string records = emulator_->BoxRecords(client_.box_id);
  EXPECT_EQ(Occurrences(records, "\"type\": 1"), 3u);
  EXPECT_EQ(Occurrences(records, "\"email\": \"bob@vxpeers.test\""), 2u);  // member, event

  emulator_->SetBoxFaults(R"({"box_auth_code": 10})");
  client_.access_code = "FFFFFFFFFFFFFFFF";
  EXPECT_EQ(JsonInt(client_.Event().body, "code"), 10);
}

TEST_F(ProviderBoxTest, MalformedRequestsAreRefusedWithTheirCodesAndStoreNothing) {
  ChunkedFile cf = MakeChunks(dir_, 100);
  Reply nf = client_.NewFile();
  long long file_id = JsonInt(nf.body, "id");
  std::string chunk = cf.bytes[0];
  std::string name = cf.chunks[0].name;
  std::string wrong_sum = "1_" + std::string(40, 'A');
  std::string lower_name = "1_" + Sha1Sum(dir_.path / "plain.chunks" / name);
  std::string records_before = emulator_->BoxRecords(client_.box_id);

  struct Case {
    const char* what;
    std::string data;
    bool with_file;
    int code;
  };
  auto update = [&](const std::string& size, const std::string& chunk_name,
                    const std::string& file = "1001") {
    return client_.Push("updateFile", ", \"nodeId\": 1, \"fileId\": " + file + ", \"size\": " +
                                          size + ", \"parent\": \"\", \"modDate\": \"\", "
                                          "\"chkSum\": \"\", \"chunkName\": \"" + chunk_name +
                                          "\", \"cipher\": \"" + kRecipe + "\"");
  };
  const Case cases[] = {
      {"unknown operation", client_.Common("shove") + "}", false, 59},
      {"unknown dataType", client_.Push("newFolder", ""), false, 59},
      {"member missing", client_.Push("newFile", ", \"name\": \"\", \"cipher\": \"" + kRecipe +
                                                     "\", \"perms\": 1, \"folderNodeId\": 0"),
       false, 2},
      {"integer as text", client_.Push("newFile", ", \"name\": \"\", \"cipher\": \"" + kRecipe +
                                                      "\", \"perms\": \"1\", \"folderNodeId\": 0, "
                                                      "\"folderId\": 0"),
       false, 77},
      {"no recipe", client_.Push("newFile", ", \"name\": \"\", \"cipher\": \"cbc-aes-256\", "
                                            "\"perms\": 1, \"folderNodeId\": 0, \"folderId\": 0"),
       false, 77},
      {"name not hexadecimal", client_.Push("newFile", ", \"name\": \"a.txt\", \"cipher\": \"" +
                                                           kRecipe + "\", \"perms\": 1, "
                                                           "\"folderNodeId\": 0, \"folderId\": 0"),
       false, 77},
      {"update without file part", update("100", name, std::to_string(file_id)), false, 59},
      {"chunk name not its digest", update("100", wrong_sum, std::to_string(file_id)), true, 59},
      {"chunk name in lower case", update("100", lower_name, std::to_string(file_id)), true, 59},
      {"chunk size not the version's", update("5000", name, std::to_string(file_id)), true, 59},
      {"unknown file", update("100", name, "4242"), true, 60},
      {"chunk of an unknown version",
       client_.Push("fileChunk", ", \"objectName\": \"0123\", \"chunkName\": \"" + name + "\""),
       true, 60},
      {"fetch of an unknown version",
       client_.Common("requestFile") + ", \"objectName\": \"0123\", \"chunkNum\": 1}", false, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = client_.Post(c.data, c.with_file ? &chunk : nullptr);
    EXPECT_EQ(JsonString(r.body, "status"), "ERROR") << r.body;
    EXPECT_EQ(JsonInt(r.body, "code"), c.code) << r.body;
    EXPECT_EQ(JsonString(r.body, "version"), "5.2.0");
  }
  EXPECT_EQ(emulator_->BoxRecords(client_.box_id), records_before);

  // A chunk number beyond the version's chunks, and a missing chunk.
  Reply up = client_.UpdateFile(1, file_id, 100, chunk, name);
  std::string object = JsonString(up.body, "objectName");
  std::string two = "2" + name.substr(1);
  EXPECT_EQ(JsonInt(client_.FileChunk(object, chunk, two).body, "code"), 59);
  EXPECT_EQ(JsonInt(client_.RequestFile(object, 2).body, "code"), 60);
}

TEST_F(ProviderBoxTest, CodeSwitchesAnswerTheNextRequestsOfTheirScopeOnly) {
  for (int code : {4, 10, 47, 48, 60, 334, 335}) {
    SCOPED_TRACE(code);
    emulator_->SetBoxFaults("{\"box_fail_push_event\": " + std::to_string(code) + "}");
    EXPECT_EQ(JsonString(client_.NewFile().body, "status"), "OK");  // another dataType
    Reply failed = client_.Event();
    EXPECT_EQ(JsonString(failed.body, "status"), "ERROR");
    EXPECT_EQ(JsonInt(failed.body, "code"), code);
    EXPECT_EQ(JsonString(failed.body, "version"), "5.2.0");
    EXPECT_EQ(JsonString(client_.Event().body, "status"), "OK");  // used up
  }
  // Count, skip, and the more specific switch first.
  emulator_->SetBoxFaults(R"({"box_fail_push": {"code": 47, "count": 2, "skip": 1},
                              "box_fail_push_newFile": {"code": 335}})");
  EXPECT_EQ(JsonInt(client_.NewFile().body, "code"), 335);
  EXPECT_EQ(JsonString(client_.Event().body, "status"), "OK");  // skipped
  EXPECT_EQ(JsonInt(client_.Event().body, "code"), 47);
  EXPECT_EQ(JsonInt(client_.NewFile().body, "code"), 47);
  EXPECT_EQ(JsonString(client_.Event().body, "status"), "OK");
  // Without a code, and until removed.
  emulator_->SetBoxFaults(R"({"box_fail": {"code": null, "count": -1}})");
  for (int i = 0; i < 3; ++i) {
    Reply r = client_.Event();
    EXPECT_EQ(JsonString(r.body, "status"), "ERROR");
    EXPECT_EQ(JsonInt(r.body, "code"), -1) << r.body;
  }
  emulator_->SetBoxFaults(R"({"box_fail": null})");
  EXPECT_EQ(JsonString(client_.Event().body, "status"), "OK");
  EXPECT_EQ(emulator_->Counter("box_switched"), 13);
  EXPECT_EQ(Occurrences(emulator_->BoxRecords(client_.box_id), "\"type\": 4"), 10u);
}

TEST_F(ProviderBoxTest, ReplyShapeSwitchesChangeVersionPrefixAndBody) {
  struct Case {
    const char* faults;
    std::string body_start;
    bool has_version;
  };
  const Case cases[] = {
      {R"({"box_version": "5.1.9"})", "{", true},
      {R"({"box_version": false})", "{", false},
      {R"({"box_reply_prefix": " "})", " {", true},
      {R"({"box_fail_push": {"body": "<html>busy</html>"}})", "<html>busy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    emulator_->SetBoxFaults(c.faults);
    Reply r = client_.Event();
    emulator_->Reset();
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << r.body;
    EXPECT_EQ(r.body.find("\"version\"") != std::string::npos, c.has_version) << r.body;
  }
  emulator_->SetBoxFaults(R"({"box_version": "5.1.9"})");
  EXPECT_EQ(JsonString(client_.Event().body, "version"), "5.1.9");
}

TEST_F(ProviderBoxTest, DroppedConnectionsCutOrWithholdTheAnswer) {
  ChunkedFile cf = MakeChunks(dir_, 5000);
  Reply nf = client_.NewFile();
  Reply up = client_.UpdateFile(1, JsonInt(nf.body, "id"), 5000, cf.bytes[0], cf.chunks[0].name);
  std::string object = JsonString(up.body, "objectName");

  // "mid": carried out, then half the answer.
  emulator_->SetBoxFaults(R"({"box_fail_requestFile": {"drop": "mid", "count": 2}})");
  for (int i = 0; i < 2; ++i) {
    Reply cut = client_.RequestFile(object, 1);
    EXPECT_NE(cut.curl_code, 0);
    EXPECT_LT(cut.body.size(), cf.bytes[0].size());
  }
  EXPECT_EQ(client_.RequestFile(object, 1).body, cf.bytes[0]);

  emulator_->SetBoxFaults(R"({"box_fail_push_event": {"drop": "mid"}})");
  EXPECT_NE(client_.Event().curl_code, 0);
  // "close": no answer, nothing stored.
  emulator_->SetBoxFaults(R"({"box_fail_push_event": {"drop": "close"}})");
  EXPECT_NE(client_.Event().curl_code, 0);
  std::string records = emulator_->BoxRecords(client_.box_id);
  EXPECT_EQ(Occurrences(records, "\"type\": 4"), 1u) << records;
  auto log = emulator_->BoxRequests();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].answer, "cut");
  EXPECT_EQ(log.back().answer, "dropped");
}

TEST_F(ProviderBoxTest, DamagedChunksAndChecksumSwitchesShowInTheAnswer) {
  ChunkedFile cf = MakeChunks(dir_, 3 * 1000);
  Reply nf = client_.NewFile();
  Reply up = client_.UpdateFile(1, JsonInt(nf.body, "id"), 3000, cf.bytes[0], cf.chunks[0].name);
  std::string object = JsonString(up.body, "objectName");
  fs::path got_file = dir_.path / "got";
  auto fetch = [&] {
    Reply r = client_.RequestFile(object, 1);
    WriteFile(got_file, r.body);
    return r;
  };

  // Once: a flipped bit under the stored checksum, then the chunk as stored.
  emulator_->SetBoxFaults(R"({"box_corrupt_next": 1})");
  Reply bad = fetch();
  EXPECT_EQ(bad.body.size(), cf.bytes[0].size());
  EXPECT_NE(bad.Header("Check-Sum"), Sha1Sum(got_file));
  Reply good = fetch();
  EXPECT_EQ(good.body, cf.bytes[0]);
  EXPECT_EQ(good.Header("Check-Sum"), Sha1Sum(got_file));

  emulator_->SetBoxFaults(R"({"box_checksum_upper": true, "box_checksum_header": "check-sum"})");
  Reply upper = fetch();
  EXPECT_EQ(upper.Header("check-sum"), Upper(Sha1Sum(got_file)));
  emulator_->SetBoxFaults(R"({"box_checksum_upper": null, "box_checksum_header": ""})");
  EXPECT_EQ(fetch().Header("Check-Sum"), "");
  emulator_->Reset();

  // For good.
  emulator_->CorruptChunk(object, 1, "shorten");
  Reply shorter = fetch();
  EXPECT_EQ(shorter.body.size(), cf.bytes[0].size() - 16);
  EXPECT_EQ(shorter.Header("Check-Sum"), Sha1Sum(got_file));
  emulator_->CorruptChunk(object, 1, "flip");
  Reply flipped = fetch();
  EXPECT_EQ(flipped.body.size(), cf.bytes[0].size() - 16);
  EXPECT_NE(flipped.Header("Check-Sum"), Sha1Sum(got_file));
  EXPECT_EQ(emulator_->ChunkBytes(object, 1), flipped.body);
  emulator_->CorruptChunk(object, 1, "empty");
  EXPECT_EQ(fetch().body, "");
  std::string check = emulator_->BoxContentCheck(object, kKey);
  EXPECT_NE(check.find("\"ok\": false"), std::string::npos) << check;
  EXPECT_THROW(emulator_->CorruptChunk(object, 2, "flip"), std::runtime_error);
}

TEST_F(ProviderBoxTest, ConcurrentPushesEachGetTheirOwnRecord) {
  constexpr int kThreads = 4, kEach = 8;
  std::vector<std::vector<long long>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Reply r = t % 2 ? client_.Event() : client_.NewFile();
        ids[t].push_back(r.curl_code == 0 ? JsonInt(r.body, "id") : -1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<long long> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(distinct.count(-1), 0u);
  std::string records = emulator_->BoxRecords(client_.box_id);
  EXPECT_EQ(Occurrences(records, "\"type\": 4"), static_cast<size_t>(kThreads / 2 * kEach));
  EXPECT_EQ(Occurrences(records, "\"perms\": 33188"), static_cast<size_t>(kThreads / 2 * kEach));
}

TEST(ProviderBoxStore, BoxesRecordsAndChunksOutliveTheEmulator) {
  TempDir dir;
  ChunkedFile cf = MakeChunks(dir, 2000);
  ProviderOptions options;
  options.box_db = (dir.path / "boxes.sqlite").string();
  std::string object, records;
  long long box_id = 0;
  {
    ProviderEmulator first(options);
    box_id = first.AddBox("alice@vxpeers.test", "0123456789ABCDEF");
    BoxClient client{&first, box_id};
    Reply nf = client.NewFile();
    object = JsonString(
        client.UpdateFile(1, JsonInt(nf.body, "id"), 2000, cf.bytes[0], cf.chunks[0].name).body,
        "objectName");
    ASSERT_FALSE(object.empty());
    records = first.BoxRecords(box_id);
  }
  ProviderEmulator second(options);
  EXPECT_EQ(second.BoxRecords(box_id), records);
  BoxClient client{&second, box_id};
  EXPECT_EQ(client.RequestFile(object, 1).body, cf.bytes[0]);

  // Restart keeps the port as well; ids go on from where they were.
  int port = second.port();
  long long first_event = JsonInt(client.Event().body, "id");
  second.Restart();
  EXPECT_EQ(second.port(), port);
  EXPECT_EQ(client.RequestFile(object, 1).body, cf.bytes[0]);
  EXPECT_EQ(JsonInt(client.Event().body, "id"), first_event + 1);
  EXPECT_GT(second.AddBox("bob@vxpeers.test", "BBBBBBBBBBBBBBBB"), box_id);

  second.RemoveBox(box_id);
  EXPECT_EQ(JsonInt(client.Event().body, "code"), 48);
  EXPECT_THROW(second.BoxRecords(box_id), std::runtime_error);
}

}  // namespace
}  // namespace vxpeers
