// The emulator's box endpoint as a client sees it: chunks pushed and fetched
// back byte for byte with a "Check-Sum" that sha1sum(1) confirms, also when
// their bytes come close to the form's boundary and arrive in pieces, pulls by
// each node's last id, refusals of unknown boxes, members and malformed
// requests (never code 10 unless switched), the fault switches, damaged
// chunks, and a store that outlives a restart, keeps the chunks' bytes in
// files beside its SQLite file and brings over a store of an older emulator.
// The chunk format of the emulator's own chunker is checked with openssl(1)
// and sha1sum(1), outside Python.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "provider.h"

namespace vxpeers {
namespace {

namespace fs = std::filesystem;

// AES-256 key as 64 hexadecimal digits (32 bytes), the form openssl's -K takes. kIv below is one
// AES block, 16 bytes in 32 digits. Both are fixed, so the chunker's output, and with it the SHA-1
// in each chunk's name, is the same on every run.
const std::string kKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kIv = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
// The "cipher" member of pushed files and versions: the algorithm, a bar, then the IV. The part
// behind the bar is required: the malformed-request test sends the bare algorithm name and expects
// code 77.
const std::string kRecipe = "cbc-aes-256|" + kIv;
// Plain bytes in a full chunk: 5 MiB less one. PKCS padding always adds 1 to 16 bytes, so 5242879
// plain bytes become exactly 5242880 encrypted ones. One more plain byte per chunk would cost a
// whole further block.
constexpr long long kPlainChunk = 5242879;

// Reads in binary mode, so the bytes come unchanged. A file that can't be opened gives an empty
// string without a test failure; callers notice it by comparing sizes or bytes.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper but not the
// test that called it, so the test goes on with whatever is on disk.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Lower-case SHA-1 of a file by sha1sum(1).
std::string Sha1Sum(const fs::path& path) {
  auto r = RunCommand({"sha1sum", path.string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // sha1sum prints the 40-digit digest, blanks and the file name; only the digest is kept. If the
  // command failed and printed nothing, the result is empty and the caller's comparison fails too.
  return r.out.substr(0, 40);
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed: std::toupper is undefined for negative values other than
  // EOF, which a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Members of replies and records written by Python's json module.
std::string JsonString(const std::string& body, const std::string& member) {
  // The blank behind the colon is part of the marker, as json.dumps writes it by default. JSON
  // written without blanks, such as the notification texts tested further down, is not found by
  // this marker.
  std::string marker = "\"" + member + "\": \"";
  // Takes the first occurrence at whatever depth, so in a record listing it is the first record's
  // member. A missing member and one holding an empty string both come back as "".
  auto at = body.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  // The value ends at the next quote, without undoing escapes, so use this for members whose
  // values hold no quotes or backslashes, such as statuses, versions, object names and digests.
  return body.substr(at, body.find('"', at) - at);
}

// Gives `missing` when the member isn't there, which lets tests tell "no code" (-1) from a real
// one. std::stoll stops at the first character behind the digits, but throws when the value is
// null or quoted text, so such a reply ends the test with an exception.
long long JsonInt(const std::string& body, const std::string& member, long long missing = -1) {
  std::string marker = "\"" + member + "\": ";
  auto at = body.find(marker);
  if (at == std::string::npos) return missing;
  return std::stoll(body.substr(at + marker.size()));
}

// Runs a Python script with Debian's interpreter (its sqlite3 and http.client
// stand in for command-line tools the test machine need not have).
CommandResult Python(const std::string& script, const std::vector<std::string>& args = {}) {
  // With -c, Python's sys.argv[0] is "-c", so the first of `args` is sys.argv[1] in the script.
  // The arguments go over as separate entries, so paths and SQL need no quoting.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, std::chrono::seconds(120));
}

// The rows of a query on a SQLite file, one line each, columns joined by "|".
std::string StoreQuery(const fs::path& db, const std::string& sql) {
  // mode=ro keeps the query from changing the store, and from creating an empty database when the
  // path is wrong: that fails with an exit status instead. Every row ends with a line break, so
  // expected texts must too, as in "0\n".
  auto r = Python("import sqlite3, sys\n"
                  "db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
                  "for row in db.execute(sys.argv[2]):\n"
                  "    print('|'.join(str(v) for v in row))\n",
                  {db.string(), sql});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

// Regular files below a folder, at any depth.
size_t FilesBelow(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  // Uses the error_code forms of the constructor and of increment, so a folder that doesn't exist
  // counts as 0 files instead of throwing. A range-based for would advance with the throwing
  // operator.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    n += it->is_regular_file() ? 1 : 0;
  }
  return n;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Searches on from one character behind the last match, so overlapping matches count as well. It
  // matches plain text: "\"type\": 1" would also count a record of type 1024, so a test must know
  // which types its box holds.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A temporary folder removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    // The process id keeps test processes that run at the same time apart, the counter several
    // folders within one process. Process ids come round again, so leftovers of an earlier run
    // under the same name are removed before the folder is made.
    path = fs::path(BuildDir()) / "peers-run" /
           ("boxtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    // The overload with an error code doesn't report failures by throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static inline int counter = 0;
};

// A member's side of one box: builds requests with the common fields first.
struct BoxClient {
  // Not owned: the emulator must outlive the client. Tests initialise this struct as an aggregate,
  // BoxClient{&emulator, box_id}, so the order of the first two members matters, and the defaults
  // below fit a box added for the same address and code.
  const ProviderEmulator* emulator;
  long long box_id;
  std::string email = "alice@vxpeers.test";
  std::string access_code = "0123456789ABCDEF";

  // Leaves the JSON object open, so callers append ", ..." members and the closing brace. The
  // order of the members matters: the request log's common_first is checked against it. Values are
  // put in without escaping, so they must not hold quotes or backslashes.
  std::string Common(const std::string& op) const {
    return "{\"op\": \"" + op + "\", \"clientOs\": \"osx\", \"clientVersion\": \"9.1.0\", " +
           "\"boxId\": " + std::to_string(box_id) + ", \"email\": \"" + email +
           "\", \"accessCode\": \"" + access_code + "\"";
  }
  // `rest` is either empty or starts with ", ", since it is put straight behind the dataType. This
  // function closes the object.
  std::string Push(const std::string& data_type, const std::string& rest) const {
    return Common("push") + ", \"dataType\": \"" + data_type + "\"" + rest + "}";
  }
  // Without `file` the form is built with a null file. Nothing is checked here: a dropped
  // connection shows in the reply's curl_code and an empty or partial body, and the tests of the
  // drop switches need just that.
  Reply Post(const std::string& data, const std::string* file = nullptr) const {
    FormBody form = BoxForm(data, file);
    FetchOptions o;
    o.method = "POST";
    o.body = form.body;
    o.content_type = form.content_type;
    return Fetch(emulator->boxUrl(), o);
  }
  // The reply's "id" is the fileId a later UpdateFile names. An empty name is accepted, one that
  // isn't hexadecimal is refused with code 77. The perms value 33188 doubles as a mark: the test
  // with concurrent pushes counts the stored files by it.
  Reply NewFile(const std::string& name = "") const {
    return Post(Push("newFile", ", \"name\": \"" + name + "\", \"cipher\": \"" + kRecipe +
                                    "\", \"perms\": 33188, \"folderNodeId\": 0, \"folderId\": 0"));
  }
  // Starts a version with its first chunk. `size` is the length of the whole plain file, not of
  // the chunk, and the endpoint refuses a chunk whose length doesn't fit it. The zero chkSum is no
  // real digest, so a matching "plainSha1" from BoxContentCheck can't have been copied from it.
  // The reply's "objectName" is what FileChunk and RequestFile go on with.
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
  // Adds a further chunk to a version that UpdateFile started. The version is named by its object
  // name alone, and the chunk's number is read from its name: "2_<SHA-1>" is chunk 2.
  Reply FileChunk(const std::string& object_name, const std::string& chunk,
                  const std::string& chunk_name) const {
    return Post(Push("fileChunk", ", \"objectName\": \"" + object_name + "\", \"chunkName\": \"" +
                                      chunk_name + "\""),
                &chunk);
  }
  // Type 4 is what the tests count in the store with Occurrences. The test of resent forms repeats
  // this member text by hand, so the two must be changed together.
  Reply Event(int type = 4) const {
    return Post(Push("event", ", \"type\": " + std::to_string(type) +
                                  ", \"subjectNodeId\": 1, \"subjectId\": 1001, \"detail1\": \"\", "
                                  "\"detail2\": \"420\""));
  }
  // An operation of its own rather than a push, hence built on Common. Chunk numbers start at 1.
  // On success the body is the chunk's raw bytes and not JSON.
  Reply RequestFile(const std::string& object_name, int num) const {
    return Post(Common("requestFile") + ", \"objectName\": \"" + object_name +
                "\", \"chunkNum\": " + std::to_string(num) + "}");
  }
};

// A plain file of `size` bytes and its chunks as the emulator's chunker cuts them.
struct ChunkedFile {
  // Index i in both vectors belongs to chunk number i + 1.
  std::vector<ChunkInfo> chunks;
  std::vector<std::string> bytes;  // encrypted, per chunk
  std::string plain_sha1;
};

// Writes the plain file, lets the emulator's chunker encrypt it and reads the chunks back. The
// pattern i * 7 % 251 repeats after 251 bytes, a prime, so it never falls in step with 16-byte
// cipher blocks or with the chunk size, and swapped or shifted pieces change the digest. Two calls
// in one folder need different stems to keep their files apart.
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

// One emulator serves the whole suite. Reset before each test gives the exact counters and log
// lengths the tests check, but leaves stored boxes in place, as the damaged-chunk test relies on.
// So each test adds a box of its own and looks at the records of that box only.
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

// Set by SetUpTestSuite before the first test and cleared after the last one. The static member is
// declared without inline, so it needs this definition.
ProviderEmulator* ProviderBoxTest::emulator_ = nullptr;

TEST(BoxChunkFormat, ChunkCountsSizesAndNamesHoldOutsidePython) {
  TempDir dir;
  struct Case {
    long long size;
    std::vector<long long> chunk_sizes;
  };
  // The chunk count is size / 5242879 + 1, so a file that fills its chunks exactly still gets a
  // last, empty one of a single padding block. For 12 MiB: 12582912 - 2 * 5242879 = 2097154 bytes
  // remain, which padding brings to the next multiple of 16, 2097168. An empty file is one block
  // of padding.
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
    // The shell's >> below appends each decrypted chunk to this file, so its name must be new for
    // every case; the stem carries the size for that.
    fs::path joined = dir.path / (stem + ".joined");
    for (size_t i = 0; i < cf.chunks.size(); ++i) {
      const auto& chunk = cf.chunks[i];
      fs::path chunk_file = dir.path / (stem + ".chunks") / chunk.name;
      EXPECT_EQ(chunk.num, static_cast<int>(i + 1));
      EXPECT_EQ(chunk.size, c.chunk_sizes[i]);
      EXPECT_EQ(static_cast<long long>(fs::file_size(chunk_file)), c.chunk_sizes[i]);
      // The name is the chunk's number, an underscore and the upper-case SHA-1 of the encrypted
      // bytes, not of the plain ones. So a chunk can be checked against its name without the key.
      EXPECT_EQ(chunk.name, std::to_string(i + 1) + "_" + Upper(Sha1Sum(chunk_file)));
      // Each chunk on its own: same key and IV, PKCS padding.
      auto r = RunCommand({"sh", "-c",
                           "openssl enc -d -aes-256-cbc -K " + kKey + " -iv " + kIv + " -in '" +
                               chunk_file.string() + "' >> '" + joined.string() + "'"});
      ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    // Size and digest of the joined file prove that the chunks cover the plain file without gap or
    // overlap and in order; the checks within the loop look at one chunk at a time.
    EXPECT_EQ(static_cast<long long>(fs::file_size(joined)), c.size);
    EXPECT_EQ(Sha1Sum(joined), cf.plain_sha1);
  }
}

TEST_F(ProviderBoxTest, PushedChunksComeBackByteForByteWithTheirChecksum) {
  // Two chunks: 5242879 plain bytes become 5242880, and the remaining 1000 are padded to 1008.
  ChunkedFile cf = MakeChunks(dir_, kPlainChunk + 1000);
  ASSERT_EQ(cf.chunks.size(), 2u);
  Reply nf = client_.NewFile("00112233445566778899AABBCCDDEEFF");
  ASSERT_EQ(JsonString(nf.body, "status"), "OK") << nf.body;
  // The answer must begin with the brace at its very first byte; the box_reply_prefix switch,
  // tested further down, puts something in front of it.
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
  // The version was announced with a size of two chunks and has one so far, so it must be listed
  // as incomplete. The same check after the second chunk expects "complete": true.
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
    // The header is in lower case, the chunk's name in upper case. Cutting the name from its
    // underscore on drops the number, so "_<digest>" is compared with "_<digest>".
    EXPECT_EQ("_" + Upper(got.Header("Check-Sum")),
              cf.chunks[num - 1].name.substr(cf.chunks[num - 1].name.find('_')));
  }

  std::string records = emulator_->BoxRecords(client_.box_id);
  EXPECT_NE(records.find("\"complete\": true"), std::string::npos) << records;
  EXPECT_EQ(JsonInt(records, "fileId"), file_id);
  EXPECT_EQ(JsonInt(records, "chunkCount"), 2);
  // Decrypts the stored chunks with the key. The plain digest it reports must equal sha1sum's of
  // the file, although the push sent only zeros as chkSum.
  std::string check = emulator_->BoxContentCheck(version_object, kKey);
  EXPECT_NE(check.find("\"ok\": true"), std::string::npos) << check;
  EXPECT_EQ(JsonString(check, "plainSha1"), cf.plain_sha1);

  // Every request reached the log with its data as sent, the common fields first.
  auto log = emulator_->BoxRequests();
  // newFile, updateFile, fileChunk and two requestFile. Reading records or checking content
  // through the emulator object adds no entry, so the indexes below are fixed: log[1] is the
  // updateFile, log[3] the first fetch.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[1].data_type, "updateFile");
  EXPECT_TRUE(log[1].has_file);
  EXPECT_EQ(log[1].file_length, cf.chunks[0].size);
  EXPECT_EQ(log[1].file_name, "chunk");
  // The log keeps the digest in upper case, as chunk names do, so the two compare without
  // conversion.
  EXPECT_EQ("1_" + log[1].file_sha1, cf.chunks[0].name);
  for (const auto& r : log) {
    EXPECT_TRUE(r.common_first) << r.data;
    EXPECT_EQ(r.box_id, client_.box_id);
    EXPECT_EQ(r.code, 0);
  }
  // The text NewFile builds, written out once more with the same blanks and order. It must follow
  // any change there, since the log holds the data field exactly as sent.
  EXPECT_EQ(log[0].data, client_.Push("newFile", ", \"name\": \"00112233445566778899AABBCCDDEEFF\", "
                                                 "\"cipher\": \"" + kRecipe +
                                                     "\", \"perms\": 33188, \"folderNodeId\": 0, "
                                                     "\"folderId\": 0"));
  EXPECT_EQ(log[3].answer, "chunk");
}

// Two kinds of refusal: 48 when the box isn't found, which includes an id sent as text, and 206
// when address and code don't fit a member of the box. Addresses match without regard to case,
// codes don't, and a code counts only together with its own member's address.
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
    // Built by hand instead of through BoxClient, because the box id has to go in as raw JSON:
    // 999999 in one case, a quoted number in another.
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
  // Three of the eight requests were accepted: the owner, the owner's address in another case, and
  // bob. A fourth record would mean that a refused request was stored. All events here have type
  // 1, so the prefix match can't count others.
  EXPECT_EQ(Occurrences(records, "\"type\": 1"), 3u);
  EXPECT_EQ(Occurrences(records, "\"email\": \"bob@vxpeers.test\""), 2u);  // member, event

  // The switch replaces the code for wrong credentials: the same kind of mistake that got 206
  // above now gets 10. client_ belongs to this one test, so changing its access code affects no
  // other.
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
  // Well formed, but not the digest of the chunk that is sent.
  std::string wrong_sum = "1_" + std::string(40, 'A');
  // The right digest in lower case, as sha1sum prints it. It must be refused too: only the
  // upper-case spelling is a valid chunk name.
  std::string lower_name = "1_" + Sha1Sum(dir_.path / "plain.chunks" / name);
  // Taken after the file was created, so the comparison below shows that the refused updates of
  // that existing file left no trace either.
  std::string records_before = emulator_->BoxRecords(client_.box_id);

  struct Case {
    const char* what;
    std::string data;
    bool with_file;
    int code;
  };
  // Takes the size as text that goes unquoted into the JSON. With the real file id, size "100" and
  // the chunk's true name the request is valid, so each case can break one thing about it.
  auto update = [&](const std::string& size, const std::string& chunk_name,
                    const std::string& file = "1001") {
    return client_.Push("updateFile", ", \"nodeId\": 1, \"fileId\": " + file + ", \"size\": " +
                                          size + ", \"parent\": \"\", \"modDate\": \"\", "
                                          "\"chkSum\": \"\", \"chunkName\": \"" + chunk_name +
                                          "\", \"cipher\": \"" + kRecipe + "\"");
  };
  // What the codes tell apart: 2 for a missing member (folderId here), 77 for a member of the
  // wrong type or form, 59 for an unknown operation or dataType and for a file part that is absent
  // or doesn't fit, 60 for a file or version that isn't there. In the size case the chunk has 112
  // bytes (100 padded), while a version of 5000 would need 5008.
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
  // "1_<digest>" becomes "2_<digest>": the digest still fits the bytes, so only the number can be
  // the reason for the refusal. A version of 100 bytes has one chunk.
  std::string two = "2" + name.substr(1);
  EXPECT_EQ(JsonInt(client_.FileChunk(object, chunk, two).body, "code"), 59);
  // Pushing a chunk number the version can't have is a bad request, 59; fetching one is a missing
  // thing, 60.
  EXPECT_EQ(JsonInt(client_.RequestFile(object, 2).body, "code"), 60);
}

// A switch's name is its scope: box_fail, box_fail_push, box_fail_push_event, from wide to narrow.
// Given as a bare number it fails one request of that scope and is then used up.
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
  // Trace: newFile takes its own switch (335) and leaves the wider one untouched, so the next
  // event is still the one skipped. Then the event and the newFile use up the count of two with
  // 47, and the last event passes.
  EXPECT_EQ(JsonInt(client_.NewFile().body, "code"), 335);
  EXPECT_EQ(JsonString(client_.Event().body, "status"), "OK");  // skipped
  EXPECT_EQ(JsonInt(client_.Event().body, "code"), 47);
  EXPECT_EQ(JsonInt(client_.NewFile().body, "code"), 47);
  EXPECT_EQ(JsonString(client_.Event().body, "status"), "OK");
  // Without a code, and until removed.
  emulator_->SetBoxFaults(R"({"box_fail": {"code": null, "count": -1}})");
  // With a null code the answer has status ERROR and no usable code: JsonInt gives its default of
  // -1. A count of -1 never runs out, so the switch stays until it is set to null.
  for (int i = 0; i < 3; ++i) {
    Reply r = client_.Event();
    EXPECT_EQ(JsonString(r.body, "status"), "ERROR");
    EXPECT_EQ(JsonInt(r.body, "code"), -1) << r.body;
  }
  emulator_->SetBoxFaults(R"({"box_fail": null})");
  EXPECT_EQ(JsonString(client_.Event().body, "status"), "OK");
  // 7 from the loop, 3 from the count and skip part (335, 47, 47) and 3 without a code make 13. A
  // request that was merely skipped isn't counted.
  EXPECT_EQ(emulator_->Counter("box_switched"), 13);
  // Failed requests store nothing. The events that got through are 7 in the loop, the skipped one,
  // the one after the count ran out and the last one: 10.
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
    // Reset comes right after the request and before the checks, so a switch can't reach the next
    // case even when a check fails. The box survives Reset, so client_ stays usable.
    Reply r = client_.Event();
    emulator_->Reset();
    // rfind with position 0 can match only at the start, which makes it a prefix test that doesn't
    // search the rest of the body.
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << r.body;
    EXPECT_EQ(r.body.find("\"version\"") != std::string::npos, c.has_version) << r.body;
  }
  // The loop above only tells whether a version is there; this looks at its value.
  emulator_->SetBoxFaults(R"({"box_version": "5.1.9"})");
  EXPECT_EQ(JsonString(client_.Event().body, "version"), "5.1.9");
}

// A provider has one version: the connect reply's is the box endpoint's, as
// set, switched, or left at its default (one the box client accepts).
TEST_F(ProviderBoxTest, ConnectAndBoxEndpointReportTheOneVersionOfTheProvider) {
  // Asks both endpoints one after the other, the connect request first, and returns their versions
  // as a pair. Each check below expects the same value twice, so a setting that reaches only one
  // endpoint fails.
  auto versions = [&] {
    FormBody form = DataForm(
        R"({"op": "connect", "salt": "00112233445566778899AABBCCDDEEFF", "os": "linux", "appName": "t", )"
        R"("appVersion": "1", "deviceName": "d", "deviceHash": "h", "cipherList": [1], "protoVersion": 1})");
    FetchOptions o;
    o.method = "POST";
    o.body = form.body;
    o.content_type = form.content_type;
    Reply connect = Fetch(emulator_->protoUrl(), o);
    EXPECT_EQ(JsonString(connect.body, "status"), "OK") << connect.body;
    return std::pair{JsonString(connect.body, "providerVersion"), JsonString(client_.Event().body, "version")};
  };
  EXPECT_EQ(versions(), std::pair(std::string("5.2.0"), std::string("5.2.0")));
  emulator_->SetFaults(R"({"provider_version": "5.3.1"})");
  EXPECT_EQ(versions(), std::pair(std::string("5.3.1"), std::string("5.3.1")));
  // The switch is taken off before Configure, so that the 6.0 checked below can only come from the
  // configured value and not from the switch.
  emulator_->SetFaults(R"({"provider_version": null})");
  emulator_->Configure(R"({"providerVersion": "6.0"})");
  EXPECT_EQ(versions(), std::pair(std::string("6.0"), std::string("6.0")));
  // Put back by hand, because the emulator is shared with the suite's other tests and several of
  // them expect 5.2.0.
  emulator_->Configure(R"({"providerVersion": "5.2.0"})");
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
    // A cut answer is seen as a transfer error with fewer bytes than the 5008 of the chunk (5000
    // plain bytes padded). The third request, past the count of 2, gets the whole chunk.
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
  // Two events failed alike for the client, but only the one dropped in "mid" was carried out. The
  // client can't tell the two apart; the store can.
  EXPECT_EQ(Occurrences(records, "\"type\": 4"), 1u) << records;
  auto log = emulator_->BoxRequests();
  ASSERT_GE(log.size(), 2u);
  // The last two requests were the two events: "cut" stands for an answer that was begun,
  // "dropped" for one of which nothing was sent.
  EXPECT_EQ(log[log.size() - 2].answer, "cut");
  EXPECT_EQ(log.back().answer, "dropped");
}

// "after": carried out and stored, then the connection closed without a byte
// of answer; the very same form coming again counts as resent, a form built
// anew does not. With "reused" only a request on a connection that carried
// one before is taken (this client's connections are all fresh).
// "after_reset": carried out, then the connection reset.
TEST_F(ProviderBoxTest, DropAfterCarryingOutStoresAndCountsTheSameFormAgain) {
  emulator_->SetBoxFaults(R"({"box_fail_push_event": {"drop": "after", "reused": true}})");
  // The switch waits for a request on a connection used before, so this event passes, is stored
  // and leaves box_switched at 0. It is the first of the five events counted at the end.
  EXPECT_EQ(JsonString(client_.Event().body, "status"), "OK");
  EXPECT_EQ(emulator_->Counter("box_switched"), 0);

  emulator_->SetBoxFaults(R"({"box_fail_push_event": {"drop": "after"}})");
  // Kept as one form, so the very same bytes can be sent twice. client_.Event() builds a new form
  // each time, though its data text is identical; the counter staying at 0 after it shows that
  // equal data alone doesn't count as resent.
  const FormBody form = BoxForm(client_.Push("event", ", \"type\": 4, \"subjectNodeId\": 1, \"subjectId\": 1001, "
                                                      "\"detail1\": \"\", \"detail2\": \"420\""),
                                nullptr);
  FetchOptions o;
  o.method = "POST";
  o.body = form.body;
  o.content_type = form.content_type;
  const Reply dropped = Fetch(emulator_->boxUrl(), o);
  EXPECT_NE(dropped.curl_code, 0);
  EXPECT_EQ(dropped.body, "");
  EXPECT_EQ(emulator_->BoxRequests().back().answer, "dropped");
  // One event from the request that passed the "reused" switch and one from the dropped request.
  // The log says "dropped" here as it does for "close", so only the records show that the work was
  // done.
  EXPECT_EQ(Occurrences(emulator_->BoxRecords(client_.box_id), "\"type\": 4"), 2u) << "carried out";

  EXPECT_EQ(JsonString(client_.Event().body, "status"), "OK");
  EXPECT_EQ(emulator_->Counter("box_resent"), 0) << "a form of its own";
  EXPECT_EQ(JsonString(Fetch(emulator_->boxUrl(), o).body, "status"), "OK");
  // The repeated form is counted but not suppressed: it is answered with OK and stored as an event
  // of its own, which the total of 5 further down includes.
  EXPECT_EQ(emulator_->Counter("box_resent"), 1);
  EXPECT_EQ(emulator_->Counter("box_switched"), 1);

  // "after_reset": carried out as well, then the connection reset.
  emulator_->SetBoxFaults(R"({"box_fail_push_event": {"drop": "after_reset"}})");
  const Reply reset = client_.Event();
  EXPECT_NE(reset.curl_code, 0);
  EXPECT_EQ(reset.body, "");
  EXPECT_EQ(emulator_->BoxRequests().back().answer, "dropped");
  EXPECT_EQ(Occurrences(emulator_->BoxRecords(client_.box_id), "\"type\": 4"), 5u) << "carried out";
  EXPECT_EQ(emulator_->Counter("box_switched"), 2);
}

TEST_F(ProviderBoxTest, DamagedChunksAndChecksumSwitchesShowInTheAnswer) {
  ChunkedFile cf = MakeChunks(dir_, 3 * 1000);
  Reply nf = client_.NewFile();
  Reply up = client_.UpdateFile(1, JsonInt(nf.body, "id"), 3000, cf.bytes[0], cf.chunks[0].name);
  std::string object = JsonString(up.body, "objectName");
  fs::path got_file = dir_.path / "got";
  // Writes the body to got_file, so Sha1Sum(got_file) always speaks of the latest fetch. Take the
  // digest before fetching again.
  auto fetch = [&] {
    Reply r = client_.RequestFile(object, 1);
    WriteFile(got_file, r.body);
    return r;
  };

  // Once: a flipped bit under the stored checksum, then the chunk as stored.
  emulator_->SetBoxFaults(R"({"box_corrupt_next": 1})");
  Reply bad = fetch();
  EXPECT_EQ(bad.body.size(), cf.bytes[0].size());
  // The checksum sent is that of the chunk as stored, while one bit of the body differs. The
  // length is unchanged, so only the digest gives the damage away.
  EXPECT_NE(bad.Header("Check-Sum"), Sha1Sum(got_file));
  Reply good = fetch();
  EXPECT_EQ(good.body, cf.bytes[0]);
  EXPECT_EQ(good.Header("Check-Sum"), Sha1Sum(got_file));

  emulator_->SetBoxFaults(R"({"box_checksum_upper": true, "box_checksum_header": "check-sum"})");
  Reply upper = fetch();
  EXPECT_EQ(upper.Header("check-sum"), Upper(Sha1Sum(got_file)));
  // null takes the upper-case switch off. An empty header name makes the answer come without the
  // checksum, which Header reports as "".
  emulator_->SetBoxFaults(R"({"box_checksum_upper": null, "box_checksum_header": ""})");
  EXPECT_EQ(fetch().Header("Check-Sum"), "");
  // Takes back the switches, so the header is named Check-Sum again, but keeps the box and its
  // chunk, which the rest of the test damages.
  emulator_->Reset();

  // For good.
  emulator_->CorruptChunk(object, 1, "shorten");
  Reply shorter = fetch();
  // Exactly one cipher block is gone, 3008 to 2992 bytes, and the checksum below fits the
  // shortened bytes. A client that looks at the checksum alone accepts this chunk; only its length
  // or the decryption can show the loss.
  EXPECT_EQ(shorter.body.size(), cf.bytes[0].size() - 16);
  EXPECT_EQ(shorter.Header("Check-Sum"), Sha1Sum(got_file));
  emulator_->CorruptChunk(object, 1, "flip");
  Reply flipped = fetch();
  // The flip works on the chunk already shortened, hence still 16 bytes less than the original.
  // Unlike "shorten" it leaves the checksum as it was, so header and body disagree.
  EXPECT_EQ(flipped.body.size(), cf.bytes[0].size() - 16);
  EXPECT_NE(flipped.Header("Check-Sum"), Sha1Sum(got_file));
  EXPECT_EQ(emulator_->ChunkBytes(object, 1), flipped.body);
  emulator_->CorruptChunk(object, 1, "empty");
  EXPECT_EQ(fetch().body, "");
  std::string check = emulator_->BoxContentCheck(object, kKey);
  EXPECT_NE(check.find("\"ok\": false"), std::string::npos) << check;
  // The version has a single chunk. Damaging one that doesn't exist throws instead of passing
  // silently, so a test with a wrong chunk number can't succeed by accident.
  EXPECT_THROW(emulator_->CorruptChunk(object, 2, "flip"), std::runtime_error);
}

TEST_F(ProviderBoxTest, ConcurrentPushesEachGetTheirOwnRecord) {
  constexpr int kThreads = 4, kEach = 8;
  // Sized before the threads start and never resized, and each thread appends only to its own
  // inner list, so no lock is needed.
  std::vector<std::vector<long long>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Odd threads push events, even ones files: 2 threads of 8 requests each, so 16 records of
        // either kind.
        Reply r = t % 2 ? client_.Event() : client_.NewFile();
        // Failures are noted as -1 and judged after the join, in the test's own thread. JsonInt
        // also gives -1 for an answer without an id, so both kinds of failure end up in the same
        // check.
        ids[t].push_back(r.curl_code == 0 ? JsonInt(r.body, "id") : -1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<long long> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  // 32 different ids across files and events together: a file and an event must not share an id
  // either, not just two files.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(distinct.count(-1), 0u);
  std::string records = emulator_->BoxRecords(client_.box_id);
  EXPECT_EQ(Occurrences(records, "\"type\": 4"), static_cast<size_t>(kThreads / 2 * kEach));
  EXPECT_EQ(Occurrences(records, "\"perms\": 33188"), static_cast<size_t>(kThreads / 2 * kEach));
}

// A chunk whose bytes hold near-copies of the form's delimiter (one byte
// short, one byte off, behind the line break that opens a delimiter) on and
// around the edges of the 1 MiB pieces the endpoint reads, sent with the data
// field first or last, with its length announced or in chunked transfer
// coding: it is stored and served back byte for byte.
TEST_F(ProviderBoxTest, ChunkUploadsReadInPiecesArriveByteForByte) {
  // A fixed boundary instead of BoxForm's, because the chunk must hold near-copies of it and so
  // has to be made after it is known.
  const std::string boundary = "vxpeers-piece-boundary-7";
  const std::string delimiter = "--" + boundary;
  std::string chunk(5242880, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 13 % 256);
  // The line break and the delimiter without its last character: a parser that compares one byte
  // too few takes it for the real one. near_two below has full length with its last character, 7,
  // changed to X.
  const std::string near_one = "\r\n" + delimiter.substr(0, delimiter.size() - 1);
  std::string near_two = "\r\n" + delimiter;
  near_two.back() = 'X';
  const std::string plants[] = {near_one, near_two, "\r\n\r\n", "\r\n-", "\r\n--"};
  size_t plant = 0;
  // Four edges, at 1, 2, 3 and 4 MiB; the chunk ends at the fifth.
  for (size_t edge = 1 << 20; edge < chunk.size(); edge += 1 << 20) {
    // Starts a plant at each distance from 0 to 28 bytes before the edge, so a near-copy of 27
    // bytes is split at its possible points or ends just before the edge. Later plants overwrite
    // part of those before them. As 29 steps are no multiple of the 5 plants, each edge gets them
    // in a different turn.
    for (size_t back = 0; back <= near_one.size() + 1; ++back) {
      const std::string& what = plants[plant++ % std::size(plants)];
      // Replaces as many bytes as it puts in, so the chunk keeps its 5242880 bytes and the edges
      // stay where they are.
      chunk.replace(edge - back, what.size(), what);
    }
  }
  // The part's headers end with a line break, so a chunk starting with the delimiter less its
  // first dash reads like a delimiter that is one byte short.
  chunk.replace(0, delimiter.size() - 1, delimiter.substr(1));  // right behind the part's header end
  chunk.replace(chunk.size() - near_one.size(), near_one.size(), near_one);  // right before the delimiter
  fs::path chunk_file = dir_.path / "chunk";
  WriteFile(chunk_file, chunk);
  const std::string sha1 = Sha1Sum(chunk_file);
  // 2 * 5242879 bytes make two full chunks and one of padding only, so the first chunk has to be
  // 5242880 bytes, which this one is. Its bytes are no real ciphertext; the push checks size and
  // digest and doesn't need to decrypt.
  const long long size = 2 * kPlainChunk;  // three chunks, the first one full

  struct Case {
    const char* what;
    bool file_first;
    bool chunked;
  };
  const Case cases[] = {
      {"data first, length announced", false, false},
      {"file first, length announced", true, false},
      {"data first, chunked transfer coding", false, true},
      {"file first, chunked transfer coding", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new file for each case, so that every upload starts a version of its own and the fetch
    // below can't be answered from an earlier case.
    long long file_id = JsonInt(client_.NewFile().body, "id");
    std::string data =
        client_.Push("updateFile", ", \"nodeId\": 1, \"fileId\": " + std::to_string(file_id) +
                                       ", \"size\": " + std::to_string(size) +
                                       ", \"parent\": \"\", \"modDate\": \"2026-12-01 10:00:00\", \"chkSum\": \"" +
                                       std::string(40, '0') + "\", \"chunkName\": \"1_" + Upper(sha1) +
                                       "\", \"cipher\": \"" + kRecipe + "\"");
    // The form is put together by hand, since the order of its two parts is what the cases vary.
    // Line breaks must be exact: the one behind each part's content belongs to the next delimiter
    // and not to the content.
    std::string data_part =
        delimiter + "\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n" + data + "\r\n";
    std::string file_part = delimiter +
                            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"chunk\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\n" +
                            chunk + "\r\n";
    std::string body = (c.file_first ? file_part + data_part : data_part + file_part) + delimiter + "--\r\n";
    std::string answer;
    if (!c.chunked) {
      FetchOptions o;
      o.method = "POST";
      o.body = body;
      o.content_type = "multipart/form-data; boundary=" + boundary;
      Reply r = Fetch(emulator_->boxUrl(), o);
      ASSERT_EQ(r.curl_code, 0) << r.error;
      answer = r.body;
    } else {
      fs::path body_file = dir_.path / "body";
      WriteFile(body_file, body);
      // Pieces of an odd size, each one chunk of the transfer coding, and
      // pieces ending one byte into, halfway through and one byte short of
      // every delimiter: the endpoint reads no further than a chunk of the
      // coding at a time, so each delimiter arrives split across reads.
      auto r = Python(
          "import http.client, re, sys, urllib.parse\n"
          "url = urllib.parse.urlsplit(sys.argv[1])\n"
          "body = open(sys.argv[2], 'rb').read()\n"
          "cuts = set(range(0, len(body), 65521)) | {len(body)}\n"
          "delimiter = b'\\r\\n--' + sys.argv[3].split('=')[1].encode()\n"
          "cuts |= {m.start() + k for m in re.finditer(delimiter, body)\n"
          "         for k in (1, len(delimiter) // 2, len(delimiter) - 1)}\n"
          "cuts = sorted(cuts)\n"
          "pieces = (body[a:b] for a, b in zip(cuts, cuts[1:]))\n"
          "conn = http.client.HTTPConnection(url.hostname, url.port)\n"
          "conn.request('POST', url.path, pieces, {'Content-Type': sys.argv[3]}, encode_chunked=True)\n"
          "sys.stdout.write(conn.getresponse().read().decode())\n",
          {emulator_->boxUrl(), body_file.string(), "multipart/form-data; boundary=" + boundary});
      ASSERT_EQ(r.exit_status, 0) << r.err;
      answer = r.out;
    }
    ASSERT_EQ(JsonString(answer, "status"), "OK") << answer;
    auto log = emulator_->BoxRequests();
    ASSERT_FALSE(log.empty());
    // The data field must be the same whether it came before or behind the 5 MiB file part, and
    // must hold nothing of the neighbouring part.
    EXPECT_EQ(log.back().data, data);
    EXPECT_EQ(log.back().file_length, static_cast<long long>(chunk.size()));
    EXPECT_EQ(log.back().file_sha1, Upper(sha1));

    Reply got = client_.RequestFile(JsonString(answer, "objectName"), 1);
    ASSERT_EQ(got.curl_code, 0) << got.error;
    // Compared inside EXPECT_TRUE, so a failure reports the length and doesn't print two strings
    // of 5 MiB.
    EXPECT_TRUE(got.body == chunk) << "the chunk came back with " << got.body.size() << " bytes";
    EXPECT_EQ(got.Header("Check-Sum"), sha1);
  }
}

// A pull answers, in creation order, the records above the last id the
// member names for each node (a node it leaves out counts from 0), a batch
// at a time.
TEST_F(ProviderBoxTest, PullsAnswerTheRecordsAfterEachNodesLastId) {
  auto id = [](const Reply& r) { return std::to_string(JsonInt(r.body, "id")); };
  const std::string f1 = id(client_.NewFile()), e1 = id(client_.Event());
  // Records pushed while this switch is on belong to node 2, those before and after it to node 1.
  // The creation order is thus f1, e1 (node 1), f2, e2 (node 2), f3 (node 1), behind the owner's
  // own record.
  emulator_->SetBoxFaults(R"({"box_node_id": 2})");
  const std::string f2 = id(client_.NewFile()), e2 = id(client_.Event());
  emulator_->SetBoxFaults(R"({"box_node_id": null})");
  const std::string f3 = id(client_.NewFile());

  // "table:node:id" of each record of the answer, in order.
  const std::regex record(R"re("table": "(\w+)", "nodeId": (-?\d+), "id": (\d+))re");
  // `marks` is either empty or starts with ", " and holds the last ids seen: one list per table,
  // with the id for node n at position n. has_more is left untouched when no pointer is given.
  auto pull = [&](const std::string& marks, long long* has_more = nullptr) {
    Reply r = client_.Post(client_.Common("pull") + marks + "}");
    EXPECT_EQ(JsonString(r.body, "status"), "OK") << r.body;
    if (has_more) *has_more = JsonInt(r.body, "hasMore");
    std::string out;
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), record), end; it != end; ++it) {
      out.append(out.empty() ? "" : " ").append((*it)[1].str()).append(":").append((*it)[2].str()).append(":").append((*it)[3].str());
    }
    return out;
  };
  const std::string all = pull("");
  const std::string owner = all.substr(0, all.find(' '));
  ASSERT_EQ(owner.rfind("users:1:", 0), 0u) << all;
  // "users:1:" is 8 characters long; what follows is the id of the owner's record, needed below to
  // mark it as seen.
  const std::string u1 = owner.substr(8);
  const std::string file1 = "files:1:" + f1, event1 = "events:1:" + e1, file2 = "files:2:" + f2,
                    event2 = "events:2:" + e2, file3 = "files:1:" + f3;
  EXPECT_EQ(all, owner + " " + file1 + " " + event1 + " " + file2 + " " + event2 + " " + file3);

