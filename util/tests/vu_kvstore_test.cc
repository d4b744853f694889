/*
 * Checks the file-backed key-value store, the store that keeps nothing and the bare store record
 * by calling them for real. The file store tests each get a new temporary folder and look at
 * results from two sides: through the store's function pointers and directly at the files on disk.
 * Their helpers turn a failing get into a short text with its code and a listing into a sorted
 * vector, so one comparison covers a whole result. Values handed out by get are freed by the test,
 * and so are the lists.
 */
#include "vu_kvstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vu_list.h"

namespace fs = std::filesystem;

namespace {

/* The texts of a list of strings, sorted, freeing the list. */
std::vector<std::string> texts(vuList list) {
  std::vector<std::string> out;
  vuListElmt e = vuListHead(list, nullptr);
  while (true) {
    // The end of the walk shows in e, not in the returned data, so e is tested before text is
    // used; building a string from the end's null would be undefined.
    auto *text = static_cast<const char *>(vuListNextData(&e, nullptr));
    if (e == nullptr) break;
    out.emplace_back(text);
  }
  vuListFree(list);
  std::sort(out.begin(), out.end());
  return out;
}

// The store creates its folder itself during SetUp, and a failure there skips the test body while
// TearDown still runs.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vu_kvstore_test.XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    // Neither store nor sub exists yet, so creation has to make the missing parent too.
    folder_ = root_ + "/store/sub";
    int32_t code = -1;
    store_ = vuNewFileStore(folder_.c_str(), &code);
    ASSERT_NE(store_, nullptr);
    ASSERT_EQ(code, VXEC_OK);
    ASSERT_TRUE(fs::is_directory(folder_));
  }
  void TearDown() override {
    vuFreeStore(store_);
    fs::remove_all(root_);
  }

  std::string file(const std::string &rel) const { return folder_ + "/" + rel; }
  std::string read(const std::string &rel) const {
    // Binary mode leaves the bytes untouched. A file that cannot be opened reads as an empty
    // string.
    std::ifstream in(file(rel), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  /* The value of a key through the store's get, or "<code N>". */
  std::string get(const char *key) const {
    char *val = nullptr;
    // Starts away from zero so that a get which forgets to set the length cannot pass for one that
    // found an empty value.
    vusize len = 99;
    const int32_t rc = store_->get(store_, key, &val, &len);
    if (rc != VXEC_OK) return "<code " + std::to_string(rc) + ">";
    // Pointer and length together keep zero bytes inside the value; the buffer is the caller's to
    // free.
    std::string out(val, len);
    free(val);
    return out;
  }
  std::vector<std::string> list(const char *key, int32_t *code = nullptr) const {
    vuList keys = nullptr;
    const int32_t rc = store_->list(store_, key, &keys);
    if (code != nullptr) *code = rc;
    // When listing leaves keys null, the walk has no head to start from and the result is empty.
    return texts(keys);
  }

  std::string root_;
  std::string folder_;
  KvStore *store_ = nullptr;
};

TEST_F(FileStoreTest, KeysMapToPathsAndBack) {
  // Words between spaces become folder levels, and runs of spaces or leading ones vanish. Other
  // bytes turn into an underscore and two hex digits, and so does the underscore itself, which
  // keeps the way back unambiguous. Dots are escaped at either end of a word, dashes at its start.
  // For "a. b" the words are "a." and "b"; the dot is 0x2e, giving a_2e/b. Because ".." becomes
  // _2e_2e, no key can climb out of the folder.
  const struct {
    const char *key;
    const char *path;    // below the store's folder
    const char *listed;  // the key as listing gives it back
  } cases[] = {
      {"providerUrl", "providerUrl", "providerUrl"},
      {"configuration.json", "configuration.json", "configuration.json"},
      {"user profile.name", "user/profile.name", "user profile.name"},
      {"a  b", "a/b", "a b"},
      {" lead", "lead", "lead"},
      {".x", "_2ex", ".x"},
      {"x.", "x_2e", "x."},
      {"a .b", "a/_2eb", "a .b"},
      {"a. b", "a_2e/b", "a. b"},
      {"..", "_2e_2e", ".."},
      {"a .. b", "a/_2e_2e/b", "a .. b"},
      {"in-word", "in-word", "in-word"},
      {"-lead", "_2dlead", "-lead"},
      {"a_b", "a_5fb", "a_b"},
      {"a/b", "a_2fb", "a/b"},
      {"a*", "a_2a", "a*"},
      {"* a", "_2a/a", "* a"},
      {"caf\xc3\xa9", "caf_c3_a9", "caf\xc3\xa9"},
  };
  for (const auto &c : cases) {
    const std::string value = std::string("value of ") + c.key;
    // The length of all ones makes the store take the value up to its terminating zero, as the
    // comparisons below confirm.
    ASSERT_EQ(store_->set(store_, c.key, value.c_str(), static_cast<vusize>(-1)), VXEC_OK) << c.key;
    EXPECT_TRUE(fs::is_regular_file(file(c.path))) << c.key << " -> " << c.path;
    EXPECT_EQ(read(c.path), value) << c.key;
    EXPECT_EQ(get(c.key), value) << c.key;
  }
  std::vector<std::string> expected;
  for (const auto &c : cases) expected.emplace_back(c.listed);
  std::sort(expected.begin(), expected.end());
  // Matters once two rows come back as the same key, as "a b" and "a  b" would; the present rows
  // are all distinct.
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  int32_t code = -1;
  EXPECT_EQ(list("*", &code), expected);
  EXPECT_EQ(code, VXEC_OK);
  /* Nothing was written outside the store's folder. */
  for (const auto &e : fs::recursive_directory_iterator(root_)) {
    // The parent made during creation lies above folder_ and is the one entry allowed to lack its
    // prefix.
    if (e.path() == root_ + "/store") continue;
    EXPECT_EQ(e.path().string().rfind(folder_, 0), 0u) << e.path();
  }
}

TEST_F(FileStoreTest, SetGetDeleteAndBinaryValues) {
  EXPECT_EQ(get("never"), "<code 60>");
  // An explicit length of 3 carries the zero byte through; the expected string needs its length
  // for the same reason.
  ASSERT_EQ(store_->set(store_, "bin", "a\0b", 3), VXEC_OK);
  EXPECT_EQ(get("bin"), std::string("a\0b", 3));
  ASSERT_EQ(store_->set(store_, "bin", "shorter", static_cast<vusize>(-1)), VXEC_OK);
  EXPECT_EQ(get("bin"), "shorter");
  // A null value removes the key and its file, whereas the non-null empty value further down is
  // stored and read back as empty.
  ASSERT_EQ(store_->set(store_, "bin", nullptr, 0), VXEC_OK);
  EXPECT_FALSE(fs::exists(file("bin")));
  EXPECT_EQ(store_->set(store_, "bin", nullptr, 0), VXEC_OK);  // already gone
  ASSERT_EQ(store_->set(store_, "empty", "", 0), VXEC_OK);
  EXPECT_EQ(get("empty"), "");
}

TEST_F(FileStoreTest, ListingAndWildcardRemoval) {
  for (const char *key : {"a b", "a c", "a d e", "other"}) {
    ASSERT_EQ(store_->set(store_, key, "v", static_cast<vusize>(-1)), VXEC_OK);
  }
  int32_t code = -1;
  // Listing works on whole leading words and gives what lies below them, with or without the
  // wildcard. "a b" is itself a key with nothing below, so its listing is empty and still VXEC_OK,
  // just as for an unknown key.
  EXPECT_EQ(list("a", &code), (std::vector<std::string>{"a b", "a c", "a d e"}));
  EXPECT_EQ(list("a *", &code), (std::vector<std::string>{"a b", "a c", "a d e"}));
  EXPECT_EQ(list("a b", &code), std::vector<std::string>{});
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_EQ(list("never", &code), std::vector<std::string>{});
  EXPECT_EQ(code, VXEC_OK);

  EXPECT_EQ(store_->set(store_, "a *", "v", 1), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(vuLastError(), "Trailing wildcard * is only valid with NULL values");
  EXPECT_TRUE(fs::exists(file("a/b")));
  // Removes the whole subtree, so the nested a/d/e goes too and the folder a disappears with it.
  EXPECT_EQ(store_->set(store_, "a *", nullptr, 0), VXEC_OK);
  EXPECT_FALSE(fs::exists(file("a")));
  EXPECT_EQ(get("other"), "v");
  EXPECT_EQ(list("*", &code), std::vector<std::string>{"other"});
}

TEST_F(FileStoreTest, ValuesArePrivateFilesAndTemporariesAreNoKeys) {
  // Under this mask a file created the usual way would be readable by group and others, so the
  // owner-only mode must come from the store. The old mask is restored before the first assertion,
  // as it applies to the whole process and a failed ASSERT leaves the test at once.
  const mode_t old = umask(022);
  const int32_t code = store_->set(store_, "user identity.wdq", "secret", static_cast<vusize>(-1));
  umask(old);
  ASSERT_EQ(code, VXEC_OK);
  EXPECT_EQ(fs::status(file("user/identity.wdq")).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  /* A writer killed while replacing a value leaves its temporary beside it. */
  std::ofstream(file("user/.identity.wdq.vxtmp-0123456789ab")) << "partial";
  // The temporary's name starts with a dot, which no key can produce because a leading dot is
  // stored as _2e.
  EXPECT_EQ(list("user"), std::vector<std::string>{"user identity.wdq"});
  EXPECT_EQ(list("*"), std::vector<std::string>{"user identity.wdq"});
}

TEST_F(FileStoreTest, ArgumentChecksInOrder) {
  char *val = nullptr;
  vusize len = 0;
  vuList keys = nullptr;
  EXPECT_EQ(vuFileStoreSet(store_, nullptr, "v", 1), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuFileStoreSet(store_, "", "v", 1), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuFileStoreGet(store_, "k", nullptr, &len), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuFileStoreGet(store_, "k", &val, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuFileStoreList(store_, "k", nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuFileStoreSet(nullptr, "", "v", 1), VXEC_INVALID_PARAMETER);  // the key is checked first
  EXPECT_EQ(vuFileStoreSet(nullptr, "k", "v", 1), VXEC_PARAMETER_NOT_SET);
  // The address 3 must be refused by its value alone; reading from it would crash.
  EXPECT_EQ(vuFileStoreGet(reinterpret_cast<KvStore *>(3), "k", &val, &len), VXEC_INVALID_PARAMETER);

  KvStore *bare = vuNewStore();
  EXPECT_EQ(vuFileStoreList(bare, "k", &keys), VXEC_PARAMETER_NOT_SET);  // no context
  bare->ctx = vuListNew(nullptr);
  EXPECT_EQ(vuFileStoreList(bare, "k", &keys), VXEC_INVALID_PARAMETER);  // a foreign context
  // The list is released by its own function and the pointer cleared, so vuFreeStore meets no
  // dangling context.
  vuListFree(static_cast<vuList>(bare->ctx));
  bare->ctx = nullptr;
  vuFreeStore(bare);
}

TEST(FileStore, CreationRefusals) {
  int32_t code = -1;
  EXPECT_EQ(vuNewFileStore(nullptr, &code), nullptr);
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);

  char templ[] = "/tmp/vu_kvstore_test.XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string blocker = std::string(templ) + "/file";
  std::ofstream(blocker) << "x";
  // The temporary stream above has closed by now, so a plain file stands where the folder should
  // go.
  EXPECT_EQ(vuNewFileStore(blocker.c_str(), &code), nullptr);
  EXPECT_EQ(code, VXEC_FILE_EXISTS);
  fs::remove_all(templ);
}

TEST(NullStore, KeepsNothing) {
  KvStore *store = vuNewNullStore();
  ASSERT_EQ(vuValidStore(store), VXEC_OK);
  // The outputs start non-null and nonzero to show that the calls reset them.
  char *val = reinterpret_cast<char *>(1);
  vusize len = 7;
  vuList keys = reinterpret_cast<vuList>(1);
  EXPECT_EQ(store->set(store, "x", "v", 1), VXEC_OK);
  EXPECT_EQ(store->get(store, "x", &val, &len), VXEC_OK);
  EXPECT_EQ(val, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(store->list(store, "x", &keys), VXEC_OK);
  EXPECT_EQ(keys, nullptr);

  EXPECT_EQ(store->set(store, "", "v", 1), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(store->get(store, "", &val, &len), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(store->list(store, "", &keys), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(store->set(store, nullptr, "v", 1), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(store->get(store, "x", nullptr, &len), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(store->list(store, "x", nullptr), VXEC_PARAMETER_NOT_SET);
  vuFreeStore(store);
}

int freedContexts = 0;
void countingFree(void *ctx) {
  ++freedContexts;
  free(ctx);
}

TEST(StoreRecord, ValidationAndRelease) {
  KvStore *store = vuNewStore();
  EXPECT_EQ(store->set, nullptr);
  EXPECT_EQ(store->ctx, nullptr);
  store->ctxFree = countingFree;
  store->ctx = malloc(16);
  // A record with no operations set still counts as a valid store.
  EXPECT_EQ(vuValidStore(store), VXEC_OK);
  vuFreeStore(store);
  EXPECT_EQ(freedContexts, 1);

  vuList list = vuListNew(nullptr);
  EXPECT_EQ(vuValidStore(list), VXEC_INVALID_PARAMETER);
  vuFreeStore(list);  // not a store: left alone
  EXPECT_EQ(vuListSize(list, nullptr), 0u);
  vuListFree(list);
  EXPECT_EQ(vuValidStore(nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuValidStore(reinterpret_cast<void *>(0xFFFE)), VXEC_INVALID_PARAMETER);
  vuFreeStore(nullptr);
}

}  // namespace
