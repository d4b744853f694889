/*
 * File helpers and the content chunk format. Chunk files are checked byte
 * for byte against an independent chunker (peers/vxpeers/chunks.py, Python's
 * cryptography) at the sizes around the chunk boundary, and joined back both
 * ways; the joins that end early, the chunk that does not decrypt, the copy
 * that does not match its record and the quit between chunks are checked for
 * what they leave on disk. Then the path, permission, date and checksum
 * helpers, and the splitting of local paths with its warning event.
 */
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "peer.h"
#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_files.h"
#include "kx_fixture.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_settings.h"
#include "vu_memory.h"
#include "vxec.h"

using kxtest::readFile;
using kxtest::writeFile;
using Text = vu::UniqueText;

namespace {

// Sixty-four hex digits, 32 bytes for cbc-aes-256. The same text goes into the box row, to
// decryptFromChunks and onto the Python command line, so a changed key has to change here only.
constexpr const char kKey[] = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
constexpr const char kIv[] = "000102030405060708090A0B0C0D0E0F";
constexpr int64_t kMiB = 1 << 20;

/* The folder of the Python test peers. */
std::string peersDir() { return vxpeers::PeersDir(); }

/* Runs `python3 -m vxpeers.chunks <args>`; its standard output, or "" with a
 * test failure. */
std::string pyChunks(const std::string &args) {
  // Standard error is merged into the output so that a Python traceback shows up in the failure
  // message. The variable keeps Python from writing bytecode folders beside the peers. The paths
  // stand in single quotes, so none of them may contain one.
  const std::string cmd = "cd '" + peersDir() + "' && PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m vxpeers.chunks " +
                          args + " 2>&1";
  FILE *pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen failed";
    return "";
  }
  std::string out;
  char buf[4096];
  // The pipe is read to its end before pclose; closing it earlier could end the child with a
  // broken pipe and turn a good run into a failed one.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // This is a wait status, not an exit code; it is 0 only when the command ended normally with
  // code 0.
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << cmd << "\n" << out;
  return status == 0 ? out : "";
}

/* Bytes that differ from chunk to chunk and block to block. */
std::string content(int64_t size, uint32_t seed = 7) {
  // The seed alone decides the bytes, since the standard fixes mt19937's sequence, so a failing
  // case fails the same way again. A size of 0 gives an empty string.
  std::string data(static_cast<size_t>(size), '\0');
  std::mt19937 rng(seed);
  for (size_t i = 0; i < data.size(); i += 4) {
    const uint32_t word = rng();
    // The last word is cut to what is left: 5242879 bytes leave 3 for it, and a full 4-byte copy
    // would write past the data.
    memcpy(&data[i], &word, std::min<size_t>(4, data.size() - i));
  }
  return data;
}

/* The entries of a folder by name with their sizes. */
std::map<std::string, int64_t> listing(const std::string &folder) {
  std::map<std::string, int64_t> entries;
  // A folder that cannot be opened gives the same empty map as an empty folder.
  if (DIR *dir = opendir(folder.c_str()); dir != nullptr) {
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Zeroed first, so an entry whose stat fails is listed with size 0 rather than with a stray
      // value.
      struct stat st {};
      stat((folder + "/" + name).c_str(), &st);
      entries[name] = st.st_size;
    }
    closedir(dir);
  }
  return entries;
}

