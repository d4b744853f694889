/*
 * Exercises the file, folder and path functions against a real file system, checking return codes,
 * error texts and what is left on disk. The fixture gives its tests a folder of their own below
 * /tmp and plain stream helpers, so that results are read back by other means than the functions
 * under test, and the listing of that folder shows whether a temporary stayed behind. Failures are
 * provoked with process limits: a small file-size limit breaks a write, and a descriptor limit
 * breaks the opening of a folder for its sync. Those limits, like the umask, belong to the whole
 * process, so they are put back as soon as the call under test is done. Planted temporaries with
 * set ages and held locks show which leftovers of earlier writers are removed and which are kept.
 */
#include "vu_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vu_memory.h"

namespace fs = std::filesystem;

namespace {


// The checks count on a null text coming out as std::nullopt, so that a missing result and an
// empty one differ: vuDirName("a") gives the first, vuDirName("/a") the second.
const auto take = vu::takeText;

// Paths in the tests are relative to root_, which exists from SetUp to TearDown. TearDown removes
// the whole tree, so a test may leave files behind, also after a failed assertion.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vu_file_test.XXXXXX";
    // mkdtemp overwrites the six X in place, which is why templ is a writable array. A failure
    // here is fatal and keeps the test body from running; with root_ still empty, path("f") would
    // name "/f".
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path(const std::string &rel) const { return root_ + "/" + rel; }
  // The stream is a temporary object: it is flushed and closed at the end of the statement, so the
  // text is on disk before the next line looks at it. An existing file is truncated but keeps its
  // mode.
  void write(const std::string &rel, const std::string &text) const { std::ofstream(path(rel)) << text; }
  std::string read(const std::string &rel) const {
    // A file that cannot be opened reads as an empty string. A check for empty contents therefore
    // needs names() beside it to show that the file exists.
    std::ifstream in(path(rel));
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Hidden entries are listed too, which is how a forgotten temporary with its leading dot would
  // show up. The listing order of a folder is not fixed, so the names are sorted and expected
  // lists must be in byte order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(root_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  /* Runs `act` with room for one more descriptor only (the lowest free
   * number is the last the limit allows), then restores the limit. */
  template <typename Act>
  static void withOneDescriptorLeft(Act act) {
    // dup returns the lowest free number, and closing it makes that number free again for the one
    // descriptor that `act` may open.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit old {};
    getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit limited = old;
    // The limit is one above the highest number allowed. With 5 as the lowest free number it
    // becomes 6: one open gets 5, and the next fails with EMFILE. Descriptors already open stay
    // usable.
    limited.rlim_cur = static_cast<rlim_t>(lowest) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
    // An ASSERT inside the lambda only leaves the lambda, so the limit is still restored below. An
    // exception would skip that and leave the whole process short of descriptors.
    act();
    setrlimit(RLIMIT_NOFILE, &old);
  }

  std::string root_;
};

TEST_F(FileTest, SetContentsReplacesAtomicallyAndReadsBack) {
  // The largest vusize stands for "measure the text": five bytes are written here. Any embedded
  // NUL would end such a text, hence the explicit length in the next write.
  EXPECT_EQ(vuFileSetContents(path("a.txt").c_str(), "hello", static_cast<vusize>(-1)), VXEC_OK);
  EXPECT_EQ(read("a.txt"), "hello");
  EXPECT_EQ(vuFileSetContents(path("a.txt").c_str(), "bin\0ary", 7), VXEC_OK);
  EXPECT_EQ(read("a.txt"), std::string("bin\0ary", 7));
  // A null text makes an empty file whatever length comes with it; the 99 must not lead to a read
  // through the null pointer.
  EXPECT_EQ(vuFileSetContents(path("empty").c_str(), nullptr, 99), VXEC_OK);
  EXPECT_EQ(read("empty"), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "empty"}));

  char *contents = nullptr;
  vusize length = 0;
  EXPECT_EQ(vuFileGetContents(path("a.txt").c_str(), &contents, &length), VXEC_OK);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(std::string(contents, length), std::string("bin\0ary", 7));
  // One byte past the reported length is a NUL, so a caller may use the contents as a C string.
  // The buffer is the caller's to free.
  EXPECT_EQ(contents[7], '\0');
  free(contents);

  // `contents` still holds the pointer freed above. The null check after this call shows that a
  // failing read overwrites it, so that a caller's cleanup does not free it twice.
  EXPECT_EQ(vuFileGetContents(path("missing").c_str(), &contents, &length), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(contents, nullptr);
  EXPECT_EQ(vuFileGetContents(root_.c_str(), &contents, &length), VXEC_INVALID_PARAMETER);
  EXPECT_NE(std::string(vuLastError()).find("is not a regular file to read"), std::string::npos);
  EXPECT_EQ(vuFileSetContents(nullptr, "x", 1), VXEC_PARAMETER_NOT_SET);
}