  struct Case {
    const char* what;
    std::string marks;
    std::string want;
  };
  // Holds back the owner's record, so the cases that use it show only files and events.
  const std::string seen = ", \"users\": [" + u1 + "], \"versions\": [0]";
  // Example for the second case: files [f1] and events [e1] speak of node 1 alone. Node 2 counts
  // from 0 and gives f2 and e2, and node 1 gives f3, the only file of it above f1. The answer
  // keeps creation order across nodes and tables, so f3 comes last.
  const Case cases[] = {
      {"every table from 0", ", \"users\": [0], \"files\": [0], \"versions\": [0], \"events\": [0]", all},
      {"node 2 left out counts from 0", seen + ", \"files\": [" + f1 + "], \"events\": [" + e1 + "]",
       file2 + " " + event2 + " " + file3},
      {"each node by its own id",
       seen + ", \"files\": [" + f1 + ", " + f2 + "], \"events\": [" + e1 + ", " + e2 + "]", file3},
      {"node 1 past node 2's records", seen + ", \"files\": [" + f3 + ", 0], \"events\": [" + e1 + ", 0]",
       file2 + " " + event2},
      {"a third node without records",
       seen + ", \"files\": [" + f3 + ", " + f2 + ", 0], \"events\": [" + e2 + ", " + e2 + ", 0]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    long long has_more = -1;
    EXPECT_EQ(pull(c.marks, &has_more), c.want);
    EXPECT_EQ(has_more, 0);
  }

  // Batches of two, each pull from the last ids of the one before.
  emulator_->SetBoxFaults(R"({"box_pull_batch": 2})");
  std::map<std::string, std::map<std::string, std::string>> last;  // table -> node -> id
  const std::regex item(R"((\w+):(\d+):(\d+))");
  std::string joined;
  // Goes on while the answer says there is more. The limit of 10 pulls only guards against an
  // endless loop; six records in batches of two need far fewer.
  for (long long has_more = 1, pulls = 0; has_more == 1 && pulls < 10; ++pulls) {
    std::string marks;
    for (const char* table : {"users", "files", "versions", "events"}) {
      auto& nodes = last[table];
      marks += std::string(", \"") + table + "\": [" + (nodes.count("1") ? nodes["1"] : "0") + ", " +
               (nodes.count("2") ? nodes["2"] : "0") + "]";
    }
    std::string batch = pull(marks, &has_more);
    EXPECT_LE(Occurrences(batch, " "), 1u) << batch;  // at most two records
    for (std::sregex_iterator it(batch.begin(), batch.end(), item), end; it != end; ++it) {
      // Records of one node and table come with rising ids, so simply overwriting leaves the
      // highest one as the mark for the next pull.
      last[(*it)[1].str()][(*it)[2].str()] = (*it)[3].str();
    }
    joined += (joined.empty() || batch.empty() ? "" : " ") + batch;
  }
  // Equal to the single large answer: no record was lost or sent twice where one batch ends and
  // the next begins.
  EXPECT_EQ(joined, all);
}

// A member's first pull tells the provider that the member has the box: its
// activation (event 0x400, by the member about itself, without details) is
// added once and reaches every member's pull. The owner's pulls, a reader's
// later pulls and other requests add none.
TEST_F(ProviderBoxTest, AMembersFirstPullActivatesItOnceForEveryMember) {
  // Copies, so both speak to the same emulator and the same box; only address and code are
  // replaced.
  BoxClient bob = client_, carol = client_;
  bob.email = "bob@vxpeers.test";
  bob.access_code = "B0B0B0B0B0B0B0B0";
  carol.email = "carol@vxpeers.test";
  carol.access_code = "CA401CA401CA4010";
  emulator_->AddBoxMember(client_.box_id, bob.email, bob.access_code, 4);
  emulator_->AddBoxMember(client_.box_id, carol.email, carol.access_code, 3);

  // Matches an event only when both details are empty, so an activation that carried details would
  // go missing from the result. [^}]* keeps the match within one record.
  const std::regex event(R"re("table": "events", [^}]*"type": (\d+), "email": "([^"]*)", )re"
                         R"re("subjectNodeId": (\d+), "subject": "([^"]*)", "detail1": "", "detail2": ""\})re");
  // "type:by:subjectNode:subject" of each event a pull from 0 answers.
  auto events = [&](const BoxClient& who) {
    Reply r = who.Post(who.Common("pull") + "}");
    EXPECT_EQ(JsonString(r.body, "status"), "OK") << r.body;
    std::string out;
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), event), end; it != end; ++it) {
      out.append(out.empty() ? "" : " ")
          .append((*it)[1].str() + ":" + (*it)[2].str() + ":" + (*it)[3].str() + ":" + (*it)[4].str());
    }
    return out;
  };
  EXPECT_EQ(events(client_), "");
  // Another kind of request in between: the owner's next pull must still show no event.
  EXPECT_GT(JsonInt(client_.NewFile().body, "id"), 0);
  EXPECT_EQ(events(client_), "") << "the owner made the box: no activation";

