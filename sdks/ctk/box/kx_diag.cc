/*
 * The diagnostics package. Every source is first copied into the
 * temporary folder and made safe there (the database copy blanked and
 * rebuilt, the settings copy blanked, the logs cleaned); only those copies
 * go into the ZIP, so a step that cannot make its copy safe leaves the
 * entry out rather than pack the original.
 */
#include "kx_diag.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <minizip/zip.h>

#include "kx_db.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_inst_db.h"
#include "kx_life.h"
#include "kx_settings.h"
#include "tk_zip.h"
#include "vu_cleaner.h"
#include "vu_file.h"
#include "vu_ini.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vu_time.h"
#include "vu_unicode.h"
#include "vxec.h"

namespace kx {

namespace {

/* Process-wide by design: two requests at once would share an instance's
 * fixed file names; builds are rare, so one lock for all instances is
 * enough. */
std::mutex diagMux;

// Replacement text for the box keys, access codes and secret option values that secretsCleaner
// adds; entries taken over from the process's log cleaner keep their own replacement instead.
const char kMasked[] = "^^^secret^^^";

// SQLite usually hands back a handle even when opening fails, and that handle must be closed too.
// Both users therefore wrap the raw pointer before they look at the open result.
struct SqliteClose {
  void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteClose>;

struct CleanerFree {
  void operator()(Cleaner *cleaner) const { vuCleanFree(cleaner); }
};
using CleanerPtr = std::unique_ptr<Cleaner, CleanerFree>;

struct IniFree {
  void operator()(Ini *ini) const { vuIniFree(ini); }
};
using IniPtr = std::unique_ptr<Ini, IniFree>;

struct ListFree {
  void operator()(List *list) const { vuListFree(list); }
};
using ListPtr = std::unique_ptr<List, ListFree>;

// unique_ptr skips the deleter for null, so fclose never sees a null stream. The result of fclose
// is lost here, which is why cleanLogCopy flushes explicitly before it judges the copy.
struct FileClose {
  void operator()(FILE *file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Owns a string that must be released with free. Don't copy an instance: both destructors would
// free the same pointer.
struct Text {
  char *text = nullptr;
  ~Text() { free(text); }
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

/* --- The listing --------------------------------------------------------------------------- */

struct Listing {
  // Has to match the folder argument of findFlt exactly, trailing slash included, or entries in
  // the root are not recognised as such.
  std::string prefix; /* the root as the walk shows it, with "/" */
  std::set<std::string> boxNames; /* NFD, as the walk shows names */
  // The path is kept beside the finished line because the line starts with the time stamp, so
  // sorting the lines themselves would order them by date.
  std::vector<std::pair<std::string, std::string>> lines; /* path, line */
};

/* Skips the entries directly in the root that are not boxes. */
bool findFlt(trans_chars folder, trans_chars name, bool, ptr ctx) {
  const auto *listing = static_cast<const Listing *>(ctx);
  // Returning true drops the entry. Anything whose folder is not the root itself is kept, so the
  // contents of a box are listed whatever their names are.
  if (*name == '\0' || listing->prefix != folder) return false;
  return listing->boxNames.count(name) == 0;
}

/* Appends the entry's line. */
int32_t findLst(trans_chars path, bool, ptr ctx) {
  auto *listing = static_cast<Listing *>(ctx);
  std::string rel(path);
  // With the prefix "/data/", the path "/data/Box/sub/" becomes "Box/sub": the prefix goes first,
  // then trailing separators. A path without the prefix keeps its full form, and one that shrinks
  // to nothing gets no line.
  if (rel.compare(0, listing->prefix.size(), listing->prefix) == 0) rel.erase(0, listing->prefix.size());
  while (!rel.empty() && (rel.back() == '/' || rel.back() == '\\')) rel.pop_back();
  if (rel.empty()) return VXEC_OK;
  vuStat_t st{};
  if (vuStat(path, &st) != VXEC_OK) return VXEC_OK; /* gone meanwhile */
  char stamp[32] = "";
  vuTimeFormat("%Y-%m-%d %H:%M:%S", sizeof stamp, stamp, static_cast<sec_t>(st.st_mtime));
  listing->lines.emplace_back(rel, format("%s %12ld    %s  %s\n", stamp, static_cast<long>(st.st_size),
                                          modeText(st.st_mode).c_str(), rel.c_str()));
  return VXEC_OK;
}

/* Byte-wise by the path column. */
bool findSort(const std::pair<std::string, std::string> &a, const std::pair<std::string, std::string> &b) {
  // A plain byte comparison needs no locale, so the order is the same on each machine. "Box-1"
  // sorts between "Box" and "Box/a", since '-' (0x2D) is lower than '/' (0x2F).
  return a.first < b.first;
}

/* --- Making the copies safe -------------------------------------------------------------- */

vu::Status execAll(sqlite3 *db, const char *sql) {
  char *error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  vu::Status out;
  if (rc != SQLITE_OK) {
    out = vu::failure(VXEC_GENERAL, VU_LOG_WARN, "cleaning the database copy failed ec: %d error: '%s'", rc,
                      error == nullptr ? "" : error);
  }
  // The message is allocated by SQLite and may be freed only after the failure text above has been
  // formatted from it; sqlite3_free accepts null when there was no error.
  sqlite3_free(error);
  return out;
}

/* Blanks the box keys and access codes of the copy at `path` and rebuilds
 * the file, so that no freed page keeps an old value. A failure (the copy
 * must not be packed) when any step fails, with its reason. */
vu::Status blankDbCopy(const std::string &path) {
  sqlite3 *raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqlitePtr db(raw);
  if (rc != SQLITE_OK) {
    return vu::failure(VXEC_CANNOT_OPEN_DB, VU_LOG_WARN, "Failed to open db at %s ec: %d", path.c_str(), rc);
  }
  sqlite3_busy_timeout(db.get(), 2000);
  // The order matters. Leaving write-ahead mode first keeps the changes in the one file that gets
  // packed, secure_delete must be on before the update so that overwritten content is zeroed, and
  // vacuum comes last to rebuild the file without the old pages. Each statement runs by itself
  // because vacuum is refused inside a transaction.
  for (const char *sql : {"pragma journal_mode = delete", "pragma secure_delete = on",
                          "update boxes set boxKey = '', accessCode = ''", "vacuum"}) {
    if (vu::Status done = execAll(db.get(), sql); !done.ok()) return done;
  }
  return {};
}

/* An option of the settings file whose value is a secret: a secret option,
 * or a key the table does not know whose name suggests one. */
bool secretKey(const char *key) {
  // For a known option the flag alone decides, even if its name contains one of the hints below.
  // The hints cover unknown keys only and are deliberately wide: "ApiToken" is lowered to
  // "apitoken" and matches "token", but "zipcode" matches "code" as well.
  if (const configField *fld = confFieldByKey(key)) return (fld->flags & kOptSecret) != 0;
  const std::string name = lower(key);
  for (const char *hint : {"pass", "secret", "key", "token", "code", "cred"}) {
    if (name.find(hint) != std::string::npos) return true;
  }
  return false;
}

// Sets secret values to an empty string instead of dropping the key, so the copy still shows which
// options were present. The key list is owned here and freed on return; vuListNextData moves the
// cursor on, which ends the loop.
void blankSection(Ini *ini, const char *section) {
  vuList keys = nullptr;
  if (vuIniKeys(ini, section, &keys) != VXEC_OK) return;
  ListPtr owned(keys);
  vuListElmt at = vuListHead(keys, nullptr);
  while (at != nullptr) {
    const auto *key = static_cast<const char *>(vuListNextData(&at, nullptr));
    const char *value = nullptr;
    if (key != nullptr && secretKey(key) && vuIniGet(ini, section, key, &value) == VXEC_OK && !vuStrEmpty(value)) {
      vuIniSet(ini, section, key, "");
    }
  }
}

/* Writes the settings file with its secret values blanked to `target`. */
int32_t blankIniCopy(const std::string &source, const std::string &target) {
  vuIni raw = nullptr;
  int32_t rc = vuIniRead(source.c_str(), &raw);
  IniPtr ini(raw);
  // A read that reports success but yields no object is turned into VXEC_GENERAL, so that the
  // caller does not take the missing copy for a good one.
  if (rc != VXEC_OK || ini == nullptr) return rc == VXEC_OK ? VXEC_GENERAL : rc;
  // The null section is handled separately from the named ones, which the loop below goes through.
  blankSection(ini.get(), nullptr);
  vuList sections = nullptr;
  if (vuIniSections(ini.get(), &sections) == VXEC_OK) {
    ListPtr owned(sections);
    vuListElmt at = vuListHead(sections, nullptr);
    while (at != nullptr) {
      const auto *section = static_cast<const char *>(vuListNextData(&at, nullptr));
      if (section != nullptr) blankSection(ini.get(), section);
    }
  }
  return vuIniWrite(ini.get(), target.c_str());
}

// Callback for vuCleanDump that carries one entry over into the cleaner passed as user. Entries
// without a replacement or with an empty search text are passed over.
void copyEntry(ptr user, trans_chars search, trans_chars replacement) {
  if (replacement != nullptr && *search != '\0') vuCleanAdd(static_cast<Cleaner *>(user), search, replacement);
}

/* A cleaner with every secret the process's log cleaner knows, the boxes'
 * keys and access codes and the secret options' values. */
CleanerPtr secretsCleaner(settings *ctx) {
  CleanerPtr cleaner(vuCleanNew(0));
  if (cleaner == nullptr) return nullptr;
  // The known secrets are copied into a cleaner of its own, so the box keys and option values
  // added below never reach the one the process logs with.
  vuCleanDump(vuGetCleaner(), copyEntry, cleaner.get());
  static const char *const sql = "select boxKey, accessCode from boxes";
  {
    Query q(threadDb(ctx), &sql);
    while (q.row()) {
      for (int col : {0, 1}) {
        const char *secret = q.str(col);
        if (!vuStrEmpty(secret)) vuCleanAdd(cleaner.get(), secret, kMasked);
      }
    }
  }
  // Option ids are probed one by one and gaps are skipped, since confField may give null. A secret
  // option has to have an id below 1000 to be masked in the logs.
  for (int32_t id = 0; id < 1000; ++id) {
    const configField *fld = confField(id);
    if (fld == nullptr || (fld->flags & kOptSecret) == 0 || id == kOptKeyTest) continue;
    int32_t rc = VXEC_OK;
    const char *value = getConfig(ctx, id, &rc);
    if (rc == VXEC_OK && !vuStrEmpty(value)) vuCleanAdd(cleaner.get(), value, kMasked);
  }
  return cleaner;
}

// fread returns 0 at the end of the file as well as on an error, so this callback cannot tell them
// apart; cleanLogCopy asks ferror afterwards.
vusize_s readFile(perm_ptr ctx, char *buffer, vusize length) {
  return static_cast<vusize_s>(fread(buffer, 1, length, static_cast<FILE *>(const_cast<void *>(ctx))));
}

// Gives -1 only if nothing at all could be written of a non-empty buffer. A partial write is
// reported with its real count, and a zero-length request gives 0.
vusize_s writeFile(perm_ptr ctx, trans_chars buffer, vusize length) {
  const size_t wrote = fwrite(buffer, 1, length, static_cast<FILE *>(const_cast<void *>(ctx)));
  return wrote == 0 && length != 0 ? -1 : static_cast<vusize_s>(wrote);
}

/* Copies the log `source` through the cleaner to `target`; false when
 * there is no such log or the copy failed (the target is then removed). */
bool cleanLogCopy(Cleaner *cleaner, const std::string &source, const std::string &target) {
  int32_t rc = VXEC_OK;
  FilePtr in(vuFOpen(source.c_str(), "rb", &rc));
  if (in == nullptr) return false;
  bool ok = false;
  {
    // The inner scope closes the output before the removal below, as some platforms refuse to
    // delete a file that is still open.
    FilePtr out(vuFOpen(target.c_str(), "wb", &rc));
    if (out == nullptr) return false;
    ok = vuCleanIo(cleaner, readFile, in.get(), writeFile, out.get()) == VXEC_OK && !ferror(in.get());
    // fflush stands first so that it runs even if cleaning already failed. It brings out write
    // errors, such as a full disk, that would otherwise show up only in fclose.
    ok = fflush(out.get()) == 0 && ok;
  }
  if (!ok) vuFileRemove(target.c_str());
  return ok;
}

bool nonEmptyFile(const std::string &path) {
  int32_t rc = VXEC_OK;
  // rc is read after vuFileSize has set it, which the left-to-right order of && guarantees. A file
  // whose size cannot be determined counts as empty.
  return vuIsFile(path.c_str()) && vuFileSize(path.c_str(), &rc) > 0 && rc == VXEC_OK;
}

}  // namespace

// Builds the ten-character form known from ls. Directories get "d" and all other types "-". Mode
// 0755 on a directory gives "drwxr-xr-x", and 04755 on a file gives "-rwsr-xr-x".
std::string modeText(uint32_t mode) {
  std::string text = S_ISDIR(mode) ? "d" : "-";
  const uint32_t rwx[3][3] = {{S_IRUSR, S_IWUSR, S_IXUSR}, {S_IRGRP, S_IWGRP, S_IXGRP}, {S_IROTH, S_IWOTH, S_IXOTH}};
  const uint32_t special[3] = {S_ISUID, S_ISGID, S_ISVTX};
  for (int who = 0; who < 3; ++who) {
    text += (mode & rwx[who][0]) != 0 ? 'r' : '-';
    text += (mode & rwx[who][1]) != 0 ? 'w' : '-';
    const bool exec = (mode & rwx[who][2]) != 0;
    const bool set = (mode & special[who]) != 0;
    const char mark = who == 2 ? 't' : 's';
    if (set) {
      // A special bit takes the place of the execute letter, and its case tells whether execute is
      // set too: 04755 shows "rws" for the owner, 04644 shows "rwS". The sticky bit uses t and T
      // in the last group.
      text += exec ? mark : static_cast<char>(std::toupper(mark));
    } else {
      text += exec ? 'x' : '-';
    }
  }
  return text;
}

std::string boxRootListing(const std::string &root, const std::set<std::string> &boxNames) {
  Listing listing;
  // Root and box names are brought into the decomposed form so they compare equal to what the walk
  // reports; a composed "ü" would otherwise never match "u" plus its combining mark. If the
  // conversion yields null, the original text is used.
  Text nfdRoot{vuStrToNfd(root.c_str())};
  listing.prefix = nfdRoot.text != nullptr ? nfdRoot.text : root;
  if (listing.prefix.empty() || listing.prefix.back() != '/') listing.prefix += '/';
  for (const std::string &name : boxNames) {
    Text nfd{vuStrToNfd(name.c_str())};
    listing.boxNames.insert(nfd.text != nullptr ? nfd.text : name);
  }
  vuFilteredFolderWalk(root.c_str(), VU_WALK_PRE_ORDER | VU_WALK_SKIP_TOP, findFlt, findLst, &listing);
  std::sort(listing.lines.begin(), listing.lines.end(), findSort);
  std::string text;
  for (const auto &line : listing.lines) text += line.second;
  return text;
}

// Copies the live database through SQLite's backup interface, which gives a consistent file even
// while the source is in use. Errors leave their reason behind, which createCleanDbCopy picks up
// with failureFromLastError.
int32_t saveMemDb(sqlite3 *db, const std::string &savePath) {
  if (db == nullptr) return VXEC_PARAMETER_NOT_SET;
  sqlite3 *raw = nullptr;
  int rc = sqlite3_open_v2(savePath.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  SqlitePtr target(raw);
  if (rc != SQLITE_OK) {
    return leaveReason(vu::failure(VXEC_CANNOT_OPEN_DB, VU_LOG_WARN, "Failed to open db at %s ec: %d error: '%s'",
                                   savePath.c_str(), rc, target == nullptr ? "" : sqlite3_errmsg(target.get())));
  }
  sqlite3_backup *backup = sqlite3_backup_init(target.get(), "main", db, "main");
  if (backup != nullptr) {
    // -1 copies all pages in a single step. The results of step and finish are not checked here
    // because SQLite records backup errors in the target connection, where sqlite3_errcode finds
    // them, including a failed init.
    sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
  }
  rc = sqlite3_errcode(target.get());
  if (rc != SQLITE_OK) {
    return leaveReason(vu::failure(VXEC_GENERAL, VU_LOG_WARN, "Failed to backup ec: %d error: '%s'", rc,
                                   sqlite3_errmsg(target.get())));
  }
  VU_LOG(VU_LOG_VERB, "Succesfully backed up db: %s to '%s'", sqlite3_db_filename(db, "main"), savePath.c_str());
  return VXEC_OK;
}

vu::Status createCleanDbCopy(settings *ctx, const std::string &debugLog) {
  std::lock_guard lock(diagMux);
  EngineConfig &config = configOf(ctx);
  EngineDb &databases = dbOf(ctx);
  VU_LOG(VU_LOG_VERB, "start log: %s", debugLog.c_str());
  const std::string mainCopy = config.tmpDir + "/koravel.sqlite";
  const std::string iniCopy = config.tmpDir + "/" + vuBaseName(config.iniFile.c_str());
  const std::string critCopy = config.tmpDir + "/error.log";
  const std::string hostCopy = config.tmpDir + "/koravel.log";
  // The order is fixed: the entry table below refers to the last three by index 1 to 3.
  const std::pair<DbCon *, std::string> dbs[] = {{threadDb(ctx), mainCopy},
                                                 {databases.actdb.get(), config.tmpDir + "/activity.sqlite"},
                                                 {databases.dldb.get(), config.tmpDir + "/download.sqlite"},
                                                 {databases.pulldb.get(), config.tmpDir + "/pulldata.sqlite"}};
  // Removed before the work and again at the end. Without the first pass, a file left by an
  // interrupted run could be packed as if it were fresh, since packing goes only by whether a
  // non-empty file exists.
  std::vector<std::string> scratch = {config.diagFindFile, iniCopy, critCopy, hostCopy};
  for (const auto &[db, path] : dbs) scratch.push_back(path);
  for (const std::string &path : scratch) vuFileRemove(path.c_str());

  for (const auto &[db, path] : dbs) {
    if (db == nullptr) continue;
    /* The package goes on without a copy that cannot be made. */
    if (const int32_t saved = saveMemDb(db->con, path); saved != VXEC_OK) {
      VU_LOG(VU_LOG_WARN, "leaving out a database copy: %s", failureFromLastError(saved).reason.c_str());
      vuFileRemove(path.c_str());
    }
  }

  std::set<std::string> boxNames;
  static const char *const namesSql = "select name from boxes";
  {
    Query q(threadDb(ctx), &namesSql);
    while (q.row()) boxNames.insert(q.text(0));
  }
  // The root is copied under confMux and the lock is released before the walk, which may take long
  // on a large box and would hold up other users of the configuration.
  std::string root;
  {
    std::lock_guard confLock(config.confMux);
    root = config.boxRoot;
  }
  const std::string listing = boxRootListing(root, boxNames);
  if (vuFileSetContents(config.diagFindFile.c_str(), listing.c_str(), listing.size()) != VXEC_OK) {
    VU_LOG(VU_LOG_WARN, "failed writing %s: %s", config.diagFindFile.c_str(), vuLastError());
    vuFileRemove(config.diagFindFile.c_str());
  }

  // The names were read from the live database, so losing this copy does not affect the listing.
  // Deleting the file is what keeps it out of the ZIP.
  if (vuFileExists(mainCopy.c_str())) {
    if (const vu::Status blanked = blankDbCopy(mainCopy); !blanked.ok()) {
      VU_LOG(VU_LOG_WARN, "the database copy %s is left out%s", mainCopy.c_str(), because(blanked).c_str());
      vuFileRemove(mainCopy.c_str());
    }
  }
  if (vuFileExists(config.iniFile.c_str()) && blankIniCopy(config.iniFile, iniCopy) != VXEC_OK) {
    VU_LOG(VU_LOG_WARN, "failed making a clean copy of %s", config.iniFile.c_str());
    vuFileRemove(iniCopy.c_str());
  }
  CleanerPtr cleaner = secretsCleaner(ctx);
  // Without a cleaner neither log is copied, so both are missing from the package.
  if (cleaner != nullptr) {
    cleanLogCopy(cleaner.get(), config.critLog, critCopy);
    if (!debugLog.empty()) cleanLogCopy(cleaner.get(), debugLog, hostCopy);
  }

  vu::Status status;
  vuFileRemove(config.diagZip.c_str());
  zipFile zf = zipOpen64(config.diagZip.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) {
    status = vu::failure(VXEC_CANT_WRITE, VU_LOG_CRIT, "failed to create zip file %s", config.diagZip.c_str());
  } else {
    const std::pair<std::string, const char *> entries[] = {
        {mainCopy, "koravel.sqlite"},    {dbs[1].second, "activity.sqlite"},
        {dbs[2].second, "download.sqlite"}, {dbs[3].second, "pulldata.sqlite"},
        {config.diagFindFile, nullptr},         {iniCopy, nullptr},
        {critCopy, "error.log"},            {hostCopy, "koravel.log"}};
    for (const auto &[path, name] : entries) {
      // This is how steps that failed or did not apply drop out: they leave no file, the entry is
      // skipped and the package still succeeds.
      if (!nonEmptyFile(path)) {
        VU_LOG(VU_LOG_VERB, "Skipping non existent or empty file %s", path.c_str());
        continue;
      }
      if (const int32_t rc = compressFile(zf, path.c_str(), name); rc != VXEC_OK) {
        status = vu::failure(rc, VU_LOG_CRIT, "failed to add %s to zip file %s", path.c_str(), config.diagZip.c_str());
        break;
      }
    }
    // Closing writes the ZIP's central directory and releases the handle, so it happens after a
    // failed entry too. status.ok() is tested second so that an earlier failure keeps its reason
    // while the close still runs.
    if (zipClose(zf, nullptr) != ZIP_OK && status.ok()) {
      status = vu::failure(VXEC_CANT_WRITE, VU_LOG_CRIT, "failed to finish zip file %s", config.diagZip.c_str());
    }
  }
  for (const std::string &path : scratch) vuFileRemove(path.c_str());
  return status;
}

}  // namespace kx

using namespace kx;

// A null logPath becomes an empty string, which leaves out the host's log.
int32_t kxDiagnostics(kxbCtx instance, const char *logPath, const char **diagPath) {
  clearReason();
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return KX_SETTLE(vu::Status(rc, {}, VU_LOG_VERB), "making the diagnostics package");
  rc = KX_SETTLE(createCleanDbCopy(ctx, logPath == nullptr ? "" : logPath), "making the diagnostics package");
  // The pointer refers to the string inside the instance's configuration: the caller must not free
  // it or use it after the instance is gone. It is set even when the build failed, so the return
  // code has to be checked first; without a valid instance it stays untouched.
  if (diagPath != nullptr) *diagPath = configOf(ctx).diagZip.c_str();
  return rc;
}
