/*
 * Tests of the diagnostics package, read back with Python's zipfile: its
 * entries, no secret in any of them (box keys, access codes, a password
 * option, whether in the database, the settings file or the logs), the
 * live database untouched, the box-root listing (boxes only, sorted by
 * path, the long-listing mode column), and the entries left out.
 */
#include "kx_diag.h"

#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_db.h"
#include "kx_fixture.h"
#include "kx_record.h"
#include "kx_settings.h"
#include "kxb_options.h"
#include "vu_file.h"
#include "vxec.h"

namespace {

using kxtest::readFile;
using kxtest::writeFile;

// The reader searches for these as raw bytes, so each must be a string that could not turn up in a
// package by chance.
const char kKey[] = "BOXKEYb7d1e2f3a4c5";
const char kCode[] = "ACCESSCODEq9w8e7";
const char kPass[] = "SMTPPASSWORDz1x2";

/* Lists the package's entries, one "name size" line each, then "LEAK
 * <entry> <secret>" for a secret found in an entry, then the box rows of
 * the packed database ("ROW key|code"), then the listing entry. */
const char kReader[] = R"(
import io, sqlite3, sys, tempfile, zipfile
path, secrets = sys.argv[1], sys.argv[2:]
with zipfile.ZipFile(path) as z:
    assert z.testzip() is None
    for info in z.infolist():
        print(info.filename, info.file_size)
    for info in z.infolist():
        data = z.read(info)
        for s in secrets:
            if s.encode() in data:
                print("LEAK", info.filename, s)
    if "koravel.sqlite" in z.namelist():
        with tempfile.NamedTemporaryFile(suffix=".sqlite") as f:
            f.write(z.read("koravel.sqlite")); f.flush()
            db = sqlite3.connect(f.name)
            for key, code in db.execute("select boxKey, accessCode from boxes"):
                print("ROW %s|%s" % (key, code))
            db.close()
    if "koravel-filelist.txt" in z.namelist():
        sys.stdout.write(z.read("koravel-filelist.txt").decode())
)";

// Returns the command's standard output up to end of file, or an empty string if the pipe cannot
// be opened. The exit status is dropped, so a failing command shows only in the text it printed.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

// Splits at newlines and drops whatever follows the last one: "a\nb" gives only "a", and an empty
// text gives no lines.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// A string shorter than the prefix compares unequal, so no length check is needed first.
bool startsWith(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }

// Seeds two boxes and a mail password, so the database and the settings file both hold secrets
// before a test asks for a package.
class DiagTest : public kxtest::BoxRootTest {
 protected:
  void SetUp() override {
    BoxRootTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function; without this check the
    // next line would go on to use a context that may not be set.
    if (HasFatalFailure()) return;
    e_ = ctx_->e;
    writeFile(tmp_ / "reader.py", kReader);
    // Beta's key and code are Alpha's with a "B" appended, so searching for kKey and kCode also
    // finds a leak of Beta's values.
    kx::dbExec(kx::threadDb(ctx_),
               {kx::format("insert into boxes (microTime, providerUrl, uid, name, boxKey, email, accessCode) values "
                           "(1, 'https://p', '%s', 'Alpha', '%s', 'o@x', '%s'), (2, 'https://p', '%s', 'Beta', "
                           "'%sB', 'o@x', '%sB')",
                           std::string(32, 'a').c_str(), kKey, kCode, std::string(32, 'b').c_str(), kKey, kCode)});
    ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_SmtpPass), kPass, nullptr), VXEC_OK);
  }

  /* Runs the reader on the package with the secrets to look for. */
  std::vector<std::string> readBack(const std::string &zip) {
    std::string cmd = "/usr/bin/python3 '" + (tmp_ / "reader.py") + "' '" + zip + "'";
    // The password is searched for both as plain text and as the live settings file stores it, so
    // copying the stored form into the package counts as a leak too.
    const std::string encrypted = iniValue("smtpPass");
    for (const std::string &s : {std::string(kKey), std::string(kCode), std::string(kPass), encrypted}) {
      // An empty secret must be skipped: Python finds an empty byte string in any data and would
      // report every entry as a leak.
      if (!s.empty()) cmd += " '" + s + "'";
    }
    // Standard error is merged in so that a Python traceback reaches the caller as lines it can
    // fail on.
    return lines(run(cmd + " 2>&1"));
  }

  // Returns what follows "key = " on the first matching line: for "smtpPass = abc" that is the
  // text from position 8 + 3 = 11, "abc". A missing key and an empty value both give "".
  std::string iniValue(const std::string &key) {
    for (const std::string &line : lines(readFile(e_->iniFile))) {
      if (startsWith(line, key + " = ")) return line.substr(key.size() + 3);
    }
    return "";
  }

  // Borrowed from ctx_ in SetUp, not owned here.
  kx::Engine *e_ = nullptr;
};