  const std::string bobs = "1024:bob@vxpeers.test:1:bob@vxpeers.test";
  // The member's own first pull already holds the activation, so it is added before the answer is
  // put together.
  EXPECT_EQ(events(bob), bobs);
  EXPECT_EQ(events(bob), bobs) << "the second pull adds nothing";
  EXPECT_EQ(events(client_), bobs);
  const std::string both = bobs + " 1024:carol@vxpeers.test:1:carol@vxpeers.test";
  EXPECT_EQ(events(carol), both) << "a reader activates as well";
  EXPECT_EQ(events(bob), both);
  EXPECT_EQ(emulator_->Counter("box_activated"), 2);
  const std::string records = emulator_->BoxRecords(client_.box_id);
  // Two members pulled and are marked as activated. The one record left at 0 is the owner's, whose
  // pulls set nothing.
  EXPECT_EQ(Occurrences(records, "\"activated\": 1"), 2u) << records;
  EXPECT_EQ(Occurrences(records, "\"activated\": 0"), 1u) << records;
}

// A pull's answer is the text json.dumps writes for it, whatever the stored
// records hold: strings with text beyond ASCII (astral too), quotes,
// backslashes, every control, NUL and DEL, and values of another type than
// their column's. The rows go straight into the store; a Python script then
// checks that each record of the answer is the emulator's own record of its
// row and that json.dumps writes the answer again byte for byte.
TEST_F(ProviderBoxTest, PullAnswersAreWhatJsonDumpsWritesWhateverTheRecordsHold) {
  // Writes beside the running emulator: isolation_level=None leaves the transaction to the script,
  // busy_timeout waits for the other connection's lock, and one immediate transaction makes the
  // rows appear together. 11 texts and 5 odd values give 16 rows per table. The odd values go into
  // integer columns, where SQLite stores a fraction or a text all the same. Object names differ
  // per row, as they identify files and versions.
  auto made = Python(
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "db.execute('pragma busy_timeout = 5000')\n"
      "box = int(sys.argv[2])\n"
      "texts = ['0A1B', '', 'Été naïve', 'a \\U0001F600 b', 'say \"hi\"', 'back\\\\slash',\n"
      "         ''.join(chr(c) for c in range(1, 32)), 'nul\\x00inside', 'del\\x7f', '\\u2028\\x85',\n"
      "         'cbc-aes-256|' + '0F' * 16]\n"
      "odd = [1.5, 'text', 2 ** 62, -7, 0.1]\n"
      "micro = 1800000000000000\n"
      "db.execute('begin immediate')\n"
      "for i, text in enumerate(texts + [''] * len(odd)):\n"
      "    other = odd[i - len(texts)] if i >= len(texts) else i\n"
      "    micro += 1\n"
      "    db.execute('insert into files (box, nodeId, microTime, folderNodeId, folderId, name, perms, '\n"
      "               'objectName, cipher, email) values (?, 1, ?, 1, ?, ?, ?, ?, ?, ?)',\n"
      "               (box, micro, other, text, other, 'o%d' % i, text, text))\n"
      "    db.execute('insert into users (box, nodeId, microTime, roleNodeId, roleId, email, accessCode, '\n"
      "               'name, notes, meta, cipher) values (?, 1, ?, 1, ?, ?, ?, ?, ?, ?, ?)',\n"
      "               (box, micro, other, 'm%d' % i, 'code', text, text, text, text))\n"
      "    db.execute('insert into versions (box, nodeId, microTime, fileNodeId, fileId, size, modDate, '\n"
      "               'chkSum, email, parent, objectName, cipher) values (?, 1, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?)',\n"
      "               (box, micro, other, other, text, text, text, text, 'v%d' % i, text))\n"
      "db.execute('commit')\n",
      {emulator_->boxDbPath(), std::to_string(client_.box_id)});
  ASSERT_EQ(made.exit_status, 0) << made.err;

  // Larger than the 49 records expected, so that one answer holds them all and hasMore is 0.
  emulator_->SetBoxFaults(R"({"box_pull_batch": 100})");
  Reply r = client_.Post(client_.Common("pull") + "}");
  ASSERT_EQ(r.curl_code, 0) << r.error;
  const fs::path answer = dir_.path / "answer";
  WriteFile(answer, r.body);
  // Loads the answer, writes it again with json.dumps and compares the texts, then compares each
  // record with what the emulator's _pull_record makes of the stored row. Each difference prints a
  // line of its own, so the output equals the one expected line only if none was found.
  auto checked = Python(
      "import json, sqlite3, sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "from vxpeers import provider  # noqa: F401 (loads the endpoint's modules in order)\n"
      "from vxpeers import boxep\n"
      "text = open(sys.argv[3], encoding='utf-8').read()\n"
      "value = json.loads(text)\n"
      "if json.dumps(value) != text:\n"
      "    print('not as json.dumps writes it: ' + text[:300])\n"
      "db = sqlite3.connect(sys.argv[2])\n"
      "db.row_factory = sqlite3.Row\n"
      "for record in value['records']:\n"
      "    row = db.execute('select * from %s where id = ?' % record['table'], (record['id'],)).fetchone()\n"
      "    if record != boxep._pull_record(db, record['table'], row):\n"
      "        print('%s %d: %r' % (record['table'], record['id'], record))\n"
      "print(len(value['records']), value['hasMore'])\n",
      {PeersDir(), emulator_->boxDbPath(), answer.string()});
  ASSERT_EQ(checked.exit_status, 0) << checked.err;
  // The owner's record and 16 rows in each of three tables.
  EXPECT_EQ(checked.out, "49 0\n");
}

// Each change through the box endpoint is told once to every connection
// registered for its box, with the box's last ids, over a plain and a TLS
// connection alike; a connection registered for another box hears nothing of
// it. A Python client (sockets and ssl of the standard library) registers
// three connections, two for the box and one for another box, makes two
// changes and prints what each connection reads, one line per frame:
// "<what>\t<connection>\t<text>" (what: "register" or the change's number),
// and "answer\t<change>\t<the new record's id>".
TEST(ProviderNotifications, EachChangeIsToldOnceToEveryConnectionRegisteredForItsBox) {
  // Arguments: the peers folder, the emulator's URL, the CA file and two box ids. A client must
  // mask its WebSocket frames; the mask of four zero bytes leaves the data as it is. Lengths from
  // 126 on go into two extra bytes. heard() waits up to 10 seconds for the texts a connection
  // should get, then 0.3 seconds more on every connection, which is how a second telling, or one
  // to the other box, would be caught.
  const char* client =
      "import base64, hashlib, http.client, json, os, socket, ssl, struct, sys, time\n"
      "import urllib.parse\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "from vxpeers import keys\n"
      "url, ca, boxes = sys.argv[2], sys.argv[3], [int(b) for b in sys.argv[4:6]]\n"
      "email, code = 'alice@vxpeers.test', '0123456789ABCDEF'\n"
      "split = urllib.parse.urlsplit(url)\n"
      "context = ssl.create_default_context(cafile=ca) if split.scheme == 'https' else None\n"
      "def connect():\n"
      "    sock = socket.create_connection((split.hostname, split.port))\n"
      "    return context.wrap_socket(sock, server_hostname='localhost') if context else sock\n"
      "class Ws:\n"
      "    def __init__(self, box):\n"
      "        self.sock = connect()\n"
      "        key = base64.b64encode(os.urandom(9)).decode()\n"
      "        self.sock.sendall(('GET /kxws HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: websocket\\r\\n'\n"
      "                           'Connection: Upgrade\\r\\nSec-WebSocket-Key: %s\\r\\n'\n"
      "                           'Sec-WebSocket-Version: 13\\r\\n\\r\\n' % key).encode())\n"
      "        self.buf = b''\n"
      "        while b'\\r\\n\\r\\n' not in self.buf:\n"
      "            self.buf += self.sock.recv(4096)\n"
      "        self.buf = self.buf.split(b'\\r\\n\\r\\n', 1)[1]\n"
      "        uid = keys.zbase32_encode(hashlib.sha1(('%s/:%d' % (url, box)).encode()).digest())\n"
      "        data = json.dumps({'op': 'register', 'uid': uid, 'email': email,\n"
      "                           'accessCode': code}).encode()\n"
      "        head = bytes([0x81, 0x80 | len(data)]) if len(data) < 126 else \\\n"
      "            bytes([0x81, 0xfe]) + struct.pack('!H', len(data))\n"
      "        self.sock.sendall(head + bytes(4) + data)\n"
      "    def texts(self, wait, want=None):\n"
      "        out, end = [], time.time() + wait\n"
      "        while True:\n"
      "            while len(self.buf) >= 2:\n"
      "                n, at = self.buf[1] & 0x7f, 2\n"
      "                if n == 126:\n"
      "                    n, at = struct.unpack('!H', self.buf[2:4])[0], 4\n"
      "                if len(self.buf) < at + n:\n"
      "                    break\n"
      "                out.append(self.buf[at:at + n].decode())\n"
      "                self.buf = self.buf[at + n:]\n"
      "            if time.time() >= end or (want and len(out) >= want):\n"
      "                return out\n"
      "            self.sock.settimeout(max(0.01, end - time.time()))\n"
      "            try:\n"
      "                self.buf += self.sock.recv(65536)\n"
      "            except (socket.timeout, ssl.SSLError):\n"
      "                pass\n"
      "def post(data):\n"
      "    body = ('--b\\r\\nContent-Disposition: form-data; name=\"data\"\\r\\n\\r\\n%s\\r\\n--b--\\r\\n'\n"
      "            % json.dumps(data)).encode()\n"
      "    conn = (http.client.HTTPSConnection(split.hostname, split.port, context=context)\n"
      "            if context else http.client.HTTPConnection(split.hostname, split.port))\n"
      "    conn.request('POST', '/box.php', body, {'Content-Type': 'multipart/form-data; boundary=b'})\n"
      "    return json.loads(conn.getresponse().read())\n"
      "def heard(what, wanted):\n"
      "    # What the connections wanted to hear, then whatever else comes soon after.\n"
      "    got = [ws.texts(10.0, want) if want else [] for ws, want in zip(conns, wanted)]\n"
      "    for k, ws in enumerate(conns):\n"
      "        for text in got[k] + ws.texts(0.3):\n"
      "            print('%s\\t%d\\t%s' % (what, k, text))\n"
      "conns = [Ws(boxes[0]), Ws(boxes[0]), Ws(boxes[1])]\n"
      "heard('register', [1, 1, 1])\n"
      "common = {'op': 'push', 'clientOs': 'osx', 'clientVersion': '1', 'boxId': boxes[0],\n"
      "          'email': email, 'accessCode': code}\n"
      "changes = [dict(common, dataType='newFile', name='', cipher='cbc-aes-256|' + '0' * 32,\n"
      "                perms=420, folderNodeId=0, folderId=0),\n"
      "           dict(common, dataType='event', type=4, subjectNodeId=1, subjectId=1,\n"
      "                detail1='', detail2='420')]\n"
      "for i, change in enumerate(changes):\n"
      "    print('answer\\t%d\\t%s' % (i, post(change)['id']))\n"
      "    heard(str(i), [1, 1, 0])\n";

  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ProviderOptions options;
    options.tls = tls;
    ProviderEmulator emulator(options);
    // Both boxes have the same owner and code, so the box id is the only thing that can keep their
    // notifications apart.
    const long long box = emulator.AddBox("alice@vxpeers.test", "0123456789ABCDEF");
    const long long other = emulator.AddBox("alice@vxpeers.test", "0123456789ABCDEF");
    auto r = Python(client, {PeersDir(), emulator.url(), Certs().ca_file, std::to_string(box),
                             std::to_string(other)});
    ASSERT_EQ(r.exit_status, 0) << r.err << r.out;

    std::map<std::string, std::vector<std::string>> heard;  // "<what>\t<connection>" -> texts
    std::map<std::string, std::string> ids;                 // change -> id of its record
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // One check covers both tabs: if the first is missing, `one + 1` wraps to 0 and the second
      // search finds none either. Further tabs would stay in the text.
      const size_t one = line.find('\t'), two = line.find('\t', one + 1);
      ASSERT_NE(two, std::string::npos) << line;
      if (line.compare(0, one, "answer") == 0) {
        ids[line.substr(one + 1, two - one - 1)] = line.substr(two + 1);
      } else {
        heard[line.substr(0, two)].push_back(line.substr(two + 1));
      }
    }
    ASSERT_EQ(ids.size(), 2u) << r.out;
    for (int k = 0; k < 3; ++k) {
      const auto& got = heard["register\t" + std::to_string(k)];
      // Registering is itself answered with one text that has the box's last ids, here at least
      // those of the users table. It is read before the first change, so it can't be mistaken for
      // a notification.
      ASSERT_EQ(got.size(), 1u) << r.out;
      EXPECT_NE(got[0].find("\"users\":["), std::string::npos) << got[0];
    }
    for (const char* change : {"0", "1"}) {
      // Change 0 pushed a file, change 1 an event. These texts are written without blanks, unlike
      // the endpoint's replies.
      const std::string table = std::string(change) == "0" ? "\"files\":[" : "\"events\":[";
      for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(std::string("change ") + change + ", connection " + std::to_string(k));
        const auto& got = heard[std::string(change) + "\t" + std::to_string(k)];
        if (k == 2) {
          EXPECT_TRUE(got.empty()) << r.out;
          continue;
        }
        ASSERT_EQ(got.size(), 1u) << r.out;
        // The id must be the last in its list, directly before the bracket, and whole: without the
        // "]" an id of 12 would also match 123.
        EXPECT_NE(got[0].find(table + ids[change] + "]"), std::string::npos) << got[0];
      }
    }
  }
}

