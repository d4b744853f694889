/*
 * File, version, chunk and event requests and the chunk fetch against the
 * provider emulator's box endpoint: the fields each request carries, in
 * order and decryptable with the box key; a version uploaded in chunks and
 * fetched back byte for byte; what postChunks does with the chunk files of
 * an upload folder; the checks on a fetched chunk; and the migration's
 * poster of the former "unpublished" event.
 *
 * The chunk files come from the emulator's own reading of the chunk format
 * (vxpeers.boxep chunks), independent of the engine's chunk writer.
 */
#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kx_files.h"
#include "kx_post.h"
#include "kx_proto.h"
#include "kx_proto_fixture.h"
#include "kx_schema.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_list.h"

using kxtest::BoxEndpointTest;
using kxtest::kBoxKey;
using kxtest::TempDir;

namespace {

// 32 hex digits, the 16 bytes of one AES block. The suite's chunk files are encrypted under it and
// upload() names it in the recipe, so both must use this constant or the stored content would not
// decrypt.
constexpr const char kIv[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
/* Three chunks: two full ones and 100 plain bytes. */
constexpr int64_t kPlainSize = 2 * 5242879 + 100;

// `iv` is the bare hex part, without the recipe's leading cipher name. A failed decryption is
// recorded but does not end the test; a null result becomes an empty text, so the caller's
// comparison still runs. The buffer is the caller's to free.
std::string decrypt(const std::string &cipher, const std::string &iv) {
  char *plain = nullptr;
  EXPECT_EQ(tkDecryptString("cbc-aes-256", cipher.c_str(), kBoxKey, iv.c_str(), &plain), VXEC_OK);
  std::string text = plain == nullptr ? "" : plain;
  free(plain);
  return text;
}

/* The keys of a JSON object text in document order, and the object. */
std::vector<std::string> keysOf(const std::string &json, vu::UniqueJson *tree) {
  int32_t rc = VXEC_OK;
  // Frees the document of the previous call, so one `tree` can serve request after request;
  // pointers into the old document die here.
  tree->reset(vuJsonParse(json.c_str(), &rc));
  std::vector<std::string> keys;
  // A text that does not parse gives no keys, which then differs from any expected list.
  if (*tree == nullptr) return keys;
  vuList list = vuJsonKeys(tree->get(), &rc);
  vu::UniqueText joined(vuListJoin(list, ",", &rc));
  vuListFree(list);
  std::string rest = joined == nullptr ? "" : joined.get();
  // Splits at the commas: "op,email" gives "op" and leaves "email", where find returns npos,
  // substr takes the remainder and the loop ends. A key containing a comma would come out as two.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    keys.push_back(rest.substr(0, comma));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return keys;
}

std::string str(vuJson json, const char *key) {
  int32_t rc = VXEC_OK;
  const char *text = vuJsonKeyStr(json, key, &rc);
  return text == nullptr ? "<none>" : text;
}

// The order counts: the lists are compared element by element with what keysOf read from the
// request.
const std::vector<std::string> kCommon = {"op", "clientOs", "clientVersion", "boxId", "email", "accessCode"};

std::vector<std::string> withCommon(std::vector<std::string> rest) {
  std::vector<std::string> all = kCommon;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// Enciphering over 10 MB is done once for the suite. The tests share the result read-only and work
// on copies, because postChunks deletes the chunk files it has sent.
class KxPost : public BoxEndpointTest {
 protected:
  // This hides the base class's function of the same name, so the base must be called by hand, as
  // in the teardown. The directory has to exist before the plain file and the chunks are written
  // into it.
  static void SetUpTestSuite() {
    BoxEndpointTest::SetUpTestSuite();
    chunkDir_ = std::make_unique<TempDir>();
    plainFile_ = *chunkDir_ / "plain";
    chunks_ = kxtest::writeChunked(plainFile_, kxtest::patterned(kPlainSize, 7, 4096), *chunkDir_ / "chunks", kIv);
  }
  static void TearDownTestSuite() {
    chunkDir_.reset();
    BoxEndpointTest::TearDownTestSuite();
  }

  // Chunk numbers start at 1, the vector at 0; at() throws on a number outside 1 to 3.
  std::string chunkPath(int num) { return *chunkDir_ / ("chunks/" + chunks_.at(num - 1).name); }

  /* An upload context on a fresh folder holding the chunks `nums`. */
  kx::verpostctx upload(const std::string &name, std::initializer_list<int> nums) {
    kx::verpostctx vc;
    // `name` must be new within a test: a folder used before could still hold chunks that were
    // left unsent.
    vc.myUpDir = tmp_ / name;
    EXPECT_EQ(vuMkdir(vc.myUpDir.c_str(), 0755, true), VXEC_OK);
    for (int num : nums) {
      // The copy keeps the chunk's own name, as the number in front of the underscore is what
      // tells the chunks apart.
      EXPECT_EQ(vuFileCopy(chunkPath(num).c_str(), (vc.myUpDir + "/" + chunks_.at(num - 1).name).c_str()), VXEC_OK);
    }
    // The cipher name and the bar take 12 characters, which is why the tests cut a recipe with
    // substr(12) to get at the IV.
    vc.cipher = std::string("cbc-aes-256|") + kIv;
    vc.box = creds();
    return vc;
  }

  /* A file "docs/a.txt" on the provider and a version of it posted with
   * chunk 1: its object name. */
  std::string postVersion() {
    auto box = creds();
    std::string fileObj;
    EXPECT_EQ(kx::postNewFile(ctx_, box.get(), 0, 0, "docs/a.txt", kx::PermFile, &fileObj), VXEC_OK);
    // The ids the provider gave the new file are read back from its own records; the version
    // request needs both.
    vu::UniqueJson records(vuJsonParse(emu_->BoxRecords(serverId_).c_str(), nullptr));
    int32_t rc = VXEC_OK;
    vuJson files = vuJsonKeyArray(records.get(), "files", &rc);
    // The last entry is taken as the file just posted, so nothing else may add a file in between.
    vuJson last = vuJsonIdxMap(files, vuJsonArrayLen(files, &rc) - 1, &rc);
    kx::dbfs df;
    df.nodeId = vuJsonKeyInt(last, "nodeId", &rc);
    df.serverId = vuJsonKeyInt(last, "id", &rc);
    df.fs.boxPath = "alpha/docs/a.txt";
    df.fs.size = kPlainSize;
    df.fs.date = "2026-12-14 10:00:00";
    // Digest of the plain file, not of the chunks: the provider-side content check compares it
    // with the decrypted whole.
    vu::UniqueText sum(tkSha1File(plainFile_.c_str()));
    df.fs.chkSum = sum.get();
    // All three chunks lie in the folder, but postUpdateFile sends just the first. Callers send 2
    // and 3 from a folder of their own, with the object name returned here.
    kx::verpostctx vc = upload("post", {1, 2, 3});
    EXPECT_EQ(kx::postUpdateFile(ctx_, &df, &vc), VXEC_OK);
    EXPECT_EQ(vc.chunk1, chunks_[0].name);
    EXPECT_EQ(vc.fullChunk1Path, vc.myUpDir + "/" + chunks_[0].name);
    return vc.objName;
  }

  // `size` is the plain size, not that of the encrypted chunks. The target folder is only named
  // here, not created.
  kx::dlReq fetchRequest(const std::string &objName) {
    kx::dlReq req;
    req.objectName = objName;
    req.size = kPlainSize;
    req.inDir = tmp_ / ("down-" + objName);
    return req;
  }

  static inline std::unique_ptr<TempDir> chunkDir_;
  static inline std::string plainFile_;
  static inline std::vector<vxpeers::ChunkInfo> chunks_;
};

TEST_F(KxPost, EveryRequestCarriesItsFieldsInOrderAndAVersionComesBackByteForByte) {
  ASSERT_EQ(chunks_.size(), 3u);
  kx::dbfs noFile;
  kx::verpostctx noChunk1 = upload("only2", {2});
  EXPECT_EQ(kx::postUpdateFile(ctx_, &noFile, &noChunk1), VXEC_CANT_OPEN_FILE) << "nothing is sent without chunk 1";
  const std::string objName = postVersion();
  ASSERT_FALSE(objName.empty());

  kx::verpostctx vc = upload("rest", {2, 3});
  // upload() leaves the object name unset; it ties these chunks to the version that chunk 1
  // opened.
  vc.objName = objName;
  ASSERT_EQ(kx::postChunks(ctx_, &vc), VXEC_OK);
  auto box = creds();
  ASSERT_EQ(kx::postEvent(ctx_, box.get(), kx::ActivityFileName, 7, 1001, "docs/a.txt", "docs/b.txt"), VXEC_OK);
  ASSERT_EQ(kx::postEvent(ctx_, box.get(), kx::ActivityFilePerms, 7, 1001, nullptr, "256"), VXEC_OK);

  const auto requests = emu_->BoxRequests();
  // New file, version with chunk 1, chunks 2 and 3, two events. The attempt without chunk 1 would
  // show up here as a seventh.
  ASSERT_EQ(requests.size(), 6u);
  for (const auto &request : requests) {
    EXPECT_TRUE(request.common_first) << request.data;
    EXPECT_EQ(request.answer, "OK") << request.data;
  }
  vu::UniqueJson tree;
  EXPECT_EQ(keysOf(requests[0].data, &tree),
            withCommon({"dataType", "name", "cipher", "perms", "folderNodeId", "folderId"}));
  EXPECT_EQ(str(tree.get(), "dataType"), "newFile");
  const std::string recipe = str(tree.get(), "cipher");
  // Fatal, since substr(12) on a shorter recipe would throw.
  ASSERT_EQ(recipe.size(), kx::kBoxCipherLength);
  EXPECT_EQ(decrypt(str(tree.get(), "name"), recipe.substr(12)), "docs/a.txt");
  EXPECT_EQ(vuJsonKeyInt(tree.get(), "perms", nullptr), kx::PermFile);

  EXPECT_EQ(keysOf(requests[1].data, &tree),
            withCommon({"dataType", "nodeId", "fileId", "size", "parent", "modDate", "chkSum", "chunkName", "cipher"}));
  EXPECT_EQ(vuJsonKeyInt(tree.get(), "size", nullptr), kPlainSize);
  EXPECT_EQ(str(tree.get(), "chunkName"), chunks_[0].name);
  EXPECT_EQ(str(tree.get(), "cipher"), std::string("cbc-aes-256|") + kIv);
  EXPECT_TRUE(requests[1].has_file);
  // A chunk's name is its number, an underscore and the SHA-1 of the encrypted file, so this shows
  // that the bytes received are those of the chunk named.
  EXPECT_EQ("1_" + requests[1].file_sha1, chunks_[0].name);

  // `i` is both request index and chunk number: requests 0 and 1 are the new file and the version,
  // so chunk 2 is request 2.
  for (int i : {2, 3}) {
    EXPECT_EQ(keysOf(requests[i].data, &tree), withCommon({"dataType", "objectName", "chunkName"}));
    EXPECT_EQ(str(tree.get(), "chunkName"), chunks_.at(i - 1).name);
    EXPECT_EQ(std::to_string(i) + "_" + requests[i].file_sha1, chunks_.at(i - 1).name);
  }
  EXPECT_FALSE(vuIsDir(vc.myUpDir.c_str())) << "an upload folder goes once all its chunks are sent";

  EXPECT_EQ(keysOf(requests[4].data, &tree),
            withCommon({"dataType", "type", "subjectNodeId", "subjectId", "detail1", "detail2", "cipher"}));
  const std::string eventIv = str(tree.get(), "cipher").substr(12);
  EXPECT_EQ(decrypt(str(tree.get(), "detail1"), eventIv), "docs/a.txt") << "both details under one recipe";
  EXPECT_EQ(decrypt(str(tree.get(), "detail2"), eventIv), "docs/b.txt");
  // No "cipher" key this time, as neither detail is encrypted; the null first detail still keeps
  // its key.
  EXPECT_EQ(keysOf(requests[5].data, &tree),
            withCommon({"dataType", "type", "subjectNodeId", "subjectId", "detail1", "detail2"}));
  EXPECT_EQ(str(tree.get(), "detail1"), "");
  EXPECT_EQ(str(tree.get(), "detail2"), "256") << "permissions travel in clear";

  const std::string check = emu_->BoxContentCheck(objName, kBoxKey);
  EXPECT_NE(check.find(R"("chkSumMatches": true)"), std::string::npos) << check;

  const kx::dlReq req = fetchRequest(objName);
  for (int num = 1; num <= 3; ++num) {
    ASSERT_EQ(kx::postFileRequest(ctx_, box.get(), &req, num), VXEC_OK);
    // The name holds a digest, so the file is looked up by its number: "2_.*" for chunk 2.
    vu::UniqueText fetched(kx::getFilenameFromRegex(req.inDir.c_str(), (std::to_string(num) + "_.*").c_str(), nullptr));
    ASSERT_NE(fetched, nullptr);
    EXPECT_EQ(kxtest::readFile(fetched.get()), kxtest::readFile(chunkPath(num))) << num;
  }
  const auto fetches = emu_->BoxRequests();
  // The list has grown by the three fetches, 6 + 3, so index 6 is the fetch of chunk 1.
  ASSERT_EQ(fetches.size(), 9u);
  EXPECT_EQ(keysOf(fetches[6].data, &tree), withCommon({"objectName", "chunkNum"}));
  EXPECT_EQ(str(tree.get(), "op"), "requestFile");
}

/* What postChunks makes of an upload folder. */
TEST_F(KxPost, PostChunksSendsWhatIsLeftAndKeepsWhatFailed) {
  // One version serves all the cases: Reset empties the request list, but the object stays usable.
  const std::string objName = postVersion();
  const struct {
    const char *what;
    std::initializer_list<int> nums;
    const char *faults;
    int32_t rc;
    // Chunks that reached the provider, refused ones included, so a number can stand in both
    // `sent` and `kept`.
    std::vector<int> sent;
    std::vector<int> kept; /* chunk files left; none: the folder is gone */
  } cases[] = {
      {"chunks 2 and 3", {2, 3}, "{}", VXEC_OK, {2, 3}, {}},
      {"no chunk at all", {}, "{}", VXEC_OK, {}, {}},
      {"98 keeps the chunk and stops", {2, 3}, R"({"box_fail_push_fileChunk": 98})", VXEC_USER_ABORT, {2}, {2, 3}},
      /* Chunk 3 is read ahead while chunk 2 is refused: it stays unsent. */
      {"a refusal after a chunk went through", {1, 2, 3}, R"({"box_fail_push_fileChunk": {"code": 98, "skip": 1}})",
       VXEC_USER_ABORT, {1, 2}, {2, 3}},
      {"a gap: what is after it stays", {1, 3}, "{}", VXEC_FILE_NOT_FOUND, {1}, {3}},
      /* Last: the box is gone after it. */
      {"48 stops with the box gone", {2, 3}, R"({"box_fail_push_fileChunk": 48})", VXEC_BOX_NOT_FOUND, {2}, {2, 3}},
  };
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    emu_->Reset();
    emu_->SetBoxFaults(c.faults);
    kx::verpostctx vc = upload("case" + std::to_string(round++), c.nums);
    // A file that is no chunk; the folder must still go when the chunks are done, even if this is
    // all it held.
    kxtest::writeFile(vc.myUpDir + "/file", "the prepared copy");
    vc.objName = objName;
    kxtest::LogCapture log(VU_LOG_VERB);
    EXPECT_EQ(kx::postChunks(ctx_, &vc), c.rc);
    std::vector<int> tried;
    for (const auto &request : emu_->BoxRequests()) {
      vu::UniqueJson tree;
      keysOf(request.data, &tree);
      // stoi stops at the underscore, so a name starting "2_" gives 2.
      tried.push_back(std::stoi(str(tree.get(), "chunkName")));
    }
    EXPECT_EQ(tried, c.sent);
    if (c.kept.empty()) {
      EXPECT_FALSE(vuIsDir(vc.myUpDir.c_str()));
    } else {
      // Goes over the chunks put in, not just those kept, so it also proves deletion: with 1, 2, 3
      // and chunk 2 refused, file 1 must be gone and 2 and 3 still there.
      for (int num : c.nums) {
        const bool kept = std::find(c.kept.begin(), c.kept.end(), num) != c.kept.end();
        EXPECT_EQ(vuIsFile((vc.myUpDir + "/" + chunks_.at(num - 1).name).c_str()), kept) << num;
      }
    }
    // The search ends at the first missing number, after chunk 3 at index 4. The case without
    // chunks also returns VXEC_OK but never gets that far.
    if (c.rc == VXEC_OK && !c.sent.empty()) {
      EXPECT_TRUE(log.has("Done, no file for index 4 found."));
    }
  }
  // The state the last case, code 48, left in the database; the earlier refusals with 98 are not
  // what this checks.
  EXPECT_EQ(dbText("select state from boxes where id = 1"), std::to_string(0x20040));
}

/* The checks on a fetched chunk; nothing is written unless it passes. */
TEST_F(KxPost, AFetchedChunkIsWrittenOnlyWhenItsChecksumAndSizeHold) {
  const std::string objName = postVersion();
  // The cases fetch chunks 1, 2 and 3, so the provider must hold all of them first.
  kx::verpostctx vc = upload("rest", {2, 3});
  vc.objName = objName;
  ASSERT_EQ(kx::postChunks(ctx_, &vc), VXEC_OK);
  auto box = creds();
  const struct {
    const char *what;
    const char *faults;
    const char *damage; /* CorruptChunk of chunk `num`, for good */
    int num;
    int32_t rc;
    bool written;
  } cases[] = {
      {"upper-case digest", R"({"box_checksum_upper": true})", nullptr, 1, VXEC_OK, true},
      {"lower-case header name", R"({"box_checksum_header": "check-sum"})", nullptr, 2, VXEC_OK, true},
      {"bytes changed on the way", R"({"box_corrupt_next": 1})", nullptr, 1, VXEC_PROTOCOL_ERROR, false},
      {"no checksum header", R"({"box_checksum_header": ""})", nullptr, 1, VXEC_PROTOCOL_ERROR, false},
      {"a JSON OK is no chunk", R"({"box_fail_requestFile": {"body": "{\"status\":\"OK\",\"version\":\"5.2.0\"}"}})",
       nullptr, 1, VXEC_GENERAL, false},
      {"an unknown code", R"({"box_fail_requestFile": 335})", nullptr, 1, 335, false},
      {"a stored chunk damaged", "{}", "flip", 1, VXEC_PROTOCOL_ERROR, false},
      {"a stored chunk cut short", "{}", "shorten", 2, VXEC_PROTOCOL_ERROR, false},
      {"an empty answer", "{}", "empty", 3, VXEC_OK, false},
      {"48 marks the box gone", R"({"box_fail_requestFile": 48})", nullptr, 1, VXEC_BOX_NOT_FOUND, false},
  };
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    emu_->Reset();
    emu_->SetBoxFaults(c.faults);
    // The damage outlasts Reset, so the order of the cases matters: chunks 1 and 2 are fetched
    // intact before they are damaged, and the final case is refused before chunk 1's content
    // counts.
    if (c.damage != nullptr) emu_->CorruptChunk(objName, c.num, c.damage);
    kx::dlReq req = fetchRequest(objName);
    // A folder per case, or a chunk written by an earlier case would be found and taken for this
    // one's.
    req.inDir += "-" + std::to_string(round++);
    // A code without a meaning of its own comes back unchanged, as 335 does, while 48 is turned
    // into VXEC_BOX_NOT_FOUND.
    EXPECT_EQ(kx::postFileRequest(ctx_, box.get(), &req, c.num), c.rc);
    vu::UniqueText fetched(
        kx::getFilenameFromRegex(req.inDir.c_str(), (std::to_string(c.num) + "_.*").c_str(), nullptr));
    // Checked apart from the return code, because an empty answer returns VXEC_OK and yet leaves
    // no file.
    EXPECT_EQ(fetched != nullptr, c.written);
    if (fetched != nullptr) {
      EXPECT_EQ(kxtest::readFile(fetched.get()), kxtest::readFile(chunkPath(c.num)));
    }
  }
  EXPECT_EQ(dbText("select state from boxes where id = 1"), std::to_string(0x20040));
}

