/*
 * Public share links against the provider emulator: files cut into chunks
 * of 2 MiB, pushed, finalized and served back byte for byte from the
 * public link; the progress the page sees; listing and removing shares;
 * unreadable files left out with their notes; a vanished chunk failing the
 * share; the provider's refusals reaching the page with their codes; names
 * below the longest common parent and percent-decoded file URLs; the
 * natives wired through InstallShares.
 */
#include "shares.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "natives.h"
#include "natives_fixture.h"
#include "startup.h"
#include "vu_json.h"

namespace {

namespace fs = std::filesystem;
using vxtest::Eventually;
using shelltest::ReadText;
using shelltest::TempDir;
using shelltest::WriteText;

// The sizes in these tests are built from the service's own constant, so they keep falling on
// chunk borders if it changes.
constexpr int64_t kMiB2 = shell::kShareChunkSize;

/* Bytes that never repeat at a chunk's distance (xorshift64, 8 at a time). */
std::string Bytes(size_t size, unsigned seed) {
  // The state of xorshift must not be zero, or it would stay zero for good. The seed changes at
  // most the low 32 bits, so the high half of the constant keeps it non-zero.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  // The 8 spare bytes let the last memcpy write a full word: for a size of 5 it fills bytes 0 to
  // 7, and the resize below cuts them back to 5.
  std::string out(size + 8, '\0');
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  out.resize(size);
  return out;
}

std::string Sha1Of(const std::string &bytes) {
  // The directory is shared by all calls and the file in it is overwritten each time, so calls
  // must not run at the same time. The hash is taken over one whole file, never over chunks.
  static TempDir tmp;
  WriteText(tmp / "hashed", bytes);
  return vx::utils::FileSha1(tmp / "hashed").value;
}

/* Percent-escapes every byte but letters, digits, "-._~" and "/". */
std::string Escaped(const std::string &path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: a negative char is not allowed for isalnum and would give a
  // negative index into kHex.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then the low one: the byte 0xC3 becomes %C3.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Slashes are not escaped, so an absolute path yields the three slashes of a URL with an empty
// host.
std::string FileUrl(const std::string &path) { return "file://" + Escaped(path); }

/* A text member of a JSON object text; empty when missing. */
std::string TextOf(const std::string &json, const char *key) {
  int32_t st = 0;
  vu::UniqueJson doc(vuJsonParse(json.c_str(), &st));
  const char *v = doc ? vuJsonKeyStr(doc.get(), key, &st) : nullptr;
  // The text is copied into the returned string while doc is still alive.
  return v != nullptr && st == 0 ? v : "";
}

int64_t IntOf(const std::string &json, const char *key) {
  int32_t st = 0;
  vu::UniqueJson doc(vuJsonParse(json.c_str(), &st));
  // A text that does not parse gives -1, so it cannot pass for the success code 0.
  return doc ? vuJsonKeyInt(doc.get(), key, &st) : -1;
}

TEST(ShareNames, LongestCommonParentAndDecodedUrls) {
  struct Case {
    std::vector<std::string> paths;
    std::string root;
  };
  // The root ends in a slash and never includes the file name, even for a single path. Dot
  // segments are resolved first: /a/./b/../c/f counts as /a/c/f, which shares /a/c/ with /a/c/g.
  // No paths give an empty root.
  const Case cases[] = {
      {{"/a/x.txt", "/a/b/y.txt"}, "/a/"},
      {{"/a/x/f.txt", "/a/y/f.txt"}, "/a/"},  // siblings keep distinct names
      {{"/a/b/c/f"}, "/a/b/c/"},
      {{"/a/b/c", "/a/bc/d"}, "/a/"},  // whole segments, not a text prefix
      {{"/x", "/y/z"}, "/"},
      {{"/a/./b/../c/f", "/a/c/g"}, "/a/c/"},
      {{}, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(shell::ShareRoot(c.paths), c.root) << ::testing::PrintToString(c.paths);

  struct Url {
    std::string url;
    std::optional<std::string> path;
  };
  // Only file URLs with an empty host or localhost yield a path. The path is percent-decoded and
  // its dot segments are resolved; one bad escape such as %zz rejects the whole URL.
  const Url urls[] = {
      {"file:///tmp/a%20b/%C3%A4%25.txt", "/tmp/a b/\xC3\xA4%.txt"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///tmp/a/../b", "/tmp/b"},
      {"file://elsewhere/tmp/x", std::nullopt},
      {"http://host/tmp/x", std::nullopt},
      {"/tmp/plain", std::nullopt},
      {"file:///tmp/bad%zz", std::nullopt},
  };
  for (const Url &u : urls) EXPECT_EQ(shell::SharePathOfUrl(u.url), u.path) << u.url;

  // The provider URL may end in a slash or not; the link comes out the same.
  EXPECT_EQ(shell::ShareLink("http://p:1/", "ab12"), "http://p:1/pb/ab/ab12/");
  EXPECT_EQ(shell::ShareLink("http://p:1", "ab12"), "http://p:1/pb/ab/ab12/");
}

TEST(ShareSplit, ChunksOf2MiBWithTheHashOfTheBytesWritten) {
  TempDir tmp;
  vx::logger::Conf silent;
  // The sizes sit on both sides of the chunk border: exactly 2 MiB is still one chunk, one byte
  // more makes two. An empty file counts as one empty chunk, so it is shared too.
  const std::pair<int64_t, int64_t> cases[] = {{0, 1}, {1, 1}, {kMiB2 - 1, 1}, {kMiB2, 1}, {kMiB2 + 1, 2}, {2 * kMiB2 + 7, 3}};
  for (auto [size, chunks] : cases) {
    const std::string id = std::string("f").append(std::to_string(size));
    const std::string bytes = Bytes(static_cast<size_t>(size), static_cast<unsigned>(size));
    WriteText(tmp / (id + ".src"), bytes);
    // Each row gets a folder of its own for its chunks, made before the split.
    fs::create_directories(tmp / id);
    shell::ShareChunks cut = shell::ShareSplit(silent, tmp / id, id, tmp / (id + ".src"));
    ASSERT_EQ(cut.chunks, chunks) << size;
    EXPECT_EQ(cut.size, size);
    EXPECT_EQ(cut.sha1, Sha1Of(bytes)) << size;
    std::string joined;
    for (int64_t k = 1; k <= chunks; ++k) {
      const std::string part = ReadText(tmp / id + "/" + id + "_" + std::to_string(k));
      // Every chunk but the last is full, and the last takes the rest: for 2 * 2 MiB + 7 bytes the
      // third holds 7 bytes.
      EXPECT_EQ(static_cast<int64_t>(part.size()), k < chunks ? kMiB2 : size - (chunks - 1) * kMiB2) << size << " " << k;
      joined += part;
    }
    EXPECT_EQ(joined, bytes) << size;
    // A surplus chunk after the last would not show in the joined text if it were empty, so it is
    // looked for by name.
    EXPECT_FALSE(fs::exists(tmp / id + "/" + id + "_" + std::to_string(chunks + 1))) << size;
  }
  // Zero chunks with readFailed set is what separates an unreadable source from an empty file,
  // which has one chunk.
  shell::ShareChunks missing = shell::ShareSplit(silent, tmp.path(), "m", tmp / "nothing");
  EXPECT_EQ(missing.chunks, 0);
  EXPECT_TRUE(missing.readFailed);
  // The source here is a directory: f0 is the chunk folder made for the row of size 0.
  shell::ShareChunks folder = shell::ShareSplit(silent, tmp.path(), "d", tmp / "f0");
  EXPECT_EQ(folder.chunks, 0);
  EXPECT_TRUE(folder.readFailed);
}

/* What an upload handed to the page. */
struct Outcome {
  // Guards progress and done, which the callbacks fill while the test thread may be reading them.
  std::mutex mu;
  std::vector<std::string> progress;
  std::optional<std::string> done;
  // Set this before the upload starts, as it is read without the lock.
  std::function<void(const std::string &)> onProgress;

  // Both callbacks hold a plain pointer to this object, so it has to outlive the upload. Wait
  // gives that guarantee once done has arrived.
  shell::Callback Done() {
    return [this](const vx::utils::UiResult &r) {
      std::lock_guard lock(mu);
      EXPECT_FALSE(done.has_value()) << "done twice";
      done = r.ToJson();
    };
  }
  shell::Callback Progress() {
    return [this](const vx::utils::UiResult &r) {
      const std::string json = r.ToJson();
      {
        std::lock_guard lock(mu);
        progress.push_back(json);
      }
      // The hook runs after the lock is released, so it may take its time or use the lock itself.
      // The callback returns only when the hook has finished, which lets a test act at a chosen
      // step of the upload.
      if (onProgress) onProgress(json);
    };
  }
  std::string Wait() {
    // The limit is generous because an upload with several chunks goes over HTTP. When it runs
    // out, the test is marked as failed and an empty text is returned.
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return done.has_value();
    }, std::chrono::seconds(60)));
    std::lock_guard lock(mu);
    return done.value_or("");
  }
};

class SharesOnEmulator : public ::testing::Test {
 protected:
  // The emulator, the user and the box are made once for the whole suite and shared by its tests;
  // SetUp puts back what a single test may have changed.
  static void SetUpTestSuite() {
    emu_ = nativestest::StartEmulator();
    tmp_ = new TempDir;
    alice_ = new nativestest::User(*emu_, tmp_->path(), "alice");
    // Leaving quietly here is enough, since the first check in SetUp then fails each test.
    if (!alice_->shell.kxl) return;
    auto [uid, err] = alice_->shell.kxl->AddBox("sharing", "");
    ASSERT_FALSE(err) << err->Error();
    uid_ = uid;
    // A new box is not complete at once, so the list is polled until it carries a non-zero Id.
    // Only then is the copy in box_ taken, with the access code that the log check needs.
    ASSERT_TRUE(Eventually([] {
      auto [infos, ierr] = alice_->shell.kxl->GetBoxInfoList(uid_, "");
      if (ierr || infos.empty() || infos[0].Id == 0) return false;
      box_ = infos[0];
      return true;
    }));
  }
  static void TearDownTestSuite() {
    // The user goes first, while its directory and the emulator it talks to still exist.
    delete alice_;
    delete tmp_;
    nativestest::StopEmulator(emu_);
  }
  void SetUp() override {
    ASSERT_TRUE(alice_->shell.kxl);
    ASSERT_NE(box_.Id, 0);
    // The tests that count requests expect the counters to start over, whatever ran before them.
    emu_->Reset();
    alice_->shell.PropagateLogger(lines_.conf());
    // The service gets a fresh work directory in each test, so anything left in it was left by
    // this test.
    shares_ = std::make_unique<shell::Shares>(alice_->shell, work_.path());
  }
  void TearDown() override {
    // The service has to be gone before the directory is checked, so that nothing of it is still
    // at work there.
    shares_.reset();
    // Every upload took its temporary folder with it, whichever way it ended.
    EXPECT_TRUE(fs::is_empty(work_.path()));
    alice_->shell.PropagateLogger(nullptr);
    // The emulator is shared, so a fault left switched on would break the next test. Null clears
    // the fault of each of the three steps.
    emu_->SetFaults(R"({"share_fail_push": null, "share_fail_chunk": null, "share_fail_finalizePush": null})");
  }

  std::string Upload(const std::vector<std::string> &urls, Outcome &out, const std::string &name = "holiday",
                     int64_t hours = 5) {
    // The call only starts the upload. Waiting here keeps out and its callbacks alive until the
    // final answer is in.
    shares_->Upload(uid_, urls, name, hours, out.Done(), out.Progress());
    return out.Wait();
  }
  /* The share list of the box as the provider answers it. */
  std::string List() {
    // The service takes its arguments as JSON texts, hence the quotes round the uid.
    vx::utils::UiResult r = shares_->GetList({"\"" + uid_ + "\""});
    EXPECT_TRUE(r.IsOk()) << r.ToJson();
    const auto *data = r.Get("data");
    return data != nullptr ? std::get<std::string>(*data) : "";
  }

  // These are static because the suite's setup runs before any fixture object exists.
  static inline std::unique_ptr<vxpeers::ProviderEmulator> emu_;
  static inline TempDir *tmp_ = nullptr;
  static inline nativestest::User *alice_ = nullptr;
  static inline std::string uid_;
  static inline vx::koravel::BoxInfo box_;
  shelltest::LogLines lines_;
  TempDir work_;
  std::unique_ptr<shell::Shares> shares_;
};

TEST_F(SharesOnEmulator, PushedFilesAreServedFromTheLinkUntilRemoved) {
  const std::string dir = *tmp_ / "push";
  // A map runs through its keys in sorted order: empty, one/same.txt, sub/y.bin, two/same.txt, the
  // name with a space, x.txt. The URLs and the expected progress are both built by walking it, so
  // their positions agree.
  const std::map<std::string, std::string> files = {
      {"x.txt", "small file\n"},
      {"sub/y.bin", Bytes(2 * kMiB2 + 5, 7)},  // three chunks
      {"one/same.txt", "in folder one"},
      {"two/same.txt", "in folder two"},  // sibling folders, same base name
      {"with space/\xC3\xA4 100%.txt", "percent-encoded in its URL"},
      {"empty", ""},
  };
  std::vector<std::string> urls;
  for (const auto &[name, bytes] : files) {
    WriteText(dir + "/" + name, bytes);
    urls.push_back(FileUrl(dir + "/" + name));
  }
  // Makes sure that at least one URL really needs decoding, or the test would pass without trying
  // it.
  ASSERT_TRUE(std::any_of(urls.begin(), urls.end(), [](const std::string &u) { return u.find("%20") != std::string::npos; }));

  Outcome out;
  const std::string done = Upload(urls, out);
  // The final answer of a successful upload carries status ERROR with ec 0, and the link sits in
  // desc. Success must therefore be read from ec and not from status.
  ASSERT_EQ(TextOf(done, "status"), "ERROR") << done;
  ASSERT_EQ(IntOf(done, "ec"), 0) << done;
  const std::string link = TextOf(done, "desc");

  // The link: provider URL, pb/, two characters of the id, the id.
  const std::string base = emu_->url() + "/pb/";
  ASSERT_EQ(link.rfind(base, 0), 0u) << link;
  // The 3 skips the two characters and their slash, the 4 takes off the same three and the closing
  // slash. For an id ab12 the tail is ab/ab12/, 8 characters, which leaves 4.
  const std::string shareId = link.substr(base.size() + 3, link.size() - base.size() - 4);
  EXPECT_EQ(link, base + shareId.substr(0, 2) + "/" + shareId + "/");

  // Progress: init, every chunk of every file by its position, finalize, done.
  std::vector<std::string> expected = {R"({"status":"OK","pos":0,"max":8,"text":"Share Init"})"};
  int pos = 1;
  for (const auto &[name, bytes] : files) {
    // The division rounds up: 2 * 2 MiB + 5 bytes give 3 chunks. The lower bound of 1 is for the
    // empty file.
    const int64_t chunks = std::max<int64_t>(1, (static_cast<int64_t>(bytes.size()) + kMiB2 - 1) / kMiB2);
    for (int64_t k = 1; k <= chunks; ++k) {
      // All chunks of a file share its position, so y.bin, the third file, reports position 3
      // three times, from (1/3) to (3/3). Only the base name is shown, not the folder.
      expected.push_back(R"({"status":"OK","pos":)" + std::to_string(pos) + R"(,"max":8,"file":")" +
                         vx::utils::JSONEscape(fs::path(name).filename().string()) + "(" + std::to_string(k) + "/" +
                         std::to_string(chunks) + ")\"}");
    }
    ++pos;
  }
  expected.push_back(R"({"status":"OK","pos":7,"max":8,"text":"Share Finalize"})");
  expected.push_back(R"({"status":"OK","pos":8,"max":8,"text":"Share Done"})");
  {
    std::lock_guard lock(out.mu);
    EXPECT_EQ(out.progress, expected);
  }

  // Served back byte for byte under the names below the common parent.
  for (const auto &[name, bytes] : files) {
    // The folders below the common parent are part of the address, which keeps the two files named
    // same.txt apart.
    vxpeers::Reply r = vxpeers::Fetch(link + Escaped(name));
    EXPECT_EQ(r.status, 200) << name;
    // Compared as a plain truth value, so a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(r.body == bytes) << name;
  }
  EXPECT_EQ(vxpeers::Fetch(link).status, 200);

  // Listed (short: without file lists), then removed.
  const std::string list = List();
  EXPECT_NE(list.find("\"shareId\": \"" + shareId + "\""), std::string::npos) << list;
  EXPECT_NE(list.find("\"fileCnt\": 6"), std::string::npos) << list;
  EXPECT_EQ(list.find("\"files\""), std::string::npos) << list;
  vx::utils::UiResult removed = shares_->Delete({"\"" + uid_ + "\"", "\"" + shareId + "\""});
  EXPECT_TRUE(removed.IsOk()) << removed.ToJson();
  // Removing a share must take the public link down as well as the list entry.
  EXPECT_EQ(vxpeers::Fetch(link).status, 404);
  EXPECT_EQ(List().find(shareId), std::string::npos);

  // The access code never reaches the log; the request documents do.
  EXPECT_TRUE(lines_.Has("Sharing request: {\"op\":\"push\"")) << lines_.All();
  // The line above proves that the requests were logged at all; without it, the missing access
  // code would prove nothing.
  EXPECT_FALSE(lines_.Has(box_.AccessCode));
}

TEST_F(SharesOnEmulator, UnreadableFilesAreLeftOutWithTheirNotes) {
  const std::string dir = *tmp_ / "partly";
  WriteText(dir + "/ok.txt", "readable");
  const std::string gone = dir + "/gone.txt";
  fs::create_directories(dir + "/folder");

  Outcome some;
  // One missing file does not fail the upload: ec stays 0 and the readable file is published.
  const std::string done = Upload({FileUrl(gone), FileUrl(dir + "/ok.txt")}, some);
  EXPECT_EQ(IntOf(done, "ec"), 0) << done;
  const std::string link = TextOf(done, "desc");
  EXPECT_EQ(vxpeers::Fetch(link + "ok.txt").body, "readable");

  Outcome none;
  // With no file left, the upload fails and its text has one line for each entry, in the order
  // given. Local files appear as decoded paths, and the URL that is no file URL appears as it was
  // passed.
  const std::string failed = Upload({FileUrl(gone), FileUrl(dir + "/folder"), "http://host/x"}, none);
  EXPECT_EQ(IntOf(failed, "ec"), VXEC_FILE_NOT_FOUND) << failed;
  EXPECT_EQ(TextOf(failed, "desc"), "Unable to access [" + gone + "]. It is not shared!\nUnable to access [" + dir +
                                        "/folder]. It is not shared!\nUnable to access [http://host/x]. It is not shared!\n");
  EXPECT_EQ(emu_->Counter("share_push"), 1);  // only the first upload pushed
}

/* A chunk file that vanishes before it is posted fails the share; nothing
 * incomplete is published. */
TEST_F(SharesOnEmulator, AVanishedChunkFailsTheShare) {
  // Shares of other tests may still be on the shared box, so the list is compared with its earlier
  // state and not with an empty one.
  const std::string before = List();
  const std::string dir = *tmp_ / "vanish";
  // Ten bytes over one chunk make exactly two, and the hook below removes the second.
  WriteText(dir + "/a.bin", Bytes(kMiB2 + 10, 3));

  Outcome out;
  out.onProgress = [&](const std::string &json) {
    // The progress of a chunk is reported before it is posted, and the upload waits for the hook.
    // Removing the file at "a.bin(2/2)" therefore hits it after the split and before it is sent.
    if (TextOf(json, "file") != "a.bin(2/2)") return;
    for (const auto &entry : fs::directory_iterator(work_.path())) fs::remove(entry.path() / "fileIdNo0_2");
  };
  const std::string done = Upload({FileUrl(dir + "/a.bin")}, out);

  EXPECT_EQ(IntOf(done, "ec"), VXEC_FILE_NOT_FOUND) << done;
  EXPECT_NE(TextOf(done, "desc").find("fileIdNo0_2] does not exist"), std::string::npos) << done;
  // The first chunk may already be with the provider; leaving out the finalize request is what
  // keeps the share unpublished.
  EXPECT_EQ(emu_->Counter("share_finalizePush"), 0);
  EXPECT_EQ(List(), before);  // nothing was published
}

TEST_F(SharesOnEmulator, RefusalsReachThePageWithTheirCodes) {
  const std::string before = List();
  const std::string dir = *tmp_ / "refused";
  WriteText(dir + "/r.txt", "refused");
  struct Case {
    const char *faults;
    int64_t code;
    const char *desc;  // a part of the text
  };
  // One row for each step that the provider can refuse: the push, a chunk and the finalizing. The
  // code and the text have to reach the page, whichever step it was.
  const Case cases[] = {
      {R"({"share_fail_push": {"code": 206, "desc": "no sharing here"}})", VXEC_FEATURE_NOT_SUPPORTED, "no sharing here"},
      {R"({"share_fail_chunk": {"code": 48, "desc": "box gone"}})", 48, "box gone"},
      {R"({"share_fail_finalizePush": {"code": 49, "desc": "quota"}})", 49, "quota"},
  };
  for (const Case &c : cases) {
    emu_->SetFaults(c.faults);
    Outcome out;
    const std::string done = Upload({FileUrl(dir + "/r.txt")}, out);
    EXPECT_EQ(IntOf(done, "ec"), c.code) << c.faults << " " << done;
    EXPECT_NE(TextOf(done, "desc").find(c.desc), std::string::npos) << done;
  }
  EXPECT_EQ(List(), before);  // nothing was published

  // A lifetime the provider refuses is a refused push too.
  Outcome tooLong;
  // Here the refusal comes from the provider's own check of the hours, 2161 instead of the usual
  // 5, and not from a fault set for that row. It has the code of the refused push above.
  EXPECT_EQ(IntOf(Upload({FileUrl(dir + "/r.txt")}, tooLong, "long", 2161), "ec"), VXEC_FEATURE_NOT_SUPPORTED);
}

TEST_F(SharesOnEmulator, ListAndDeleteAnswerTheirErrors) {
  struct Case {
    std::vector<std::string> args;
    bool list;
    int64_t code;
    std::string desc;
  };
  // An argument that is missing or is no JSON text, such as 5, counts as not set. An empty or
  // unknown uid fails at the box lookup, while an unknown share id gets past it and fails at the
  // provider.
  const Case cases[] = {
      {{}, true, VXEC_PARAMETER_NOT_SET, "shareGetList params not set"},
      {{"5"}, true, VXEC_PARAMETER_NOT_SET, "shareGetList params not set"},
      {{"\"\""}, true, VXEC_GENERAL, "Failed to get box data"},  // never "every box"
      {{"\"no-such-box\""}, true, VXEC_GENERAL, "Failed to get box data"},
      {{"\"" + uid_ + "\""}, false, VXEC_PARAMETER_NOT_SET, "shareDelete params not set"},
      {{"\"no-such-box\"", "\"ab12\""}, false, VXEC_GENERAL, "Failed to get box data"},
      {{"\"" + uid_ + "\"", "\"ab12\""}, false, VXEC_FILE_NOT_FOUND, "Failed to remove share from provider"},
  };
  for (const Case &c : cases) {
    vx::utils::UiResult r = c.list ? shares_->GetList(c.args) : shares_->Delete(c.args);
    const std::string json = r.ToJson();
    EXPECT_EQ(IntOf(json, "ec"), c.code) << json;
    EXPECT_EQ(TextOf(json, "desc"), c.desc) << json;
  }
}

// Stop comes before the upload. The file does not exist either, yet the answer is the abort code,
// so the stop is noticed before any file is looked at.
TEST_F(SharesOnEmulator, AfterStopUploadsAnswerAtOnce) {
  shares_->Stop();
  Outcome out;
  shares_->Upload(uid_, {FileUrl(*tmp_ / "none")}, "late", 1, out.Done(), out.Progress());
  std::lock_guard lock(out.mu);
  // There is no waiting here on purpose: done must have been called before Upload returned.
  ASSERT_TRUE(out.done.has_value());
  EXPECT_EQ(IntOf(*out.done, "ec"), VXEC_USER_ABORT);
  EXPECT_TRUE(out.progress.empty());
}

/* The natives reach the service from the start of the background tasks to
 * their stop; the hooks set before keep running. */
TEST_F(SharesOnEmulator, InstalledNativesFollowTheTasks) {
  shell::StartupHooks hooks;
  int started = 0, stopped = 0;
  // Both hooks are set before InstallShares, which has to wrap them and not replace them; the
  // counters prove it at the end.
  hooks.startTasks = [&](shell::Shell &) { ++started; };
  hooks.stopTasks = [&](shell::Shell &) { ++stopped; };
  shell::InstallShares(hooks);

  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> calls;
  // Stands in for the page: it records the callback id and the argument text. The lock is needed
  // because uploads can call it while the test thread is polling.
  shell::Natives natives(alice_->shell, hooks.natives, [&](int64_t id, std::string args, bool) {
    std::lock_guard lock(mu);
    calls.emplace_back(id, args);
  });
  const std::string uidArg = "[\"" + uid_ + "\"]";
  // The native is already there before the tasks start, but it has no service behind it and
  // answers with a general error.
  EXPECT_EQ(IntOf(natives.Call("shareGetList", uidArg).value_or(""), "ec"), VXEC_GENERAL);

  hooks.startTasks(alice_->shell);
  EXPECT_EQ(TextOf(natives.Call("shareGetList", uidArg).value_or(""), "status"), "OK");
  WriteText(*tmp_ / "native/n.txt", "through the natives");
  // The arguments in order are the uid, the list of URLs, the name, the hours, then callback 11
  // for the final answer and 12 for progress.
  const std::string args = "[\"" + uid_ + "\",[\"" + FileUrl(*tmp_ / "native/n.txt") +
                           "\"],\"native\",1,{\"$callback\":11},{\"$callback\":12}]";
  // This OK says only that the upload was taken on. Its result arrives later through callback 11.
  EXPECT_EQ(natives.Call("shareUpload", args).value_or(""), R"({"status":"OK"})");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    // The last recorded call has to be the final answer, so no progress may follow it.
    return !calls.empty() && calls.back().first == 11;
  }));
  hooks.stopTasks(alice_->shell);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(stopped, 1);
  {
    std::lock_guard lock(mu);
    // The page gets a JSON array with the result as its first element. Again ec 0 marks success,
    // with the link in desc.
    EXPECT_EQ(calls.back().second.rfind(R"([{"status":"ERROR","ec":0,"desc":")" + emu_->url() + "/pb/", 0), 0u)
        << calls.back().second;
    EXPECT_EQ(calls.front().first, 12);
  }
  // After the stop the native answers just as it did before the start, and does not reach for a
  // service that is gone.
  EXPECT_EQ(IntOf(natives.Call("shareGetList", uidArg).value_or(""), "ec"), VXEC_GENERAL);
}

}  // namespace