TEST(ProviderBoxStore, BoxesRecordsAndChunksOutliveTheEmulator) {
  TempDir dir;
  ChunkedFile cf = MakeChunks(dir, 2000);
  ProviderOptions options;
  options.box_db = (dir.path / "boxes.sqlite").string();
  std::string object, records;
  long long box_id = 0;
  {
    // Lives in a block of its own, so it is gone before the second emulator opens the same store.
    ProviderEmulator first(options);
    box_id = first.AddBox("alice@vxpeers.test", "0123456789ABCDEF");
    // The client's default address and code are those the box was just added with.
    BoxClient client{&first, box_id};
    Reply nf = client.NewFile();
    object = JsonString(
        client.UpdateFile(1, JsonInt(nf.body, "id"), 2000, cf.bytes[0], cf.chunks[0].name).body,
        "objectName");
    ASSERT_FALSE(object.empty());
    records = first.BoxRecords(box_id);
  }
  ProviderEmulator second(options);
  // The listing is compared as a whole text, so ids, times and completeness must all come back as
  // they were.
  EXPECT_EQ(second.BoxRecords(box_id), records);
  BoxClient client{&second, box_id};
  EXPECT_EQ(client.RequestFile(object, 1).body, cf.bytes[0]);

  // Restart keeps the port as well; ids go on from where they were.
  int port = second.port();
  // Taken before the restart; the event after it must have exactly the next id, so a restart
  // neither reuses nor skips one.
  long long first_event = JsonInt(client.Event().body, "id");
  second.Restart();
  EXPECT_EQ(second.port(), port);
  EXPECT_EQ(client.RequestFile(object, 1).body, cf.bytes[0]);
  EXPECT_EQ(JsonInt(client.Event().body, "id"), first_event + 1);
  EXPECT_GT(second.AddBox("bob@vxpeers.test", "BBBBBBBBBBBBBBBB"), box_id);

  second.RemoveBox(box_id);
  // A removed box is answered like one that never existed, with code 48, and the emulator's own
  // listing throws for it.
  EXPECT_EQ(JsonInt(client.Event().body, "code"), 48);
  EXPECT_THROW(second.BoxRecords(box_id), std::runtime_error);
}