/* A database of schema version 14 with a published file passes the step
 * that retires publishing once the provider took the file's "unpublished"
 * event; a refusal keeps the file at that step. */
TEST_F(KxPost, TheMigrationPostsTheUnpublishedEvent) {
  const long long oldBox = emu_->AddBox("me@example.com", "0123456789ABCDEF", "Alpha");
  /* The schema tests install posters of their own and put this one back. */
  kx::setUnpublishPoster(kx::postUnpublishedFile);
  // Each round builds its own database from the dump, since the migration changes the one it runs
  // on.
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "taken");
    emu_->Reset();
    if (refused) emu_->SetBoxFaults(R"({"box_fail_push_event": 48})");
    TempDir dir;
    const std::string conf = dir / "conf";
    ASSERT_EQ(vuMkdir(conf.c_str(), 0755, true), VXEC_OK);
    const std::string sql = kxtest::readFile(std::string(KX_TESTS_DIR) + "/schema/v14.sql");
    ASSERT_FALSE(sql.empty());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((conf + "/koravel.sqlite").c_str(), &db), SQLITE_OK);
    // Points the dump's box at this emulator and at the box added above; otherwise the event would
    // go to whatever address and id the dump holds.
    const std::string fix = "update boxes set providerUrl = '" + urlSl_ + "', serverId = " + std::to_string(oldBox) +
                            " where id = 1";
    EXPECT_EQ(sqlite3_exec(db, (sql + ";" + fix).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the instance opens the same file and migrates it.
    sqlite3_close(db);

    std::vector<std::string> unpublishLines;
    {
      // The capture starts before the instance, because the migration runs while the instance is
      // being constructed.
      kxtest::LogCapture log(VU_LOG_VERB);
      kxtest::Instance instance(conf);
      // The provider's 48 does not surface as such: a refused post fails the migration step, and
      // opening reports a database error.
      EXPECT_EQ(instance.rc(), refused ? VXEC_DB_ERROR : VXEC_OK);
      for (const std::string &line : log.lines()) {
        if (line.find("to unpublish file") != std::string::npos) unpublishLines.push_back(line);
      }
    }
    if (refused) {
      /* One line, where the migration stops, with the poster's reason. */
      ASSERT_EQ(unpublishLines.size(), 1u);
      // The log names the file by 3, while the request below carries the node id 7 and the id 103.
      EXPECT_NE(unpublishLines[0].find("post failed: Failed to unpublish file 3"), std::string::npos)
          << unpublishLines[0];
    } else {
      EXPECT_TRUE(unpublishLines.empty());
    }
    const auto requests = emu_->BoxRequests();
    // One request in both rounds: a refusal is not tried again during the same opening.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].box_id, oldBox);
    vu::UniqueJson tree;
    EXPECT_EQ(keysOf(requests[0].data, &tree),
              withCommon({"dataType", "type", "subjectNodeId", "subjectId", "detail1", "detail2"}));
    EXPECT_EQ(vuJsonKeyInt(tree.get(), "type", nullptr), kx::KXB_ev_FileUnpublished);
    EXPECT_EQ(vuJsonKeyInt(tree.get(), "subjectNodeId", nullptr), 7);
    EXPECT_EQ(vuJsonKeyInt(tree.get(), "subjectId", nullptr), 103);
    EXPECT_EQ(requests[0].answer, refused ? "ERROR" : "OK");
  }
}

}  // namespace