// Fixture with one box (id 1, folder "Box" under the root) and an empty upload folder. chunk()
// fills that folder, join() reads it back, and the tests spoil or list what lies there in between.
class KxFiles : public kxtest::BoxRootTest {
 protected:
  void SetUp() override {
    BoxRootTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // set-up would go on with a context that may not be there.
    if (HasFatalFailure()) return;
    ASSERT_EQ(vuMkdir((root_ + "/Box").c_str(), 0755, true), VXEC_OK);
    // chunk() loads its credentials from this row, so boxKey must be kKey, or neither join() nor
    // the Python joiner could decrypt the chunks.
    kx::dbExec(kx::threadDb(ctx_),
               {std::string("insert into boxes (id, providerUrl, providerVersion, serverId, uid, name, description, "
                            "boxKey, email, accessCode, state) values (1, 'https://p.example/', '5.2', 17, 'u1', "
                            "'Box', '', '") +
                    kKey + "', 'me@x.example', 'code', 0x10)",
                "insert into users (boxId, roleId, email, name) values (1, 5, 'me@x.example', 'Me')"});
    up_ = tmp_ / "up";
    ASSERT_EQ(mkdir(up_.c_str(), 0755), 0);
  }

  /* A version post of `plain` (recorded as `recorded` bytes, -1: its size)
   * into the upload folder. */
  int32_t chunk(const std::string &plain, int64_t recorded = -1) {
    // The plain copy stays in tmp_ after the call; the comparison test hands this very file to the
    // Python chunker.
    const std::string copy = tmp_ / "copy";
    writeFile(copy, plain);
    kx::verpostctx vc;
    vc.myUpDir = up_;
    vc.tmpFile = copy;
    vc.cipher = std::string("cbc-aes-256|") + kIv;
    boxCreds *box = nullptr;
    EXPECT_EQ(kx::getBoxCredential(ctx_, &box, 1, nullptr, nullptr), VXEC_OK);
    // The credential arrives as a raw pointer; from here vc.box owns it and frees it with vc.
    vc.box.reset(box);
    kx::dbfs df;
    df.fs.boxPath = "Box/file.bin";
    // The recorded size is kept apart from the copy's real size so that a test can make the two
    // disagree.
    df.fs.size = recorded < 0 ? static_cast<int64_t>(plain.size()) : recorded;
    const int32_t rc = kx::encryptToChunks(ctx_, &vc, &df);
    // The name of the first chunk is checked only after success; the failing calls make no promise
    // about it.
    if (rc == VXEC_OK) {
      EXPECT_EQ(vc.fullChunk1Path, up_ + "/" + vc.chunk1);
      EXPECT_EQ(vc.chunk1.substr(0, 2), "1_");
    }
    return rc;
  }

  // Uses the algorithm and IV that chunk() encrypted with. Only the code is returned, so each
  // caller has to look at the output file itself.
  int32_t join(const std::string &out, const char *key = kKey) {
    return kx::decryptFromChunks(up_.c_str(), out.c_str(), key, kx::kChunkAlgo, kIv);
  }

  /* The upload folder's chunk file with number n. */
  std::string chunkPath(int n) {
    // rfind at position 0 is a prefix test, and the underscore is part of the prefix: number 1
    // looks for "1_" and so does not take "11_...".
    for (const auto &[name, size] : listing(up_)) {
      if (name.rfind(std::to_string(n) + "_", 0) == 0) return up_ + "/" + name;
    }
    return "";
  }

  std::vector<kx::AppEvent> takeEvents() {
    // Copying and clearing happen under one lock, so an event queued by another thread in between
    // cannot be lost. Clearing also lets a test count just the events of its own step.
    std::lock_guard lock(ctx_->e->evMux);
    std::vector<kx::AppEvent> taken(ctx_->e->appEvs.begin(), ctx_->e->appEvs.end());
    ctx_->e->appEvs.clear();
    return taken;
  }

  std::string up_;
};

/* --- Chunks ------------------------------------------------------------------------------------- */