// The chunks' bytes live in files beside the store, not in its SQLite file,
// whose chunks table still names every stored chunk for the tests that read
// it beside the emulator; refused, cut and replaced uploads and a removed box
// leave no file behind.
TEST(ProviderBoxStore, ChunkBytesLiveInFilesBesideTheStore) {
  TempDir dir;
  // The second chunk is small, 100 bytes padded to 112, while the first has 5 MiB. That makes the
  // size check on the SQLite file below telling.
  ChunkedFile cf = MakeChunks(dir, kPlainChunk + 100);
  ASSERT_EQ(cf.chunks.size(), 2u);
  const fs::path db = dir.path / "boxes.sqlite";
  const fs::path folder = dir.path / "boxes.sqlite-chunks";
  ProviderOptions options;
  options.box_db = db.string();
  ProviderEmulator emulator(options);
  long long box_id = emulator.AddBox("alice@vxpeers.test", "0123456789ABCDEF");
  BoxClient client{&emulator, box_id};
  long long file_id = JsonInt(client.NewFile().body, "id");
  std::string object = JsonString(
      client.UpdateFile(1, file_id, kPlainChunk + 100, cf.bytes[0], cf.chunks[0].name).body, "objectName");
  ASSERT_FALSE(object.empty());
  // Refused because the name isn't the digest of the bytes. By the time that is known the upload
  // has arrived, so it could have left a file behind; the count further down would show it.
  EXPECT_EQ(JsonInt(client.FileChunk(object, cf.bytes[1], "2_" + std::string(40, 'A')).body, "code"), 59);
  // The same chunk twice: both pushes are accepted, and the second replaces the first instead of
  // adding a row or a file.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(JsonString(client.FileChunk(object, cf.bytes[1], cf.chunks[1].name).body, "status"), "OK");
  }
  // A form that ends inside its file part.
  FormBody cut = BoxForm(client.Push("fileChunk", ", \"objectName\": \"" + object + "\", \"chunkName\": \"" +
                                                      cf.chunks[1].name + "\""),
                         &cf.bytes[1]);
  // The closing delimiter is lost with these 100 bytes. The request itself is complete, as the
  // body is sent with its new length, so the endpoint has to notice from the form alone and
  // answers 59.
  cut.body.resize(cut.body.size() - 100);
  FetchOptions o;
  o.method = "POST";
  o.body = cut.body;
  o.content_type = cut.content_type;
  EXPECT_EQ(JsonInt(Fetch(emulator.boxUrl(), o).body, "code"), 59);

  std::string want;
  for (size_t i = 0; i < cf.chunks.size(); ++i) {
    std::string sum = cf.chunks[i].name.substr(cf.chunks[i].name.find('_') + 1);
    // The table keeps the digest in lower case, chunk names carry it in upper case.
    for (auto& ch : sum) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    want += std::to_string(i + 1) + "|" + std::to_string(cf.chunks[i].size) + "|" + sum + "\n";
  }
  EXPECT_EQ(StoreQuery(db, "select c.num, c.size, c.sum from chunks c join versions v on v.objectName = "
                           "c.objectName where v.box = " + std::to_string(box_id) + " order by c.num"),
            want);
  std::error_code ec;
  // In write-ahead mode, rows just written may still be in the -wal file, so its size is added. If
  // there is no such file, `ec` is set and it counts as 0.
  const auto wal = fs::file_size(fs::path(db.string() + "-wal"), ec);
  EXPECT_LT(fs::file_size(db) + (ec ? 0 : wal), 1u << 20) << "chunk bytes in the SQLite file";
  // One file per chunk of the version: nothing from the refused, the cut or the replaced upload.
  EXPECT_EQ(FilesBelow(folder), 2u);
  EXPECT_EQ(client.RequestFile(object, 2).body, cf.bytes[1]);
  EXPECT_NE(emulator.BoxContentCheck(object, kKey).find("\"ok\": true"), std::string::npos);

  emulator.RemoveBox(box_id);
  EXPECT_EQ(FilesBelow(folder), 0u);
}