TEST_F(DiagTest, PackageHoldsItsEntriesWithoutSecretsAndTheListingOfBoxesOnly) {
  ASSERT_FALSE(iniValue("smtpPass").empty());
  /* An in-memory work database, as a started engine has. */
  e_->actdb = kx::dbMemOpen(ctx_, "actdb", {"create table t (x int)", "insert into t values (1)"});
  for (const char *dir : {"Alpha/sub", "Beta", "Stray/inner"}) ASSERT_EQ(vuMkdir((root_ + "/" + dir).c_str(), 0755, true), VXEC_OK);
  writeFile(root_ + "/Alpha/b.txt", "12345");
  // The mode is set explicitly because the umask shapes the one a new file gets, and the listing
  // is compared with it exactly.
  ASSERT_EQ(chmod((root_ + "/Alpha/b.txt").c_str(), 0644), 0);
  writeFile(root_ + "/Alpha/a.txt", "");
  writeFile(root_ + "/Alpha/sub/c", "xyz");
  writeFile(root_ + "/Stray/inner/x", "no");
  writeFile(root_ + "/loose.txt", "no");
  // Set after the content is written, as writing to a file can clear its set-user-ID bit.
  ASSERT_EQ(chmod((root_ + "/Alpha/sub/c").c_str(), 04754), 0);
  writeFile(e_->critLog, std::string("warning about ") + kKey + " and " + kPass + "\n");
  const std::string hostLog = tmp_ / "host.log";
  writeFile(hostLog, std::string("host line with ") + kCode + "\n");

  const char *path = nullptr;
  ASSERT_EQ(kxDiagnostics(inst_.get(), hostLog.c_str(), &path), VXEC_OK);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), e_->diagZip);
  const std::vector<std::string> out = readBack(path);

  std::vector<std::string> names, rows, listing;
  // Sorts the reader's output by shape. Failures are tested first, or they would pass for entry
  // names. A listing row has a dash at column 4, a space at column 10 and its path from column 48;
  // any other line is "name size", cut at the space.
  for (const std::string &line : out) {
    if (startsWith(line, "LEAK") || startsWith(line, "Traceback") || startsWith(line, "Assertion")) {
      ADD_FAILURE() << line;
    } else if (startsWith(line, "ROW ")) {
      rows.push_back(line.substr(4));
    } else if (line.size() > 48 && line[4] == '-' && line[10] == ' ') {
      listing.push_back(line);
    } else {
      names.push_back(line.substr(0, line.find(' ')));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"koravel.sqlite", "activity.sqlite", "koravel-filelist.txt",
                                             "koravel.ini", "error.log", "koravel.log"}));
  // Both rows are still in the packed copy with blank columns. A NULL would print as "None", so
  // the values must be empty strings.
  EXPECT_EQ(rows, (std::vector<std::string>{"|", "|"}));

  /* The listing: sorted by path, no entry outside a box. */
  std::vector<std::string> paths;
  for (const std::string &line : listing) paths.push_back(line.substr(48));
  // Each box folder has a row of its own ahead of its contents, and Beta is listed though empty.
  // Stray has no row in boxes, so neither it nor the loose file appears.
  EXPECT_EQ(paths, (std::vector<std::string>{"Alpha", "Alpha/a.txt", "Alpha/b.txt", "Alpha/sub", "Alpha/sub/c", "Beta"}));
  for (const std::string &line : listing) {
    const std::string rel = line.substr(48);
    if (rel == "Alpha/b.txt") {
      // From column 19: a space, the size right-aligned in 12 columns, four spaces, the
      // 10-character mode and two spaces, 29 in all, which puts the path at column 48.
      EXPECT_EQ(line.substr(19, 29), std::string(" ") + "           5" + "    " + "-rw-r--r--" + "  ") << line;
    } else if (rel == "Alpha/sub/c") {
      // Mode 04754: the set-user-ID bit turns the owner's x into s, 5 gives r-x and 4 gives r--.
      EXPECT_EQ(line.substr(36, 10), "-rwsr-xr--") << line;
    } else if (rel == "Alpha") {
      EXPECT_EQ(line.substr(36, 1), "d") << line;
    }
  }

  /* The live database keeps its secrets; the work files are gone. */
  static const char *const sql = "select count(*) from boxes where boxKey <> '' and accessCode <> ''";
  kx::Stmt *st = dbPrepare(kx::threadDb(ctx_), &sql);
  ASSERT_EQ(dbNextRow(st), SQLITE_ROW);
  EXPECT_EQ(kx::dbColInt(st, 0), 2);
  kx::dbFinish(st);
  for (const char *name : {"koravel.sqlite", "activity.sqlite", "koravel-filelist.txt", "error.log", "koravel.log"}) {
    EXPECT_FALSE(vuFileExists((e_->tmpDir + "/" + name).c_str())) << name;
  }
}