TEST_F(KxFiles, ChunksMatchTheIndependentChunkerAndJoinBack) {
  // A chunk holds 5242879 plain bytes, which padding brings to 5242880. Padding adds at least one
  // byte, so a size that fills a chunk exactly is followed by an empty chunk of 16 bytes. For 12
  // MiB, 12582912 - 2 * 5242879 leaves 2097154 bytes, padded to 2097168. The count is size /
  // 5242879 + 1, here 1, 2, 2 and 3.
  const struct {
    int64_t size;
    std::vector<int64_t> encrypted; /* by the format's rules */
  } cases[] = {
      {0, {16}},
      {5242879, {5242880, 16}},
      {5242880, {5242880, 16}},
      {12 * kMiB, {5242880, 5242880, 2097168}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    // Each case starts from an empty folder; chunks left by the case before would be counted and
    // joined too.
    vuFolderRemove(up_.c_str());
    ASSERT_EQ(mkdir(up_.c_str(), 0755), 0);
    const std::string plain = content(c.size, static_cast<uint32_t>(c.size));
    ASSERT_EQ(chunk(plain), VXEC_OK);

    /* Exactly the chunk files, under their final names only. */
    const auto made = listing(up_);
    // Fatal, because the sizes are used by index below.
    ASSERT_EQ(made.size(), c.encrypted.size());
    ASSERT_EQ(kx::chunkCount(c.size), static_cast<int32_t>(c.encrypted.size()));
    std::map<std::string, int64_t> expected;
    std::istringstream lines(pyChunks(std::string("split ") + kKey + " " + kIv + " '" + (tmp_ / "copy") + "'"));
    int num;
    int64_t size;
    std::string name;
    // Each line is number, size and name. If the Python run failed, its output is "" and expected
    // stays empty, so the comparison of the listings fails as well.
    while (lines >> num >> size >> name) {
      // Keeps the index on the next line inside the list when the other chunker makes more chunks
      // than the format allows.
      ASSERT_LE(static_cast<size_t>(num), c.encrypted.size());
      EXPECT_EQ(size, c.encrypted[static_cast<size_t>(num) - 1]) << name;
      // A name is the number, an underscore and 40 upper-case hex digits, hence 41 characters
      // beyond the number: 42 for chunk 1.
      ASSERT_EQ(name.size(), std::to_string(num).size() + 41) << name;
      EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", std::to_string(num).size() + 1), std::string::npos);
      expected[name] = size;
    }
    /* Same names (the SHA-1 of the bytes) and sizes: the same bytes. */
    EXPECT_EQ(made, expected);

    /* Joined by us and by the independent joiner. */
    const std::string out = tmp_ / "joined";
    ASSERT_EQ(join(out), VXEC_OK);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(readFile(out) == plain);
    const std::string py = pyChunks(std::string("join ") + kKey + " " + kIv + " '" + up_ + "' '" + (tmp_ / "pyjoined") +
                                    "'");
    // The first word the joiner prints is the number of chunks it joined.
    EXPECT_EQ(py.substr(0, py.find(' ')), std::to_string(c.encrypted.size()));
    EXPECT_TRUE(readFile(tmp_ / "pyjoined") == plain);
    EXPECT_EQ(listing(tmp_.path()).count("joined"), 1u);
  }
}

/* How the join ends when chunk 2 of three is missing, empty, oversized or not
 * decryptable; what it leaves of the chunk and of an earlier output. */
TEST_F(KxFiles, JoinEndsEarlyOnlyOnMissingEmptyOrOversizedChunks) {
  const std::string plain = content(12 * kMiB);
  ASSERT_EQ(chunk(plain), VXEC_OK);
  const std::string saved = tmp_ / "saved";
  ASSERT_EQ(mkdir(saved.c_str(), 0755), 0);
  for (const auto &[name, size] : listing(up_)) {
    // Hard links save copying 12 MiB for every case, but both names then share one inode: a write
    // through either would change both.
    ASSERT_EQ(link((up_ + "/" + name).c_str(), (saved + "/" + name).c_str()), 0);
  }
  // A missing, empty or oversized chunk 2 counts as the end of the file, so the join succeeds with
  // chunk 1 alone. One that does not decrypt is an error: 17 bytes are not a multiple of the
  // 16-byte block, and 32 bytes are two whole blocks that end in file content where padding is
  // expected. Of the spoiled chunks only the oversized one is kept on disk.
  const struct {
    const char *what;
    std::function<void(const std::string &)> spoil; /* chunk 2's path */
    int32_t rc;
    bool chunkStays;
  } cases[] = {
      {"missing", [](const std::string &p) { unlink(p.c_str()); }, VXEC_OK, false},
      {"empty", [](const std::string &p) { writeFile(p, ""); }, VXEC_OK, false},
      {"oversized", [](const std::string &p) { writeFile(p, std::string(kx::kChunkBufferSize + 1, 'x')); }, VXEC_OK,
       true},
      {"not whole blocks", [](const std::string &p) { writeFile(p, readFile(p).substr(0, 17)); }, VXEC_GENERAL,
       false},
      {"bad padding", [](const std::string &p) { writeFile(p, readFile(p).substr(0, 32)); }, VXEC_GENERAL, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vuFolderRemove(up_.c_str());
    ASSERT_EQ(mkdir(up_.c_str(), 0755), 0);
    for (const auto &[name, size] : listing(saved)) {
      ASSERT_EQ(link((saved + "/" + name).c_str(), (up_ + "/" + name).c_str()), 0);
    }
    /* Chunk 2 on an inode of its own, so that spoiling it leaves the saved one. */
    const std::string second = chunkPath(2);
    const std::string whole = readFile(second);
    unlink(second.c_str());
    writeFile(second, whole);
    c.spoil(second);
    const std::string out = tmp_ / "out";
    // An output from before shows the difference between the two endings: a successful join
    // replaces it, a failed one must not touch it.
    writeFile(out, "earlier");
    EXPECT_EQ(join(out), c.rc);
    if (c.rc == VXEC_OK) {
      /* A short output: the caller's size and checksum check refuses it. */
      EXPECT_TRUE(readFile(out) == plain.substr(0, kx::kChunkPlainSize));
    } else {
      // Chunk 1 was good and came first, so this also shows that decrypted data does not reach the
      // output path before the whole join has succeeded.
      EXPECT_EQ(readFile(out), "earlier");
    }
    EXPECT_EQ(access(second.c_str(), F_OK) == 0, c.chunkStays);
    // Neither ending may leave a working file beside the output.
    for (const auto &[name, size] : listing(tmp_.path())) {
      EXPECT_EQ(name.find(".vxtmp-"), std::string::npos) << name;
    }
  }
}

TEST_F(KxFiles, JoinArgumentsAndGoneOutputFolder) {
  EXPECT_EQ(kx::decryptFromChunks(nullptr, "x", kKey, kx::kChunkAlgo, kIv), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(kx::decryptFromChunks((tmp_ / "nope").c_str(), (tmp_ / "x").c_str(), kKey, kx::kChunkAlgo, kIv),
            VXEC_INVALID_PARAMETER);
  // The upload folder exists here and only the parent of the output is missing, which has a code
  // of its own.
  EXPECT_EQ(join(tmp_ / "gone/out"), VXEC_BOX_FOLDER_GONE);
}

TEST_F(KxFiles, ChunkingRefusesACopyThatDoesNotMatchItsRecordedSize) {
  // Two chunks, the second with 100 bytes. One byte more or less in the record keeps the count at
  // two and is wrong only in the last chunk; 12 MiB asks for a third chunk that the copy cannot
  // fill.
  const std::string plain = content(kx::kChunkPlainSize + 100);
  for (int64_t recorded : {static_cast<int64_t>(plain.size()) + 1, static_cast<int64_t>(plain.size()) - 1,
                           static_cast<int64_t>(12 * kMiB)}) {
    SCOPED_TRACE(recorded);
    EXPECT_EQ(chunk(plain, recorded), VXEC_FAILED_TO_COPY);
    // No chunk may stay behind, not even a first one that was complete.
    EXPECT_TRUE(listing(up_).empty());
  }
  kx::verpostctx vc;
  vc.tmpFile = tmp_ / "missing";
  kx::dbfs df;
  // The copy is missing too, so this code shows that the box is checked before the file is opened;
  // with the box set below, the same call gets as far as the open.
  EXPECT_EQ(kx::encryptToChunks(ctx_, &vc, &df), VXEC_PARAMETER_NOT_SET) << "no box";
  boxCreds *box = nullptr;
  ASSERT_EQ(kx::getBoxCredential(ctx_, &box, 1, nullptr, nullptr), VXEC_OK);
  vc.box.reset(box);
  EXPECT_EQ(kx::encryptToChunks(ctx_, &vc, &df), VXEC_CANT_OPEN_FILE);
}

TEST_F(KxFiles, ChunkWriteFailureGives85) {
  // Only the target folder goes. The plain copy lies outside it and can still be read, so the
  // failure comes from writing the chunk.
  vuFolderRemove(up_.c_str());
  EXPECT_EQ(chunk(content(100)), VXEC_CANT_WRITE_FILE);
}

TEST_F(KxFiles, QuitBetweenChunksStopsWith98AfterTheChunkInHand) {
  // The quit stands before chunking starts, yet the first chunk is still written whole and kept;
  // the request takes effect only when another chunk would follow.
  kx::requestQuit(ctx_);
  EXPECT_EQ(chunk(content(12 * kMiB)), VXEC_USER_ABORT);
  const auto made = listing(up_);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made.begin()->first.substr(0, 2), "1_");
  EXPECT_EQ(made.begin()->second, static_cast<int64_t>(kx::kChunkCryptSize));
  /* A single chunk has no "between". */
  vuFolderRemove(up_.c_str());
  ASSERT_EQ(mkdir(up_.c_str(), 0755), 0);
  // The quit request is still in force here, and the post succeeds all the same.
  EXPECT_EQ(chunk(content(10)), VXEC_OK);
}

TEST_F(KxFiles, FilenameFromRegexMatchesWholeNames) {
  const std::string dir = tmp_ / "names";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // "11_A" and "x1_B" both contain "1_", so a search inside the name could return them for "1_.*";
  // only a match of the whole name singles out "1_C".
  writeFile(dir + "/11_A", "");
  writeFile(dir + "/x1_B", "");
  writeFile(dir + "/1_C", "");
  ASSERT_EQ(mkdir((dir + "/2_D").c_str(), 0755), 0);
  const struct {
    const char *pattern;
    const char *found;
    int32_t code;
  } cases[] = {
      {"1_.*", "1_C", VXEC_OK},
      {"2_.*", "2_D", VXEC_OK}, /* a folder is an entry too */
      {"3_.*", nullptr, VXEC_OK},
      {"1_c", nullptr, VXEC_OK}, /* case counts */
      {"(", nullptr, VXEC_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    // Preset to a value no case expects, so a call that forgets to set the code is noticed. No
    // match is null with VXEC_OK; a bad pattern or a missing folder is null with an error, so
    // callers need the code to tell them apart.
    int32_t code = -1;
    Text found(kx::getFilenameFromRegex(dir.c_str(), c.pattern, &code));
    EXPECT_EQ(code, c.code) << c.pattern;
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr) << c.pattern;
    } else {
      EXPECT_EQ(found != nullptr ? std::string(found.get()) : "", dir + "/" + c.found);
    }
  }
  int32_t code = -1;
  EXPECT_EQ(kx::getFilenameFromRegex((tmp_ / "none").c_str(), "1_.*", &code), nullptr);
  EXPECT_EQ(code, VXEC_FILE_NOT_FOUND);
}

/* --- Paths ------------------------------------------------------------------------------------- */

TEST_F(KxFiles, RestorePathCarriesTheVersionNumber) {
  // The number in the path is the version's place among those of its own file, not its id. File 7
  // has 10, 20 and 30, inserted out of order, so 30 is number 3; version 15 belongs to file 8 and
  // is number 1 there.
  kx::dbExec(kx::threadDb(ctx_),
             {"insert into versions (id, microTime, fileId, size, modDate, chkSum, userId, objectName) values "
              "(30, 300, 7, 1, 0, 'c', 1, 'o3'), (10, 100, 7, 1, 0, 'a', 1, 'o1'), (20, 200, 7, 1, 0, 'b', 1, 'o2'), "
              "(15, 150, 8, 1, 0, 'x', 1, 'o4')"});
  const std::string base = ctx_->e->restoreDir + "/u1/";
  // Only the last part of the file name is used. The number goes before the last dot
  // ("a.tar_1.gz"), or to the end when there is no dot or only a leading one (".profile_2").
  // Without a name the result is the version's folder.
  const struct {
    int64_t version;
    const char *file;
    std::string path;
  } cases[] = {
      {30, "Box/docs/report.pdf", base + "30/report_3.pdf"},
      {30, "notes", base + "30/notes_3"},
      {10, "Box/a.tar.gz", base + "10/a.tar_1.gz"},
      {20, "Box/.profile", base + "20/.profile_2"},
      {15, "x.txt", base + "15/x_1.txt"},
      {20, nullptr, base + "20"},
  };
  for (const auto &c : cases) {
    Text path(kx::getRestorePath(ctx_, "u1", c.version, c.file, true));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path.get(), c.path);
    // The version's folder has to exist after the call, also when the file name is null.
    EXPECT_TRUE(vuIsDir((base + std::to_string(c.version)).c_str()));
  }
  // A user id that steps up to a parent folder gives null instead of a path.
  EXPECT_EQ(kx::getRestorePath(ctx_, "../u1", 30, "a", false), nullptr);
}