// A store whose chunks table holds the bytes, as an older emulator left it,
// is brought over when the emulator opens it: the chunk is served and
// decrypts as before, its bytes now in a file, and the store goes on.
TEST(ProviderBoxStore, AStoreWithChunkBytesInItsTableIsBroughtOver) {
  TempDir dir;
  ChunkedFile cf = MakeChunks(dir, 3000);
  const fs::path db = dir.path / "boxes.sqlite";
  const std::string object = "0123456789abcdef0123456789abcdef";
  // Builds the older layout by hand: chunks has a data column and no size, users has no activated
  // column, and there are no tables for files or events. The box, its member and the version get
  // ids well above 1, so it can be seen that numbering goes on from them. The digest goes in as
  // hashlib writes it, in lower case.
  auto made = Python(
      "import hashlib, sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.executescript('''\n"
      "create table boxes (id integer primary key autoincrement, name text not null,\n"
      "    microTime integer not null);\n"
      "create table users (id integer primary key autoincrement, box integer not null,\n"
      "    nodeId integer not null, microTime integer not null, roleNodeId integer not null,\n"
      "    roleId integer not null, email text not null, accessCode text not null,\n"
      "    name text not null, notes text not null, meta text not null, cipher text not null);\n"
      "create table versions (id integer primary key autoincrement, box integer not null,\n"
      "    nodeId integer not null, microTime integer not null, fileNodeId integer not null,\n"
      "    fileId integer not null, size integer not null, modDate text not null,\n"
      "    chkSum text not null, email text not null, parent text not null,\n"
      "    objectName text not null unique, cipher text not null);\n"
      "create table chunks (objectName text not null, num integer not null, name text not null,\n"
      "    data blob not null, sum text not null, primary key (objectName, num));\n"
      "''')\n"
      "db.execute(\"insert into boxes values (7001, 'old', 3)\")\n"
      "db.execute(\"insert into users values (501, 7001, 1, 1, 1, 5, 'alice@vxpeers.test',\"\n"
      "           \" '0123456789ABCDEF', '', '', '', '')\")\n"
      "db.execute(\"insert into versions values (2001, 7001, 1, 2, 1, 1001, 3000, '', ?,\"\n"
      "           \" 'alice@vxpeers.test', '', ?, ?)\", (sys.argv[5], sys.argv[2], sys.argv[6]))\n"
      "data = open(sys.argv[4], 'rb').read()\n"
      "db.execute('insert into chunks values (?, 1, ?, ?, ?)',\n"
      "           (sys.argv[2], sys.argv[3], data, hashlib.sha1(data).hexdigest()))\n"
      "db.commit()\n",
      {db.string(), object, cf.chunks[0].name, (dir.path / "plain.chunks" / cf.chunks[0].name).string(),
       cf.plain_sha1, kRecipe});
  ASSERT_EQ(made.exit_status, 0) << made.err;

  ProviderOptions options;
  options.box_db = db.string();
  ProviderEmulator emulator(options);
  // Box 7001 and the client's default address and code are those of the rows written above, so the
  // old member's credentials must still be accepted.
  BoxClient client{&emulator, 7001};
  Reply got = client.RequestFile(object, 1);
  EXPECT_EQ(got.body, cf.bytes[0]);
  fs::path fetched = dir.path / "fetched";
  WriteFile(fetched, got.body);
  EXPECT_EQ(got.Header("Check-Sum"), Sha1Sum(fetched));
  std::string check = emulator.BoxContentCheck(object, kKey);
  EXPECT_NE(check.find("\"ok\": true"), std::string::npos) << check;
  EXPECT_EQ(JsonString(check, "plainSha1"), cf.plain_sha1);
  // The data column must be gone from the table, not just emptied.
  EXPECT_EQ(StoreQuery(db, "select count(*) from pragma_table_info('chunks') where name = 'data'"), "0\n");
  // Members of an older store are not activated yet: their next pull does it.
  EXPECT_EQ(StoreQuery(db, "select activated from users where id = 501"), "0\n");
  // The older table had no size, so it must have been worked out from the bytes: 3000 plain bytes
  // padded to 3008.
  EXPECT_EQ(StoreQuery(db, "select num, size from chunks where objectName = '" + object + "'"),
            "1|" + std::to_string(cf.chunks[0].size) + "\n");
  EXPECT_EQ(FilesBelow(dir.path / "boxes.sqlite-chunks"), 1u);
  long long file_id = JsonInt(client.NewFile().body, "id");
  // New versions are numbered above the old one's 2001, so an id that clients have already seen
  // isn't given out again.
  EXPECT_GT(JsonInt(client.UpdateFile(1, file_id, 3000, cf.bytes[0], cf.chunks[0].name).body, "id"), 2001);
}

}  // namespace
}  // namespace vxpeers