TEST_F(FileTest, ReplacedFileKeepsItsPermissions) {
  write("secrets.ini", "old");
  // The contents arrive in a new file that is renamed over the old one, so without extra work the
  // target would end up with the new file's mode instead of these 0600 bits.
  fs::permissions(path("secrets.ini"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(vuFileSetContents(path("secrets.ini").c_str(), "new", 3), VXEC_OK);
  EXPECT_EQ(fs::status(path("secrets.ini")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read("secrets.ini"), "new");
}

TEST_F(FileTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  write("settings.ini", "old");
  /* A file-size limit makes the write fail as a full disk would. */
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit limited = old;
  // Four bytes are fewer than the 20 of the text below. With SIGXFSZ ignored, the write past the
  // limit returns an error instead of ending the process.
  limited.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const int32_t rc = vuFileSetContents(path("settings.ini").c_str(), "much longer contents", static_cast<vusize>(-1));
  // The limit goes back before the checks, because it would also apply to test output that is
  // redirected to a file.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(rc, VXEC_CANT_WRITE);
  EXPECT_NE(std::string(vuLastError()).find("Failed to write file"), std::string::npos);
  /* The temporary's name says what it is. */
  const std::string error = vuLastError();
  const std::string stem = "'" + root_ + "/.settings.ini.vxtmp-";
  ASSERT_NE(error.find(stem), std::string::npos) << error;
  // Thirteen characters are taken: twelve hex digits and the quote that closes the name. The first
  // character that is not a hex digit must thus be at index 12; a shorter or longer number would
  // move it.
  const std::string digits = error.substr(error.find(stem) + stem.size(), 13);
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), 12u) << error;
  EXPECT_EQ(digits.back(), '\'') << error;
  EXPECT_EQ(read("settings.ini"), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.ini"});

  /* A failed rename (a folder stands at the target) is the same. */
  fs::create_directory(path("dir"));
  EXPECT_EQ(vuFileSetContents(path("dir").c_str(), "x", 1), VXEC_CANT_WRITE);
  EXPECT_EQ(vuFileCopy(path("settings.ini").c_str(), path("dir").c_str()), VXEC_CANT_WRITE);
  EXPECT_EQ(names(), (std::vector<std::string>{"dir", "settings.ini"}));
}

/* Sets the process's umask for a scope. */
class Umask {
 public:
  // umask sets the new mask and returns the former one, so a single call both installs and saves
  // it. The mask is shared by all threads of the process.
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

// The mask 07777 keeps the set-id and sticky bits as well as the permissions. A file that cannot
// be examined gives 0, which none of the expected modes equals.
mode_t modeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(FileTest, NewFilesGetTheModeAskedForAndCopiesTheSourceBits) {
  // A fixed mask makes the expected modes independent of the user's settings: under 022, 0666
  // becomes 0644, while 0600 has no group or other bits to lose.
  Umask mask(022);
  EXPECT_EQ(vuFileSetContentsMode(path("secret").c_str(), "pw", 2, VU_FILE_PRIVATE), VXEC_OK);
  EXPECT_EQ(modeOf(path("secret")), 0600u);
  EXPECT_EQ(vuFileSetContents(path("plain").c_str(), "x", 1), VXEC_OK);
  EXPECT_EQ(modeOf(path("plain")), 0644u);
  /* A replaced file keeps its bits, whatever the mode asked for. */
  fs::permissions(path("plain"), fs::perms(0640));
  EXPECT_EQ(vuFileSetContentsMode(path("plain").c_str(), "y", 1, VU_FILE_PRIVATE), VXEC_OK);
  EXPECT_EQ(modeOf(path("plain")), 0640u);

  // The target starts at 0666, which is none of these modes, so a copy that kept the target's bits
  // would be noticed. 0444 also shows that a source without write permission can be copied.
  const mode_t sources[] = {0755, 0600, 0444, 0640};
  for (const mode_t bits : sources) {
    write("src", "data");
    ASSERT_EQ(chmod(path("src").c_str(), bits), 0);
    write("dst", "old");
    ASSERT_EQ(chmod(path("dst").c_str(), 0666), 0);
    EXPECT_EQ(vuFileCopy(path("src").c_str(), path("dst").c_str()), VXEC_OK);
    EXPECT_EQ(modeOf(path("dst")), bits) << std::oct << bits;
    EXPECT_EQ(read("dst"), "data");
    // Both files go before the next round: after the 0444 case, write() could not reopen them as
    // an ordinary user, since it opens an existing file instead of making a new one.
    fs::remove(path("src"));
    fs::remove(path("dst"));
  }
}

/* Creates a temporary as a writer would, its mtime `age` seconds back. */
void plantTemporary(const std::string &file, int age) {
  std::ofstream(file) << "partial";
  // The age is set through the file's timestamps, so a test does not have to wait. The time must
  // be set after the text is written, as writing would move it to now again.
  const time_t then = time(nullptr) - age;
  const struct timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_F(FileTest, StaleTemporariesOfTheTargetAreRemovedBeforeItIsWritten) {
  // Two names with different digits show that cleaning goes by pattern and takes all matches, not
  // just one leftover.
  const std::string stale1 = ".settings.ini.vxtmp-0123456789ab";
  const std::string stale2 = ".settings.ini.vxtmp-ffffffffffff";
  const std::string young = ".settings.ini.vxtmp-aaaaaaaaaaaa";
  const std::string live = ".settings.ini.vxtmp-bbbbbbbbbbbb";
  const std::string otherTarget = ".other.ini.vxtmp-0123456789ab";
  // Each lookalike breaks one rule of the name: "xyz" is not twelve hex digits, the second has
  // thirteen, and the third lacks the leading dot. They are an hour old, so only their names can
  // save them.
  const std::vector<std::string> lookalikes = {".settings.ini.vxtmp-xyz", ".settings.ini.vxtmp-0123456789abc",
                                               "settings.ini.vxtmp-0123456789ab"};
  for (const auto &name : {stale1, stale2, live, otherTarget}) plantTemporary(path(name), 3600);
  for (const auto &name : lookalikes) plantTemporary(path(name), 3600);
  plantTemporary(path(young), 0);

  /* Another thread is still writing `live`: it holds the writer's lock. */
  std::promise<void> locked;
  std::promise<void> release;
  // The two promises order the threads: `locked` tells the test that the lock is held, `release`
  // tells the writer that it may close the file and so drop the lock.
  std::thread writer([&] {
    const int fd = open(path(live).c_str(), O_RDWR | O_CLOEXEC);
    // A flock lock belongs to the open file, not to the process. It therefore also stands in the
    // way of another open of the same file made by this very process.
    flock(fd, LOCK_EX);
    locked.set_value();
    release.get_future().wait();
    close(fd);
  });
  // Without this wait the cleaning could run before the lock is taken and remove `live`, which is
  // an hour old like the stale ones.
  locked.get_future().wait();

  EXPECT_EQ(vuFileSetContents(path("settings.ini").c_str(), "new", 3), VXEC_OK);
  release.set_value();
  writer.join();

  std::vector<std::string> expected = {"settings.ini", young, live, otherTarget};
  expected.insert(expected.end(), lookalikes.begin(), lookalikes.end());
  std::sort(expected.begin(), expected.end());
  // Of the planted files just the two stale ones are gone: `young` is kept for its age, `live` for
  // its lock, the others because their names do not belong to this target.
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(read("settings.ini"), "new");

  /* Once its writer is gone, the next write removes it; a copy cleans too. */
  write("src", "copied");
  // The target of the copy decides what is cleaned. `live` is unlocked now and still an hour old,
  // so it goes; `young` is still too recent.
  EXPECT_EQ(vuFileCopy(path("src").c_str(), path("settings.ini").c_str()), VXEC_OK);
  EXPECT_FALSE(fs::exists(path(live)));
  EXPECT_TRUE(fs::exists(path(young)));
}

/* A caller that knows none of its writers is at work removes a dead
 * writer's temporary whatever its age; one a writer holds stays, and so
 * does everything not named as a temporary. */
TEST_F(FileTest, AnOrphanTemporaryGoesAtOnceWhenTheCallerKnowsNoWriterIsAtWork) {
  // A temporary's name is a dot, a name of at least one character, ".vxtmp-" and exactly twelve
  // lowercase hex digits. Eleven or thirteen digits, an uppercase "AB", no leading dot or nothing
  // between the dot and ".vxtmp-" rule it out.
  const struct {
    const char *name;
    bool temporary;
  } names[] = {{".a.txt.vxtmp-0123456789ab", true},   {"..7.tmqz~.vxtmp-ffffffffffff", true},
               {".a.txt.vxtmp-0123456789a", false},   {".a.txt.vxtmp-0123456789AB", false},
               {"a.txt.vxtmp-0123456789ab", false},   {".vxtmp-0123456789ab", false},
               {".a.txt.vxtmp-0123456789abc", false}, {"", false}};
  for (const auto &n : names) EXPECT_EQ(vuIsTemporaryName(n.name), n.temporary) << n.name;

  // All are planted with age 0. An ordinary write would leave such a fresh file alone, so its
  // removal below shows that age plays no part here.
  plantTemporary(path(".dead.vxtmp-0123456789ab"), 0);
  plantTemporary(path(".held.vxtmp-0123456789ab"), 0);
  plantTemporary(path(".a.txt.vxtmp-0123456789a"), 0);
  const int held = open(path(".held.vxtmp-0123456789ab").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_TRUE(vuRemoveOrphanTemporary(root_.c_str(), ".dead.vxtmp-0123456789ab"));
  EXPECT_FALSE(vuRemoveOrphanTemporary(root_.c_str(), ".held.vxtmp-0123456789ab"));
  EXPECT_FALSE(vuRemoveOrphanTemporary(root_.c_str(), ".a.txt.vxtmp-0123456789a"));
  // The result tells whether this call removed a file: a name that fits but has no file gives
  // false, just like a held or a misnamed one.
  EXPECT_FALSE(vuRemoveOrphanTemporary(root_.c_str(), ".gone.vxtmp-0123456789ab"));
  close(held);
  EXPECT_FALSE(fs::exists(path(".dead.vxtmp-0123456789ab")));
  EXPECT_TRUE(fs::exists(path(".held.vxtmp-0123456789ab")));
  EXPECT_TRUE(fs::exists(path(".a.txt.vxtmp-0123456789a")));
}

TEST_F(FileTest, ConcurrentWritersOfOneTargetAllSucceed) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread has its own letter and length, for example 102 times "c" for t = 2, so a file
      // mixed from two writers would hold two different letters.
      const std::string text(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kWrites; ++i) {
        if (vuFileSetContents(path("shared").c_str(), text.c_str(), text.size()) != VXEC_OK) ++failures;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"shared"});
  const std::string text = read("shared");
  ASSERT_FALSE(text.empty());
  // Which thread wrote last is not fixed. Only the uniformity of the text is compared, by
  // rebuilding it from its first letter.
  EXPECT_EQ(text, std::string(text.size(), text[0]));
}

TEST_F(FileTest, LongestNameIsWrittenThroughAShortenedTemporary) {
  // The dot, ".vxtmp-" and twelve digits add 20 characters to the target's name. With 255 as
  // NAME_MAX a full-length name would give 275, which the system refuses, so the name inside the
  // temporary has to be cut.
  const std::string name(NAME_MAX, 'n');
  EXPECT_EQ(vuFileSetContents(path(name).c_str(), "x", 1), VXEC_OK) << vuLastError();
  EXPECT_EQ(read(name), "x");
  // Source and target are the same file here; the copy must have read the source before it
  // replaces it, and leave just one entry.
  EXPECT_EQ(vuFileCopy(path(name).c_str(), path(name).c_str()), VXEC_OK);
  EXPECT_EQ(names(), std::vector<std::string>{name});
}

TEST_F(FileTest, FailedFolderSyncIsReported) {
  /* The folder is opened for its sync while the temporary is still open:
   * with room for one more descriptor only, that open fails. */
  int32_t rc = VXEC_OK;
  std::string error;
  // The message is copied inside the lambda, right after the call that set it. The checks wait
  // until the limit is restored, as reading the file back needs descriptors.
  withOneDescriptorLeft([&] {
    rc = vuFileSetContents(path("f").c_str(), "new", 3);
    error = vuLastError();
  });

  EXPECT_EQ(rc, VXEC_CANT_WRITE);
  // 24 is EMFILE on Linux, which proves that the open of the folder failed, and not the write or
  // the rename.
  EXPECT_EQ(error, "Failed to sync folder '" + root_ + "' errno: 24 - Too many open files");
  /* The rename was done: the new file is in place, no temporary is left. */
  EXPECT_EQ(read("f"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

TEST_F(FileTest, CopyAndRenames) {
  write("src", "data");
  EXPECT_EQ(vuFileCopy(path("src").c_str(), path("dst").c_str()), VXEC_OK);
  EXPECT_EQ(read("dst"), "data");
  EXPECT_EQ(vuFileCopy(path("none").c_str(), path("dst").c_str()), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(vuFileCopy(root_.c_str(), path("dst").c_str()), VXEC_INVALID_PARAMETER);

  write("other", "other");
  // vuFileTryRename refuses a target that exists, while vuFileRename further down replaces it. The
  // same pair of files is used to show both.
  EXPECT_EQ(vuFileTryRename(path("other").c_str(), path("dst").c_str()), VXEC_CANT_WRITE);
  // This also covers the two failed copies above: none of the refused calls may have touched the
  // target.
  EXPECT_EQ(read("dst"), "data");
  EXPECT_EQ(vuFileTryRename(path("other").c_str(), path("fresh").c_str()), VXEC_OK);
  EXPECT_EQ(vuFileRename(path("fresh").c_str(), path("dst").c_str()), VXEC_OK);
  EXPECT_EQ(read("dst"), "other");
  EXPECT_EQ(vuFileRename(path("gone").c_str(), path("x").c_str()), VXEC_CANT_WRITE);
  EXPECT_NE(std::string(vuLastError()).find("Failed to rename file"), std::string::npos);
}

TEST_F(FileTest, OpenChecksFlagsAndTemporaryNames) {
  int32_t code = -1;
  // Refused arguments give 0 and a failed open gives -1, with the reason in `code`. A caller that
  // tests only for a negative result would take 0 for a descriptor.
  EXPECT_EQ(vuOpen(nullptr, 0, 0, &code), 0);
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  // O_CREAT alone means read-only access, as O_RDONLY is 0; creating a file that cannot be written
  // is refused. The next call is refused for its mode of 0.
  EXPECT_EQ(vuOpen(path("f").c_str(), O_CREAT, 0644, &code), 0);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuOpen(path("f").c_str(), O_CREAT | O_WRONLY, 0, &code), 0);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuOpen(path("missing").c_str(), 0, 0, &code), -1);
  EXPECT_EQ(code, VXEC_FILE_NOT_FOUND);
  const int fd = vuOpen(path("f").c_str(), O_CREAT | O_WRONLY, 0644, &code);
  EXPECT_GT(fd, 0);
  close(fd);

  std::string templ = path("x.^^^");
  // The marker is replaced inside the caller's buffer, so the text must be writable, and
  // afterwards it holds the name of the file that was made.
  const int tmp = vuOpenTmp(templ.data(), O_CREAT | O_EXCL | O_RDWR, 0600, &code);
  EXPECT_GT(tmp, 0);
  close(tmp);
  EXPECT_EQ(templ.find("^^^"), std::string::npos);
  EXPECT_TRUE(vuIsFile(templ.c_str()));
  std::string noMarker = path("y");
  EXPECT_EQ(vuOpenTmp(noMarker.data(), O_CREAT | O_RDWR, 0600, &code), 0);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
}

TEST_F(FileTest, RemoveGonePathsLinksAndFolders) {
  EXPECT_EQ(vuFileRemove(path("gone").c_str()), VXEC_OK);
  // A link to nowhere exists as an entry although a check that follows it finds nothing. Removal
  // must look at the link itself, or it would report success and leave it there.
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  EXPECT_TRUE(vuIsSymlink(path("dangling").c_str()));
  EXPECT_FALSE(vuFileExists(path("dangling").c_str()));
  EXPECT_EQ(vuFileRemove(path("dangling").c_str()), VXEC_OK);
  EXPECT_FALSE(fs::is_symlink(path("dangling")));

  fs::create_directories(path("full/sub"));
  write("full/sub/f", "x");
  EXPECT_NE(vuFileRemove(path("full").c_str()), VXEC_OK);
  EXPECT_EQ(vuFolderRemove(path("full").c_str()), VXEC_OK);
  EXPECT_FALSE(fs::exists(path("full")));
  // Removing what is already gone counts as success, so a cleanup can be repeated. "/" and the
  // empty path are refused outright.
  EXPECT_EQ(vuFolderRemove(path("full").c_str()), VXEC_OK);
  EXPECT_EQ(vuFolderRemove("/"), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuFolderRemove(""), VXEC_INVALID_PARAMETER);

  /* A link to a folder is removed, never followed into. */
  fs::create_directories(path("kept"));
  write("kept/f", "x");
  fs::create_directories(path("tree"));
  fs::create_directory_symlink(path("kept"), path("tree/link"));
  // If the walk entered the link, kept/f would be deleted through it; reading that file afterwards
  // proves that only the link went.
  EXPECT_EQ(vuFolderRemove(path("tree").c_str()), VXEC_OK);
  EXPECT_EQ(read("kept/f"), "x");
}

TEST_F(FileTest, MkdirCases) {
  write("file", "x");
  EXPECT_EQ(vuMkdir(path("a/b").c_str(), 0755, false), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(vuMkdir(path("a/b/c/").c_str(), 0755, true), VXEC_OK);
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  // A folder that already exists is success with or without the recursive flag, whereas a plain
  // file in its place gives VXEC_FILE_EXISTS.
  EXPECT_EQ(vuMkdir(path("a/b").c_str(), 0755, false), VXEC_OK);
  EXPECT_EQ(vuMkdir(path("file").c_str(), 0755, true), VXEC_FILE_EXISTS);
  EXPECT_EQ(vuMkdir(path("new").c_str(), 0, true), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuMkdir("", 0755, true), VXEC_PARAMETER_NOT_SET);
  // vuMkdirRecurse takes a writable path, so a string literal would not do. A path without any
  // slash has no parent to split off and is answered with VXEC_GENERAL.
  char bare[] = "noslash";
  EXPECT_EQ(vuMkdirRecurse(bare, 0755, true), VXEC_GENERAL);
}

// The context that `record` gets through its untyped pointer. An empty stopAt means that the walk
// is not stopped.
struct Recorder {
  std::vector<std::string> calls;
  std::string stopAt;
};

int32_t record(trans_chars path, bool isFolder, ptr ctx) {
  auto *r = static_cast<Recorder *>(ctx);
  const std::string p(path);
  // Drops the part that changes from run to run: "/tmp/vu_file_test.Ab12Cd/top/sub/" for a folder
  // is noted as "top/sub/ D". The slash at the end comes from the walk itself.
  r->calls.push_back(p.substr(p.find("/top") + 1) + (isFolder ? " D" : " F"));
  // Any result other than 0 ends the walk and becomes its result. 5 is arbitrary and only has to
  // be recognisable in the check on vuFolderWalk.
  return (!r->stopAt.empty() && p.ends_with(r->stopAt)) ? 5 : 0;
}

TEST_F(FileTest, WalkFlagsOrderAndEarlyStop) {
  fs::create_directories(path("top/sub"));
  write("top/file", "x");
  write("top/sub/inner", "x");
  // The flags are bits: 1 reports a folder ahead of its entries, 2 after them, 8 leaves out the
  // top folder, and 4 stays on the first level, reporting "sub" without entering it. 9 and 5
  // combine them.
  struct Case {
    int32_t flags;
    std::vector<std::string> expected;
  } cases[] = {
      {1, {"top/ D", "top/file F", "top/sub/ D", "top/sub/inner F"}},
      {2, {"top/file F", "top/sub/inner F", "top/sub/ D", "top/ D"}},
      {9, {"top/file F", "top/sub/ D", "top/sub/inner F"}},
      {4, {"top/file F", "top/sub/ D"}},
      {5, {"top/ D", "top/file F", "top/sub/ D"}},
  };
  for (const auto &c : cases) {
    Recorder r;
    EXPECT_EQ(vuFolderWalk(path("top").c_str(), c.flags, record, &r), VXEC_OK);
    std::vector<std::string> got = r.calls;
    /* The system's listing order is not fixed: compare order only where the
     * walk fixes it, by sorting the file-level entries of each case. */
    std::vector<std::string> want = c.expected;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "flags " << c.flags;
    if (c.flags == 1) {
      EXPECT_EQ(r.calls.front(), "top/ D");
    }
    if (c.flags == 2) {
      EXPECT_EQ(r.calls.back(), "top/ D");
    }
  }

  Recorder stopper;
  stopper.stopAt = "inner";
  EXPECT_EQ(vuFolderWalk(path("top").c_str(), 1, record, &stopper), 5);
  // A missing folder is an empty walk, not an error; only a null path is refused.
  EXPECT_EQ(vuFolderWalk(path("missing").c_str(), 1, record, &stopper), VXEC_OK);
  EXPECT_EQ(vuFolderWalk(nullptr, 1, record, &stopper), VXEC_PARAMETER_NOT_SET);
  // The count covers the whole tree without the top itself: file, sub and sub/inner.
  EXPECT_EQ(vuFolderEntries(path("top").c_str()), 3);
}

// Returning true leaves the entry out. For a folder this also drops everything below it, which is
// why "top/sub/inner" is missing from the expected calls.
bool skipSub(trans_chars, trans_chars name, bool isFolder, ptr) { return isFolder && std::string(name) == "sub"; }

TEST_F(FileTest, FilterSkipsEntriesAndTheirSubtrees) {
  fs::create_directories(path("top/sub"));
  write("top/file", "x");
  write("top/sub/inner", "x");
  Recorder r;
  EXPECT_EQ(vuFilteredFolderWalk(path("top").c_str(), 1, skipSub, record, &r), VXEC_OK);
  std::sort(r.calls.begin(), r.calls.end());
  EXPECT_EQ(r.calls, (std::vector<std::string>{"top/ D", "top/file F"}));
}

const std::string kNfc = "caf\xc3\xa9";   /* café, é composed */
const std::string kNfd = "cafe\xcc\x81";  /* café, e + combining accent */

TEST_F(FileTest, EitherNormalFormFindsAName) {
  // The two spellings have different bytes, five against six, so a file system that compares bytes
  // holds them as two names. Opening kNfc directly would fail; the functions must also try the
  // other form.
  write(kNfd, "from disk");
  EXPECT_TRUE(vuIsFile(path(kNfc).c_str()));
  char *contents = nullptr;
  EXPECT_EQ(vuFileGetContents(path(kNfc).c_str(), &contents, nullptr), VXEC_OK);
  EXPECT_EQ(take(contents), "from disk");

  /* Writing by the other form replaces the file instead of making a twin. */
  EXPECT_EQ(vuFileSetContents(path(kNfc).c_str(), "new", 3), VXEC_OK);
  // The name on disk stays as it was, in the decomposed form, even though the write was given the
  // composed one.
  EXPECT_EQ(names(), std::vector<std::string>{kNfd});
  EXPECT_EQ(read(kNfd), "new");
  EXPECT_EQ(vuFileRemove(path(kNfc).c_str()), VXEC_OK);
  EXPECT_TRUE(names().empty());
}

TEST_F(FileTest, WalkEntersFoldersByTheirNamesOnDiskAndReportsNfd) {
  fs::create_directories(path("top/" + kNfc));
  write("top/" + kNfc + "/" + kNfc + ".txt", "x");
  Recorder r;
  EXPECT_EQ(vuFolderWalk(path("top").c_str(), 1, record, &r), VXEC_OK);
  std::sort(r.calls.begin(), r.calls.end());
  // The entries were made in composed form but are reported decomposed. The walk itself must go on
  // using the names on disk, or it would not find the folder it has to enter.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"top/ D", "top/" + kNfd + "/ D", "top/" + kNfd + "/" + kNfd + ".txt F"}));
  EXPECT_EQ(vuFolderRemove(path("top").c_str()), VXEC_OK);
  EXPECT_FALSE(fs::exists(path("top")));
}

TEST_F(FileTest, StatSizesAndTimes) {
  write("f", "12345");
  int32_t code = -1;
  EXPECT_EQ(vuFileSize(path("f").c_str(), &code), 5u);
  EXPECT_EQ(code, VXEC_OK);
  // A size of 0 is also what an empty file has, so only the code tells a failure from it.
  EXPECT_EQ(vuFileSize(path("none").c_str(), &code), 0u);
  EXPECT_EQ(code, VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(vuFileSetUtcTime(path("f").c_str(), 1700000000), VXEC_OK);
  EXPECT_EQ(vuFileUtcTime(path("f").c_str(), &code), 1700000000);
  /* Times at and before 1970 are file times like any other. */
  for (const sec_t early : {sec_t{0}, sec_t{-1}, sec_t{-86400 * 365}}) {
    EXPECT_EQ(vuFileSetUtcTime(path("f").c_str(), early), VXEC_OK);
    // -1 is a valid time here, one second before 1970, so the returned value cannot serve as a
    // sign of failure.
    EXPECT_EQ(vuFileUtcTime(path("f").c_str(), nullptr), early);
  }
  EXPECT_EQ(vuFileSetUtcTime(path("none").c_str(), 1), VXEC_FILE_NOT_FOUND);

  uint64_t total = 0;
  uint64_t available = 0;
  EXPECT_EQ(vuDiskFree(root_.c_str(), &total, &available), VXEC_OK);
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, total);
  EXPECT_EQ(vuDiskFree(root_.c_str(), nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_FALSE(vuIsExecutable(path("f").c_str()));
  EXPECT_TRUE(vuIsExecutable("/bin/sh"));
}

TEST_F(FileTest, ReplaceFileSyncsTheFolderUnlessToldNotTo) {
  /* As above: with room for one more descriptor only, the folder cannot be
   * opened for its sync; a replacement told not to flush never opens it. */
  const struct {
    vu::FileSync sync;
    int32_t code;
  } cases[] = {{vu::FileSync::FileAndFolder, VXEC_CANT_WRITE}, {vu::FileSync::None, VXEC_OK}};
  for (const auto &c : cases) {
    vu::FileStatus status;
    // Only the call itself runs under the limit; the reads and listings below need more
    // descriptors than it allows.
    withOneDescriptorLeft([&] { status = vu::replaceFile(path("f"), "new", 0644, c.sync); });

    EXPECT_EQ(status.code, c.code) << status.reason;
    if (c.code != VXEC_OK) {
      // rfind with position 0 tests for a prefix, since the rest of the message depends on the
      // system's error text.
      EXPECT_EQ(status.reason.rfind("Failed to sync folder '" + root_ + "'", 0), 0u) << status.reason;
    }
    // Both cases must pass this: the sync comes after the rename, so even the reported failure
    // leaves the new contents in place.
    EXPECT_EQ(read("f"), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"f"});
    fs::remove(path("f"));
  }
}

TEST_F(FileTest, TemporaryFileReplacesTheTargetOnlyOnCommit) {
  write("t", "old");
  chmod(path("t").c_str(), 0640);
  {
    // The inner scope ends without a commit, so the destructor has to remove the temporary and
    // leave the target alone.
    vu::TemporaryFile tmp(path("t"));
    ASSERT_TRUE(tmp.open(0666).ok());
    EXPECT_TRUE(vuIsTemporaryName(vuBaseName(tmp.name().c_str()))) << tmp.name();
    ASSERT_TRUE(tmp.write("half", 4).ok());
  }
  EXPECT_EQ(read("t"), "old") << "dropped before its commit";
  EXPECT_EQ(names(), std::vector<std::string>{"t"});

  vu::TemporaryFile tmp(path("t"));
  ASSERT_TRUE(tmp.open(0666).ok());
  // The leading colons are needed because the fixture's own write() hides the system call. Both
  // writes go through one descriptor and share its position, so "ne" and "w" join to "new" only if
  // tmp.write puts nothing aside or out of order.
  ASSERT_EQ(::write(tmp.fd(), "ne", 2), 2) << "a writer of its own";
  ASSERT_TRUE(tmp.write("w", 1).ok());
  ASSERT_TRUE(tmp.commit().ok());
  EXPECT_EQ(read("t"), "new");
  EXPECT_EQ(fs::status(path("t")).permissions(), fs::perms(0640));
  EXPECT_EQ(names(), std::vector<std::string>{"t"});
}

TEST(Fd, ClosesOnceAndTellsWhyAClosingFailed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  vu::Fd reader(fds[0]);
  vu::Fd writer(fds[1]);
  vu::Fd moved(std::move(writer));
  // The moved-from owner must hold nothing; otherwise its destructor would close the same number
  // again, which may belong to another file by then.
  EXPECT_FALSE(writer.valid());
  EXPECT_EQ(moved.get(), fds[1]);
  EXPECT_EQ(moved.reset(), 0);
  // Asking for the flags of a closed number fails. This has to come before anything else is
  // opened, because the number could be given out again.
  EXPECT_EQ(fcntl(fds[1], F_GETFD), -1) << "closed by reset";

  /* Closed behind the owner's back: its own close fails, and says so. */
  close(fds[0]);
  EXPECT_EQ(reader.reset(), EBADF);
  // A failed close still empties the owner, so the destructor does not try the number a second
  // time.
  EXPECT_FALSE(reader);
}

TEST(PathTexts, Table) {
  const struct {
    // folderOf and nameOf give a usable folder in every case, "." for a bare name and "/" for
    // "/a". vuDirName below differs: "/a" gives an empty text and "a" gives null.
    std::string_view path, folder, name;
  } parts[] = {{"/a/b", "/a", "b"}, {"/a", "/", "a"}, {"a", ".", "a"}, {"a/b/", "a/b", ""}, {"", ".", ""}};
  for (const auto &c : parts) {
    EXPECT_EQ(vu::folderOf(c.path), c.folder) << c.path;
    EXPECT_EQ(vu::nameOf(c.path), c.name) << c.path;
  }

  EXPECT_EQ(take(vuDirName("/a/b")), "/a");
  EXPECT_EQ(take(vuDirName("/a/b/")), "/a/b");
  EXPECT_EQ(take(vuDirName("/a")), "");
  EXPECT_EQ(take(vuDirName("a")), std::nullopt);
  EXPECT_STREQ(vuBaseName("/a/b/"), "");
  EXPECT_STREQ(vuBaseName("/a/b"), "b");
  EXPECT_STREQ(vuBaseName("b"), "b");

  struct Case {
    const char *path;
    const char *ext;
  } cases[] = {{"a.tar.gz", "gz"}, {".profile", nullptr}, {"dir.d/file", nullptr},
               {"file.", nullptr}, {"", nullptr},        {"/x/y.txt", "txt"}};
  for (const auto &c : cases) {
    // Only a dot inside the last name counts, and not as its first or last character: ".profile",
    // "dir.d/file" and "file." have no extension, and "a.tar.gz" has "gz".
    const char *ext = vuFileExtension(c.path);
    if (c.ext == nullptr) {
      EXPECT_EQ(ext, nullptr) << c.path;
    } else {
      EXPECT_STREQ(ext, c.ext) << c.path;
    }
  }

  EXPECT_EQ(take(vuPathJoin("/a/", "b")), "/a/b");
  EXPECT_EQ(take(vuPathJoin("/a", "/b")), "/a//b");
  EXPECT_EQ(take(vuPathJoin(nullptr, "b")), "b");
  EXPECT_EQ(take(vuPathJoin(nullptr, nullptr)), std::nullopt);
  EXPECT_EQ(take(vuPathMultiJoin(3, "/a/", "/b/", "c")), "/a/b/c");
  EXPECT_EQ(take(vuPathMultiJoin(0)), std::nullopt);
  EXPECT_EQ(take(vuPathMultiJoin(2, "a", nullptr)), std::nullopt);
  EXPECT_EQ(take(vuFullPath("/abs")), "/abs");
  const std::string cwd = fs::current_path().string();
  // In the root folder a plain cwd + "/rel" would give "//rel", hence the separate case.
  EXPECT_EQ(take(vuFullPath("rel")), cwd == "/" ? "/rel" : cwd + "/rel");
}

/* The native joins use the platform's separator, "/" here, so each case holds
 * for both forms alike. */
TEST(PathTexts, JoinsAndTheirNativeForms) {
  using Join = char *(*)(const char *, const char *);
  using MultiJoin = char *(*)(int32_t, ...);
  const std::pair<const char *, std::pair<Join, MultiJoin>> forms[] = {
      {"plain", {vuPathJoin, vuPathMultiJoin}},
      {"native", {vuPathJoinNative, vuPathMultiJoinNative}},
  };
  struct Case {
    const char *base;
    const char *file;
    std::optional<std::string> joined;
  };
  // A null part is absent while an empty one still counts: null with "b" gives "b", but "" with
  // "b" gives "/b". A slash that starts the second part is kept, so "/a" and "/b" give "/a//b".
  const Case joins[] = {
      {"/a/", "b", "/a/b"}, {"/a", "b", "/a/b"}, {"/a", "/b", "/a//b"}, {"", "b", "/b"},
      {nullptr, "b", "b"},  {"a", nullptr, "a"}, {nullptr, nullptr, std::nullopt},
  };
  for (const auto &[form, fn] : forms) {
    SCOPED_TRACE(form);
    const auto [join, multiJoin] = fn;
    for (const Case &c : joins) {
      SCOPED_TRACE(std::string(c.base == nullptr ? "NULL" : c.base) + " + " + (c.file == nullptr ? "NULL" : c.file));
      EXPECT_EQ(take(join(c.base, c.file)), c.joined);
    }
    EXPECT_EQ(take(multiJoin(3, "/a/", "/b/", "c")), "/a/b/c");
    // One slash is taken off either side of the seam, leaving "a/" and "/b", and one is put
    // between them, which makes three.
    EXPECT_EQ(take(multiJoin(2, "a//", "//b")), "a///b"); /* one "/" goes at each seam */
    EXPECT_EQ(take(multiJoin(1, "a/")), "a");
    EXPECT_EQ(take(multiJoin(0)), std::nullopt);
    EXPECT_EQ(take(multiJoin(-1)), std::nullopt);
    EXPECT_EQ(take(multiJoin(2, "a", nullptr)), std::nullopt);
  }
}

}  // namespace