TEST_F(KxFiles, CachePathMakesItsFolder) {
  Text path(kx::getCachePath(ctx_, "u1", "abcdef"));
  ASSERT_NE(path, nullptr);
  // The subfolder is the first two characters of the object name: "abcdef" goes into "ab".
  EXPECT_EQ(path.get(), ctx_->e->cacheDir + "/u1/ab/abcdef");
  EXPECT_TRUE(vuIsDir((ctx_->e->cacheDir + "/u1/ab").c_str()));
  for (const char *bad : {"..", "a/../../x", ""}) EXPECT_EQ(kx::getCachePath(ctx_, "u1", bad), nullptr) << bad;
}

TEST_F(KxFiles, ParseFilePathSplitsChecksAndComplains) {
  // There are three outcomes: filled; passed over silently (ignored names, the root itself, paths
  // outside it); or refused with a warning if complain is set. Reserved names are compared whole,
  // in any case and at every level, so "sub/CON/x" is refused and "console" is accepted. The root
  // followed by "2" begins with the same text but is not below it.
  const struct {
    std::string path;
    bool complain;
    bool filled;
    const char *boxName, *filePart, *folderPart;
    bool warns;
  } cases[] = {
      {root_ + "/Box/a/b/c.txt", true, true, "Box", "a/b/c.txt", "a/b", false},
      {root_ + "/Box/c.txt", true, true, "Box", "c.txt", "", false},
      {root_ + "/Box", true, true, "Box", "", "", false},
      {root_ + "/Box/a~/c.txt", true, false, nullptr, nullptr, nullptr, false},
      {root_ + "/Box/~lock.doc", true, false, nullptr, nullptr, nullptr, false},
      {root_ + "/Box/.hidden", true, false, nullptr, nullptr, nullptr, false},
      {root_ + "/Box/Thumbs.db", true, false, nullptr, nullptr, nullptr, false},
      {root_ + "/Box/con", true, false, nullptr, nullptr, nullptr, true},
      {root_ + "/Box/sub/CON/x", true, false, nullptr, nullptr, nullptr, true},
      {root_ + "/Box/a:b", true, false, nullptr, nullptr, nullptr, true},
      {root_ + "/Box/con", false, false, nullptr, nullptr, nullptr, false},
      {root_ + "/Box/con~", true, false, nullptr, nullptr, nullptr, false}, /* ignored before invalid */
      {root_ + "/Box/console", true, true, "Box", "console", "", false},
      {root_, true, false, nullptr, nullptr, nullptr, false},
      {root_ + "2/Box/x", true, false, nullptr, nullptr, nullptr, false},
      {tmp_ / "elsewhere/Box/x", true, false, nullptr, nullptr, nullptr, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // Drops whatever is queued from before, so that the events counted below belong to this path.
    takeEvents();
    kx::parsedPath pp;
    pp.fullPath = c.path;
    // Marks every output field; a path that is not accepted must leave all four as they were.
    pp.boxName = pp.filePart = pp.folderPart = pp.boxPath = "old";
    EXPECT_EQ(kx::parseFilePath(ctx_, &pp, c.complain), c.filled);
    if (c.filled) {
      EXPECT_EQ(pp.boxName, c.boxName);
      EXPECT_EQ(pp.filePart, c.filePart);
      EXPECT_EQ(pp.folderPart, c.folderPart);
      // The box path is the full path without the root and its slash, so it still begins with the
      // box name.
      EXPECT_EQ(pp.boxPath, c.path.substr(root_.size() + 1));
    } else {
      EXPECT_EQ(pp.boxName + pp.filePart + pp.folderPart + pp.boxPath, "oldoldoldold");
    }
    const auto events = takeEvents();
    if (c.warns) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, kx::kEventWarning);
      EXPECT_EQ(events[0].stuff, VXEC_INVALID_PATH_NAME);
      // The warning names the path relative to the root, as the user knows it, and not the full
      // local path.
      EXPECT_NE(events[0].text.find("\"name\":\"" + c.path.substr(root_.size() + 1) + "\""), std::string::npos)
          << events[0].text;
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(KxFiles, ParseFilePathComparesTheRootByCaseAsTheFileSystemDoes) {
  std::string upper = root_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (bool hasCase : {true, false}) {
    // Setting the engine's flag by hand covers both kinds of file system on one machine. With case
    // the upper-case root is a different folder and is refused; without case it matches.
    ctx_->e->fsHasCase = hasCase;
    kx::parsedPath pp;
    pp.fullPath = upper + "/Box/Name.TXT";
    EXPECT_EQ(kx::parseFilePath(ctx_, &pp, true), !hasCase);
    if (!hasCase) {
      EXPECT_EQ(pp.filePart, "Name.TXT") << "names below the root stay as given";
    }
  }
}

/* --- Permissions, dates, checksums -------------------------------------------------------------- */

TEST_F(KxFiles, PermissionWords) {
  using kx::PermDeleted, kx::PermExec, kx::PermFile, kx::PermFolder, kx::PermNixSet;
  const std::string exe = root_ + "/Box/run.sh", doc = root_ + "/Box/doc.txt";
  writeFile(exe, "#!/bin/sh\n");
  writeFile(doc, "x");
  // The modes are set explicitly because those of new files depend on the umask.
  chmod(exe.c_str(), 0755);
  chmod(doc.c_str(), 0644);
  // The type and exec bits are read afresh from the disk whatever the incoming word says, while
  // PermDeleted is carried over. The folder gets no PermExec although its mode has execute bits.
  const struct {
    std::string path;
    uint32_t in, out;
  } gets[] = {
      {exe, 0, PermFile | PermExec | PermNixSet},
      {doc, PermExec | PermFolder, PermFile | PermNixSet},
      {root_ + "/Box", PermFile | PermDeleted, PermFolder | PermDeleted | PermNixSet},
  };
  for (const auto &g : gets) EXPECT_EQ(kx::getFilePerms(g.path.c_str(), g.in), g.out) << g.path;

  // PermNixSet has to agree in both words. PermExec counts only when it is set, so PermExec
  // against 0 is equal, and a difference in PermFile is ignored.
  const struct {
    uint32_t a, b;
    bool equal;
  } equals[] = {
      {PermNixSet, 0, false},
      {PermNixSet | PermExec, PermNixSet | PermExec | PermFile, true},
      {PermNixSet | PermExec, PermNixSet, false},
      {PermExec, 0, true},
      {0, 0, true},
  };
  for (const auto &e : equals) {
    EXPECT_EQ(kx::equalKxbFilePerms(e.a, e.b), e.equal) << std::hex << e.a << " " << e.b;
    EXPECT_EQ(kx::equalKxbFilePerms(e.b, e.a), e.equal);
  }

  struct stat st {};
  // The path is relative to the root. Setting PermExec turns 0644 into 0755, and the call without
  // it brings 0644 back.
  EXPECT_EQ(kx::setFilePerms(ctx_, "Box/doc.txt", PermExec | PermNixSet), VXEC_OK);
  stat(doc.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(kx::setFilePerms(ctx_, "Box/doc.txt", PermNixSet), VXEC_OK);
  stat(doc.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  /* A link is left alone, and so is what it points to. */
  ASSERT_EQ(symlink(doc.c_str(), (root_ + "/Box/link").c_str()), 0);
  EXPECT_EQ(kx::setFilePerms(ctx_, "Box/link", PermExec), VXEC_OK);
  stat(doc.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A missing file and a folder also answer VXEC_OK, so the code alone does not tell a caller that
  // a mode was changed.
  EXPECT_EQ(kx::setFilePerms(ctx_, "Box/missing", PermExec), VXEC_OK);
  EXPECT_EQ(kx::setFilePerms(ctx_, "Box", PermExec), VXEC_OK);
}

TEST_F(KxFiles, DatesAndChecksums) {
  const std::string file = root_ + "/Box/abc.txt";
  writeFile(file, "abc");
  // The last argument says how to read the path: false takes it relative to the root, true as a
  // full path.
  EXPECT_EQ(kx::setModDate(ctx_, "2021-03-04 05:06:07", "Box/abc.txt", false), VXEC_OK);
  Text date(kx::getModDate(file.c_str()));
  ASSERT_NE(date, nullptr);
  EXPECT_STREQ(date.get(), "2021-03-04 05:06:07");
  // The result is the modification time in seconds since 1970, not an elapsed age. It equals
  // 05:06:07 UTC on that day, so the date text is read as UTC and the machine's time zone does not
  // matter.
  EXPECT_EQ(kx::getLocalFileAge(file.c_str()), 1614834367);
  // The date must have its time part and nothing after it; both shortened and lengthened texts are
  // refused.
  EXPECT_EQ(kx::setModDate(ctx_, "2021-03-04", file.c_str(), true), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(kx::setModDate(ctx_, "2021-03-04 05:06:07x", file.c_str(), true), VXEC_INVALID_PARAMETER);
  // For a missing file the time is 0 and the date text is null, so callers must check before using
  // either.
  EXPECT_EQ(kx::getLocalFileAge((root_ + "/none").c_str()), 0);
  EXPECT_EQ(kx::getModDate((root_ + "/none").c_str()), nullptr);

  Text sum(kx::getChkSum(ctx_, "Box/abc.txt", false));
  ASSERT_NE(sum, nullptr);
  // The SHA-1 of the three bytes "abc", in lower-case hex, unlike the upper-case digits in chunk
  // names.
  EXPECT_STREQ(sum.get(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Text same(kx::getChkSum(ctx_, file.c_str(), true));
  EXPECT_STREQ(same.get(), sum.get());
  // A folder has no checksum and gives null.
  EXPECT_EQ(kx::getChkSum(ctx_, "Box", false), nullptr);
}

}  // namespace