TEST_F(DiagTest, WithoutHostLogOrWarningsThoseEntriesAreLeftOut) {
  vuFileRemove(e_->critLog.c_str());
  // The log exists but is empty, which must count as having no warnings.
  writeFile(e_->critLog, "");
  // A null and an empty path must act alike. The second pass also finds the first one's package in
  // place and must not add to its entries.
  for (const char *logPath : {static_cast<const char *>(nullptr), ""}) {
    // The result pointer is optional; the package is then read from the engine's own path.
    ASSERT_EQ(kxDiagnostics(inst_.get(), logPath, nullptr), VXEC_OK);
    std::vector<std::string> names;
    for (const std::string &line : readBack(e_->diagZip)) {
      if (startsWith(line, "LEAK")) ADD_FAILURE() << line;
      // Keeps only lines with a known suffix followed by the space before the size.
      if (line.find(".sqlite ") != std::string::npos || line.find(".txt ") != std::string::npos ||
          line.find(".log ") != std::string::npos || line.find(".ini ") != std::string::npos) {
        names.push_back(line.substr(0, line.find(' ')));
      }
    }
    /* No work databases (never started), an empty listing (no box folder). */
    EXPECT_EQ(names, (std::vector<std::string>{"koravel.sqlite", "koravel.ini"}));
  }
  EXPECT_EQ(kxDiagnostics(nullptr, nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
}

TEST(DiagModeText, LongListingForm) {
  // A special bit shows in lower case when the execute bit beneath it is set and in upper case
  // when not: 04755 gives rws, 04644 gives rwS. The same holds for the group's s and the sticky t.
  const std::vector<std::pair<uint32_t, const char *>> cases = {
      {S_IFREG | 0644, "-rw-r--r--"}, {S_IFDIR | 0755, "drwxr-xr-x"}, {S_IFREG | 04755, "-rwsr-xr-x"},
      {S_IFREG | 04644, "-rwSr--r--"}, {S_IFREG | 02750, "-rwxr-s---"}, {S_IFREG | 02740, "-rwxr-S---"},
      {S_IFDIR | 01777, "drwxrwxrwt"}, {S_IFDIR | 01776, "drwxrwxrwT"}, {S_IFREG | 0, "----------"},
  };
  for (const auto &[mode, want] : cases) EXPECT_EQ(kx::modeText(mode), want) << std::oct << mode;
}

TEST(DiagSaveMemDb, CopiesAndReportsAnUnopenableTarget) {
  kxtest::TempDir tmp;
  sqlite3 *src = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &src), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(src, "create table t (x text); insert into t values ('kept')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(kx::saveMemDb(src, tmp / "copy.sqlite"), VXEC_OK);
  // SQLite stores short text unchanged in its file, so a plain byte search finds the row.
  EXPECT_NE(readFile(tmp / "copy.sqlite").find("kept"), std::string::npos);
  // SQLite creates a missing file but not missing folders, so this target cannot be opened. The
  // source is used a second time here, so saving must leave it open; the test closes it.
  EXPECT_EQ(kx::saveMemDb(src, tmp / "missing/dir/copy.sqlite"), VXEC_CANNOT_OPEN_DB);
  sqlite3_close(src);
}

}  // namespace
