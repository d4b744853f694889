/*
 * The pull queue, the last pulled ids, the pull lock, the pulled-path check
 * and the "pull" thread (kx_pull.h).
 */
#include "kx_pull.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cc_conventions.h"
#include "cc_encoding.h"
#include "cc_symmetric.h"
#include "kx_activity.h"
#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_download.h"
#include "kx_events.h"
#include "kx_record.h"
#include "kx_notify.h"
#include "kx_proto.h"
#include "kx_pullproc.h"
#include "kx_room.h"
#include "kx_versions.h"
#include "kx_wait.h"
#include "tk_pool.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vu_time.h"
#include "vu_unicode.h"
#include "vxec.h"

namespace kx {

namespace {

/* A pass of the thread lasts this long when the queue is empty: it sleeps
 * until a box is queued, a backed-off provider's retry is due, or the pass
 * ends. */
constexpr int64_t kPassMs = 10000;
constexpr int64_t kDiskCheckSeconds = 180;
constexpr int64_t kConflictCheckSeconds = 60;
constexpr int64_t kConflictLimitSeconds = 10;
/* A wait for a folder's pull lock sleeps until the folder thread or the
 * download thread lets go of the folder (both wake it); it looks again at
 * least this often all the same. */
constexpr int64_t kPullLockRecheckMs = 1000;
/* Pulls follow one another at least this far apart: a box queued again
 * while the last pull is this recent waits for the rest of the time, so a
 * burst of notifications (a member posting many files) is taken by a few
 * pulls rather than one each, while a change after a quiet spell is pulled
 * at once. A test that holds the engine clock still is never held back. */
constexpr int64_t kPullSpacingMs = 250;

DbCon *pullDb(settings *ctx) { return ctx->e->pulldb.get(); }

int64_t nowMicros(settings *ctx) { return engineNowMs(ctx) * 1000; }

/* Code points that are shown escaped: controls, and the marks that change
 * how the text around them reads (line and paragraph separators, the
 * direction marks, embeddings, overrides and isolates). */
bool escapedCodePoint(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

/* --- The work database ------------------------------------------------------------------ */

void makePullData(settings *ctx) {
  Engine *e = ctx->e;
  e->pulldb = dbMemOpen(ctx, "pulldb",
                        {"create table pullData (    box int not null,    tbl int not null,    node int not null,    "
                         "id int not null,    constraint `btn` unique(box,tbl,node) on conflict replace)",
                         "create table box (    uid text not null,    url text not null,    createStamp int not null,  "
                         "  running int default 0,    constraint `cuid` unique(uid) on conflict ignore)",
                         "create table provider (    url text not null,    retryStamp int default 0,    backOff int "
                         "default 0,    constraint `curl` unique(url) on conflict ignore)"});
  static std::atomic<const char *> seedSql{nullptr};
  sqlOnce(ctx, seedSql, [] {
    return format(
        "select b.id as bid, %d as type, u.nodeId as nodeId, max(u.serverId) as id from users u join boxes b on b.id "
        "= u.boxId where 0 = b.state & 0x%x group by uid, nodeId union select b.id as bid, %d as type, f.nodeId as "
        "nodeId, max(f.serverId) as id from files f join boxes b on b.id = f.boxId where 0 = b.state & 0x%x group by "
        "uid, nodeId union select b.id as bid, %d as type, v.nodeId as nodeId, max(v.serverId) as id from versions v "
        "join files f on f.id = v.fileId join boxes b on b.id = f.boxId where 0 = b.state & 0x%x group by uid, "
        "v.nodeId union select b.id as bid, %d as type, e.nodeId as nodeId, max(e.serverId) as id from events e join "
        "boxes b on b.id = e.boxId where 0 = b.state & 0x%x group by bid, nodeId order by bid, nodeId",
        kPullUsers, static_cast<unsigned>(kBoxRemoving), kPullFiles, static_cast<unsigned>(kBoxRemoving),
        kPullVersions, static_cast<unsigned>(kBoxRemoving), kPullEvents, static_cast<unsigned>(kBoxRemoving));
  });
  struct Row {
    int64_t box, tbl, node, id;
  };
  std::vector<Row> rows;
  {
    Query q(threadDb(ctx), &seedSql);
    while (q.row()) rows.push_back({q.int64(0), q.int64(1), q.int64(2), q.int64(3)});
  }
  for (const Row &row : rows) {
    if (row.id > 0) setPullId(ctx, row.box, static_cast<int32_t>(row.tbl), row.node, row.id);
  }
  VU_LOG(VU_LOG_VERB, "seeded %zu last pulled ids", rows.size());
}

void freePullData(settings *ctx) {
  if (pullDb(ctx) == nullptr) return;
  static const char *const sql = "delete from pullData";
  Query(pullDb(ctx), &sql).step();
}

int64_t getPullId(settings *ctx, int64_t boxId, int32_t tbl, int64_t node) {
  if (pullDb(ctx) == nullptr) return 0;
  static const char *const sql = "select id from pullData where box = ? and tbl = ? and node = ?";
  Query q(pullDb(ctx), &sql);
  q.bind(boxId, tbl, node);
  return q.row() ? q.int64(0) : 0;
}

void setPullId(settings *ctx, int64_t boxId, int32_t tbl, int64_t node, int64_t id) {
  if (pullDb(ctx) == nullptr) return;
  static const char *const sql = "insert into pullData (box, tbl, node, id) values (?, ?, ?, ?)";
  Query(pullDb(ctx), &sql).bind(boxId, tbl, node, id).step();
  if (tbl == kPullVersions) {
    /* Strictly later than the last stamp, so that a stopped test clock
     * still shows that a version was stored. */
    std::atomic<uint64_t> &last = ctx->e->lastVersion;
    uint64_t seen = last.load();
    uint64_t next = 0;
    do {
      const uint64_t now = static_cast<uint64_t>(nowMicros(ctx));
      next = now > seen ? now : seen + 1;
    } while (!last.compare_exchange_weak(seen, next));
  }
}

void deactivateStat(settings *ctx, int64_t boxId) {
  if (pullDb(ctx) == nullptr) return;
  static const char *const sql = "delete from pullData where box = ?";
  Query(pullDb(ctx), &sql).bind(boxId).step();
}

/* --- The queue -------------------------------------------------------------------------- */

void queuePull(settings *ctx, const char *url, const char *uid) {
  if (pullDb(ctx) == nullptr || vuStrEmpty(url) || vuStrEmpty(uid)) return;
  VU_LOG(VU_LOG_VERB, "uid: %s", uid);
  static const char *const sqlProvider = "insert into provider (url) values (?) on conflict do nothing";
  Query(pullDb(ctx), &sqlProvider).bind(url).step();
  static const char *const sqlBox =
      "insert into box (uid, url, createStamp) values (?, ?, strftime('%s')) on conflict (uid) do update set "
      "running = 0";
  Query(pullDb(ctx), &sqlBox).bind(uid, url).step();
  ctx->e->pullQueue.store(true);
  ctx->e->pullQueued.fetch_add(1);
  wakeWaiters(ctx, Waiter::pull);
}

int32_t queueBoxPull(settings *ctx, int64_t boxId) {
  if (pullDb(ctx) == nullptr) return VXEC_INVALID_STATE;
  static const char *const sql =
      sqlBits<"select uid, providerUrl from boxes where id = ? and 0 = state & 0x%x and uid <> ''", kBoxRemoving>;
  std::string uid, url;
  {
    Query q(threadDb(ctx), &sql);
    q.bind(boxId);
    if (q.row()) {
      uid = q.text(0);
      url = q.text(1);
    }
  }
  if (uid.empty()) return VXEC_BOX_NOT_FOUND;
  queuePull(ctx, url.c_str(), uid.c_str());
  return VXEC_OK;
}

void unqueuePull(settings *ctx, const char *url, const char *uid) {
  if (pullDb(ctx) == nullptr) return;
  static const char *const sqlDel = "delete from box where running = 1 and uid = ?";
  Query(pullDb(ctx), &sqlDel).bind(uid).step();
  static const char *const sqlReset = "update provider set backoff = 0, retryStamp = 0 where url = ?";
  Query(pullDb(ctx), &sqlReset).bind(url).step();
  /* Cleared before the look, so that a box queued meanwhile leaves it set. */
  ctx->e->pullQueue.store(false);
  static const char *const sqlAny = "select uid from box";
  Query q(pullDb(ctx), &sqlAny);
  if (q.row()) ctx->e->pullQueue.store(true);
}

namespace {

/* requeuePull: the box waits again, its provider backs off. */
void requeuePull(settings *ctx, const std::string &url, const std::string &uid) {
  VU_LOG(VU_LOG_VERB, "requeuing url: %s uid: %s", url.c_str(), uid.c_str());
  static const char *const sqlGet = "select backoff from provider where url = ?";
  bool found = false;
  int64_t backOff = 0;
  {
    Query q(pullDb(ctx), &sqlGet);
    q.bind(url);
    if (q.row()) {
      found = true;
      backOff = q.int64(0);
    }
  }
  if (!found) {
    VU_LOG(VU_LOG_CRIT, "No backoff record for '%s'. Something is wrong.", url.c_str());
    return;
  }
  if (backOff <= 0) {
    backOff = 1;
  } else if (backOff < kPullMaxBackOff) {
    backOff *= 2;
  }
  static const char *const sqlSet = "update provider set backoff = ?, retryStamp = ? where url = ?";
  Query(pullDb(ctx), &sqlSet).bind(backOff, engineNowSec(ctx) + backOff, url).step();
  static const char *const sqlWait = "update box set running = 0 where uid = ?";
  Query(pullDb(ctx), &sqlWait).bind(uid).step();
}

/* readPullQueue: the oldest box whose provider does not back off, marked
 * running. The retry stamps are engine-clock seconds, compared with the
 * engine clock (a test moves time by it). */
bool readPullQueue(settings *ctx, std::string *url, std::string *uid) {
  static const char *const sql =
      "select b.url, b.uid from box b join provider p on b.url = p.url where ? >= p.retryStamp order by "
      "b.createStamp limit 1";
  {
    Query q(pullDb(ctx), &sql);
    q.bind(engineNowSec(ctx));
    if (!q.row()) return false;
    *url = q.text(0);
    *uid = q.text(1);
  }
  static const char *const sqlRun = "update box set running = 1 where uid = ?";
  Query(pullDb(ctx), &sqlRun).bind(*uid).step();
  return true;
}

/* The engine millisecond at which the earliest queued box whose provider
 * backs off is due again; 0 when none is queued. */
msec_t nextRetryMs(settings *ctx) {
  static const char *const sql = "select min(p.retryStamp) from box b join provider p on b.url = p.url";
  Query q(pullDb(ctx), &sql);
  return q.row() && !q.isNull(0) ? static_cast<msec_t>(q.int64(0)) * 1000 : 0;
}

/* True while the folder with activity id `id` is held by a folder thread
 * or the download thread. */
bool folderHeld(settings *ctx, int64_t id) {
  static const char *const sql = "select state from activity where id = ?";
  int64_t state = 0;
  {
    Query q(ctx->e->actdb.get(), &sql);
    q.bind(id);
    if (q.row()) state = q.int64(0);
  }
  return (state & kActFolderLock) != 0 || checkDownloadLock(ctx, id);
}

}  // namespace

/* --- The pull lock ---------------------------------------------------------------------- */

int64_t setPullLock(settings *ctx, int64_t boxId, const char *filePart, bool folder, bool settle) {
  Engine *e = ctx->e;
  if (filePart == nullptr) filePart = "";
  static const char *const sql =
      sqlBits<"select id, serverId from files where boxId = ? and name = ? and 0 = perms & 0x%x", PermDeleted>;
  int64_t id = 0, serverId = 0;
  {
    Query q(threadDb(ctx), &sql);
    q.bind(boxId, filePart);
    if (q.row()) {
      id = q.int64(0);
      serverId = q.int64(1);
    }
  }
  if (id == 0 || e->actdb == nullptr) {
    VU_LOG(VU_LOG_VERB, "no record? maybe box gone.");
    return 0;
  }
  setActivity(ctx, id, boxId, filePart, serverId, kActPullLock | kActQuiet | (settle ? kActSettle : 0));
  sec_t folderLogged = 0, downloadLogged = 0;
  for (;;) {
    static const char *const sqlState = "select state from activity where id = ?";
    int64_t state = 0;
    {
      Query sel(e->actdb.get(), &sqlState);
      sel.bind(id);
      if (sel.row()) state = sel.int64(0);
    }
    const sec_t now = engineNowSec(ctx);
    if (state & kActFolderLock) {
      if (now != folderLogged) VU_LOG(VU_LOG_VERB, "Waiting for folder lock to vanish");
      folderLogged = now;
    } else if (checkDownloadLock(ctx, id)) {
      if (now != downloadLogged) VU_LOG(VU_LOG_VERB, "Waiting for download lock to vanish");
      downloadLogged = now;
    } else {
      if (folder) {
        notePulledChange(ctx, id);
        setActivity(ctx, id, boxId, filePart, serverId, kActFolderChange);
      }
      return id;
    }
    /* Asleep until the folder is let go (the folder thread's release of
     * its lock and the download thread's wake this wait). The wait ends
     * with the instance: the mark is withdrawn, and the caller, seeing
     * quit, leaves the folder alone. */
    waitWake(ctx, Waiter::folderLock, kPullLockRecheckMs, [&] { return !folderHeld(ctx, id); });
    if (e->quit.load()) {
      VU_LOG(VU_LOG_INFO, "pull lock on '%s' given up: the engine stops", filePart);
      clearPullLock(ctx, id);
      return 0;
    }
  }
}

int32_t clearPullLock(settings *ctx, int64_t actId) {
  if (actId == 0 || ctx->e->actdb == nullptr) return VXEC_OK;
  static const char *const sql = sqlBits<"update activity set state = state & ~0x%x where id = ?", kActPullLock>;
  Query(ctx->e->actdb.get(), &sql).bind(actId).step();
  /* The folder may be picked again (a marking made under the lock waits
   * for no time of its own), and the files waiting to be placed in it may
   * go. */
  activityChanged(ctx);
  dlFolderReleased(ctx, actId);
  return VXEC_OK;
}

namespace {

std::atomic<uint64_t> &pulledSlot(settings *ctx, int64_t folderId) {
  auto &slots = ctx->e->pulledChanges;
  return slots[static_cast<uint64_t>(folderId) % slots.size()];
}

}  // namespace

void notePulledChange(settings *ctx, int64_t actId) {
  if (actId != 0) pulledSlot(ctx, actId).fetch_add(1);
}

uint64_t pulledChanges(settings *ctx, int64_t folderId) { return pulledSlot(ctx, folderId).load(); }

/* --- Pulled paths ----------------------------------------------------------------------- */

namespace {

/* The value of a hexadecimal digit (checked by the caller). */
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

}  // namespace

int32_t decryptPulledField(const char *boxKey, std::string_view recipe, std::string_view hex, std::string *out) {
  if (boxKey == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  return PulledFieldDecryptor(boxKey).decrypt(recipe, hex, out);
}

PulledFieldDecryptor::PulledFieldDecryptor(std::string boxKey) : boxKey_(std::move(boxKey)) {}

PulledFieldDecryptor::~PulledFieldDecryptor() { ccDecryptorFree(keyed_); }

int32_t PulledFieldDecryptor::decrypt(std::string_view recipe, std::string_view hex, std::string *out) {
  if (out == nullptr) return VXEC_PARAMETER_NOT_SET;
  out->clear();
  const size_t bar = recipe.find('|');
  if (bar == std::string_view::npos) return VXEC_INVALID_PARAMETER;
  if (hex.empty()) return VXEC_OK;
  if (hex.size() % 32 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return VXEC_INVALID_PARAMETER;
  }
  const std::string_view alg = recipe.substr(0, bar);
  const std::string iv(recipe.substr(bar + 1));
  if (!tried_ || alg != alg_) {
    keyed_ = ccDecryptorFree(keyed_);
    tried_ = true;
    alg_.assign(alg);
    /* keyed_ stays empty for an algorithm the keyed cipher does not take. */
    ccDecryptorNew(alg_.c_str(), boxKey_.c_str(), CC_PAD_ZEROS, &keyed_);
  }
  /* The digits are checked above and read here: the library's decoder
   * costs more than the decryption of a name. */
  std::string bytes(hex.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(hexDigit(hex[2 * i]) << 4 | hexDigit(hex[2 * i + 1]));
  }
  size_t size = bytes.size();
  std::string plain(size, '\0');
  const int32_t rc =
      keyed_ != nullptr
          ? ccDecryptorRun(keyed_, bytes.data(), bytes.size(), iv.c_str(), plain.data(), &size)
          : ccDecryptBytes(alg_.c_str(), bytes.data(), bytes.size(), boxKey_.c_str(), plain.data(), &size,
                           CC_PAD_ZEROS, CC_ENC_RAW, iv.c_str());
  if (rc != VXEC_OK) return rc;
  plain.resize(size);
  /* Zero padding beyond the removed block remainder: a whole block of
   * zeros is padding too. An inner NUL stays for the path check. */
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  *out = std::move(plain);
  return VXEC_OK;
}

std::string shownName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  uint32_t cp = 0;
  for (size_t i = 0; i < name.size();) {
    const size_t length = vu::utf8At(name, i, &cp);
    if (length == 0) {
      const unsigned char byte = static_cast<unsigned char>(name[i++]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else if (escapedCodePoint(cp)) {
      out += cp < 0x80 ? "\\x" : "\\u";
      for (int shift = cp < 0x80 ? 4 : 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
      i += length;
    } else {
      out.append(name.substr(i, length));
      i += length;
    }
  }
  return out;
}

namespace {

/* The bytes of a line end that a "$" of the rule's pattern also matches
 * before, at the very end of a name: U+0085, U+2028 or U+2029 (the ASCII
 * line ends are controls, refused on their own); 0 for none. */
size_t finalLineEnd(std::string_view name) {
  if (name.ends_with("\xC2\x85")) return 2;
  if (name.ends_with("\xE2\x80\xA8") || name.ends_with("\xE2\x80\xA9")) return 3;
  return 0;
}

bool equalsAsciiCaseless(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

/* A device name: "con", "nul", "prn", "lpt1" to "lpt9", "com1" to "com9",
 * in any case. */
bool deviceName(std::string_view name) {
  if (name.size() == 3) {
    return equalsAsciiCaseless(name, "con") || equalsAsciiCaseless(name, "nul") || equalsAsciiCaseless(name, "prn");
  }
  return name.size() == 4 && name[3] >= '1' && name[3] <= '9' &&
         (equalsAsciiCaseless(name.substr(0, 3), "lpt") || equalsAsciiCaseless(name.substr(0, 3), "com"));
}

}  // namespace

bool refusedNamePart(std::string_view name) {
  for (const char c : name) {
    if ((c >= 0x01 && c <= 0x1F) || std::string_view("/?<>\\:*|\"").find(c) != std::string_view::npos) return true;
  }
  if (name.starts_with(' ')) return true;
  /* The ends "$" matches at: the end, and before a final line end. */
  const size_t lineEnd = finalLineEnd(name);
  for (const size_t end : {name.size(), name.size() - lineEnd}) {
    if (end > 0 && (name[end - 1] == '.' || name[end - 1] == ' ')) return true;
    if (deviceName(name.substr(0, end))) return true;
    if (lineEnd == 0) break;
  }
  return false;
}

namespace {

/* Whether `text` holds a line end: U+000A to U+000D, U+0085, U+2028 or
 * U+2029. */
bool hasLineEnd(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x0A && c <= 0x0D) return true;
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      return true;
    }
  }
  return false;
}

/* Whether `name` is `lower` (lower-case ASCII) under case folding: either
 * case of an ASCII letter, the Kelvin sign (U+212A) for "k", the long s
 * (U+017F) for "s". */
bool foldsTo(std::string_view name, std::string_view lower) {
  size_t at = 0;
  for (const char want : lower) {
    const std::string_view rest = name.substr(std::min(at, name.size()));
    if (rest.empty()) return false;
    const char c = rest.front();
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == want) {
      ++at;
    } else if (want == 'k' && rest.starts_with("\xE2\x84\xAA")) {
      at += 3;
    } else if (want == 's' && rest.starts_with("\xC5\xBF")) {
      at += 2;
    } else {
      return false;
    }
  }
  return at == name.size();
}

}  // namespace

bool ignoredNamePart(std::string_view name) {
  if (name.empty()) return false;
  if ((name.front() == '~' || name.front() == '.') && !hasLineEnd(name.substr(1))) return true;
  if ((name.back() == '~' || name.back() == '.') && !hasLineEnd(name.substr(0, name.size() - 1))) return true;
  return foldsTo(name, "desktop.ini") || foldsTo(name, "thumbs.db");
}

int32_t checkPulledPath(settings *ctx, int64_t boxId, std::string_view path, bool decrypted, bool mayBeRoot,
                        const char *what) {
  const char *kind = what == nullptr ? "record" : what;
  auto refuse = [&](const char *why) {
    const std::string shown = shownName(path);
    VU_LOG(VU_LOG_WARN, "skipping pulled %s of box %lld: %s ('%s')", kind, static_cast<long long>(boxId), why,
           shown.c_str());
    /* A name that did not decrypt names nothing the user could find. */
    if (decrypted && ctx != nullptr) {
      vu::UniqueText boxName(getBoxNameFromBoxId(ctx, boxId));
      warnFileOnce(ctx, VXEC_INVALID_PATH_NAME, boxName == nullptr ? shown : std::string(boxName.get()) + "/" + shown);
    }
    return VXEC_INVALID_PATH_NAME;
  };
  if (!decrypted) return refuse("its name does not decrypt");
  if (path.empty()) return mayBeRoot ? VXEC_OK : refuse("an empty path");
  if (path.find('\0') != std::string_view::npos) return refuse("a NUL in its path");
  if (!vu::wellFormedUtf8(path)) return refuse("a path that is not UTF-8");
  if (path.front() == '/') return refuse("an absolute path");
  size_t from = 0;
  for (;;) {
    const size_t slash = path.find('/', from);
    const std::string_view part =
        path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (part.empty()) return refuse("an empty path component");
    if (part == "." || part == "..") return refuse("a '.' or '..' component");
    /* The rule holds once the settings have set it up. */
    if (ctx != nullptr && ctx->e->invalidFileFindRx != nullptr && refusedNamePart(part)) {
      return refuse("a name the invalid-name rule refuses");
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return VXEC_OK;
}

/* --- Conflicts -------------------------------------------------------------------------- */

bool checkConflicts(settings *ctx) {
  const sec_t limit = engineNowSec(ctx) + kConflictLimitSeconds;
  VU_LOG(VU_LOG_VERB, "Will check for conflicts until %ld", static_cast<long>(limit));
  DbCon *db = threadDb(ctx);
  /* A version its author gave up and posted again is no sibling of the
   * one posted in its place (kx_versions.h): the two are no conflict. */
  static const char *const sql = sqlBits<
      "select b.email, u.email, v.parent, v.id from boxes b join files f on f.boxId = b.id join versions v on "
      "v.fileId = f.id join users u on u.id = v.userId and u.boxId = b.id where not " KX_VERSION_WITHDRAWN_SQL
      " and (v.fileId, v.parent) in (  select v.fileId, v.parent  from versions v  where 0 = v.state & 0x%x and "
      "v.microtime is not null and not " KX_VERSION_WITHDRAWN_SQL "  group by v.fileId, v.parent  having "
      "count(v.parent) > 1) order by f.boxId, v.fileId, v.parent, v.microTime",
      kVersionConflictChecked>;
  struct Sibling {
    int64_t id;
    bool mine;
  };
  std::vector<Sibling> recorded;
  {
    Query q(db, &sql);
    std::string previous;
    bool first = true;
    while (q.row()) {
      const std::string parent = q.text(2);
      if (!first && parent == previous) recorded.push_back({q.int64(3), q.text(0) == q.text(1)});
      previous = parent;
      first = false;
    }
  }
  for (const Sibling &sib : recorded) {
    if (sib.mine) {
      static const char *const sqlSucc =
          "select x.id from versions v join versions w on w.parent = v.parent join versions x on x.parent = "
          "w.objectName where v.id = ?";
      bool hasSuccessor = false;
      {
        Query succ(db, &sqlSucc);
        succ.bind(sib.id);
        hasSuccessor = succ.row();
      }
      if (hasSuccessor) {
        static const char *const sqlOthers =
            "select a.name || ' <' || a.email  || '>', o.modDate, b.name || '/' || f.name from boxes b join files f "
            "on f.boxId = b.id join versions v on v.fileId = f.id join versions o on o.parent = v.parent and o.id != "
            "v.id join users a on a.boxId = b.id and a.id = o.userId where v.id = ?";
        Query others(db, &sqlOthers);
        others.bind(sib.id);
        while (others.row()) {
          vu::UniqueJson json(vuJsonStart(true));
          vuJsonSetKeyStr(json.get(), "file", others.str(2));
          vuJsonSetKeyStr(json.get(), "date", others.str(1));
          vuJsonSetKeyStr(json.get(), "author", others.str(0));
          const char *out = nullptr;
          if (vuJsonWrite(json.get(), &out) == VXEC_OK) aevPushText(ctx, kEventWarning, VXEC_FILE_CONFLICT, out);
        }
      }
    }
    static const char *const sqlMark =
        sqlBits<"update versions set state = state | 0x%x where id = ?", kVersionConflictChecked>;
    Query(db, &sqlMark).bind(sib.id).step();
    if (engineNowSec(ctx) > limit) {
      VU_LOG(VU_LOG_WARN, "aborting conflict checks after it timed out");
      return false;
    }
  }
  return true;
}

/* --- The thread ------------------------------------------------------------------------- */

bool pulledSince(settings *ctx, const std::string &uid, int64_t sinceMs) {
  Engine *e = ctx->e;
  std::lock_guard lock(e->pulledMux);
  const auto found = e->pulledThrough.find(uid);
  return found != e->pulledThrough.end() && found->second >= sinceMs;
}

/* How long a post whose answer was lost waits for a pull that goes
 * through before it is sent again all the same. */
constexpr int64_t kUnansweredPatienceMs = 120000;

void noteUnanswered(settings *ctx, const std::string &key, int64_t sentAtMs) {
  std::lock_guard lock(ctx->e->pulledMux);
  ctx->e->unanswered[key] = sentAtMs;
}

void forgetUnanswered(settings *ctx, const std::string &key) {
  std::lock_guard lock(ctx->e->pulledMux);
  ctx->e->unanswered.erase(key);
}

void settleFailedPost(settings *ctx, const std::string &key, const char *url, const char *uid) {
  if (boxAnswered()) {
    forgetUnanswered(ctx, key);
  } else {
    queuePull(ctx, url, uid);
  }
}

bool answersSettled(settings *ctx, const char *url, const char *uid, const std::string &key) {
  Engine *e = ctx->e;
  if (uid == nullptr) return true;
  {
    std::lock_guard lock(e->pulledMux);
    int64_t since = e->startedMs;
    if (const auto left = e->unanswered.find(key); left != e->unanswered.end()) since = std::max(since, left->second);
    if (since <= 0) return true;
    const auto pulled = e->pulledThrough.find(uid);
    if (pulled != e->pulledThrough.end() && pulled->second >= since) return true;
    /* A box whose pulls keep stopping at a record they cannot apply must
     * not hold its changes back for ever: a doubled record is mended
     * by hand, a change never posted is lost. */
    const auto replied = e->pulledReplied.find(uid);
    if (replied != e->pulledReplied.end() && replied->second >= since &&
        static_cast<int64_t>(vuTimeMs()) - since > kUnansweredPatienceMs) {
      VU_LOG(VU_LOG_WARN, "%s is posted again: no pull of %s went through since it got no answer", key.c_str(), uid);
      return true;
    }
  }
  VU_LOG(VU_LOG_VERB, "%s waits for a pull of %s: an earlier post of it may have arrived", key.c_str(), uid);
  queuePull(ctx, url, uid);
  return false;
}

bool pullNextBox(settings *ctx) {
  Engine *e = ctx->e;
  if (!e->pullQueue.load()) return false;
  std::string url, uid;
  if (!readPullQueue(ctx, &url, &uid)) return false;
  setPullStamp(engineNowSec(ctx));
  pushBoxEvent(ctx, uid.c_str(), kBoxEvDequeued, 1);
  VU_LOG(VU_LOG_INFO, "Dequeued url: %s uid: %s for pulling", url.c_str(), uid.c_str());
  int32_t rc = VXEC_OK;
  for (;;) {
    bool hasMore = false;
    rc = pullProcessor(ctx, uid.c_str(), &hasMore);
    if (!hasMore || e->quit.load()) break;
    VU_LOG(VU_LOG_VERB, "Next run now because there were truncated records");
  }
  if (rc == VXEC_OK) {
    pushBoxEvent(ctx, uid.c_str(), kBoxEvPullDone, engineNowSec(ctx));
    unqueuePull(ctx, url.c_str(), uid.c_str());
  } else if (rc == VXEC_INVALID_CREDENTIALS || rc == VXEC_BOX_NOT_FOUND) {
    unqueuePull(ctx, url.c_str(), uid.c_str());
  } else {
    requeuePull(ctx, url, uid);
  }
  dlReady(ctx, pullStamp());
  return true;
}

void pullThread(settings *ctx) {
  Engine *e = ctx->e;
  vuThreadSetName("pull");
  getThreadCtx(ctx);
  sec_t nextDiskCheck = 0, nextConflictCheck = 0;
  uint64_t checkedVersion = 0;
  msec_t lastPullMs = 0;
  while (!e->quit.load()) {
    const msec_t passStart = engineNowMs(ctx);
    /* The pull writes the database in the configuration folder and
     * folders in the box root: it pauses while either is short of room. */
    std::string root;
    {
      std::lock_guard lock(e->confMux);
      root = e->boxRoot;
    }
    if (!waitForRoom(ctx, e->configDir, 0) || !waitForRoom(ctx, root, 0)) break;
    if (engineNowSec(ctx) >= nextDiskCheck) {
      cpReap();
      nextDiskCheck = engineNowSec(ctx) + kDiskCheckSeconds;
    }
    bool logged = false;
    while (!e->quit.load()) {
      /* Read before the queue is looked at: a box queued after the look
       * ends the sleep below. */
      const uint64_t queued = e->pullQueued.load();
      const msec_t spacedUntil = e->testNowMs.load() != 0 ? 0 : lastPullMs + kPullSpacingMs;
      if (engineNowMs(ctx) >= spacedUntil && pullNextBox(ctx)) {
        lastPullMs = engineNowMs(ctx);
        break;
      }
      const int64_t clockBefore = e->testNowMs.load();
      const msec_t passEnd = passStart + kPassMs;
      const msec_t left = passEnd - engineNowMs(ctx);
      if (left <= 0) break;
      msec_t wakeAt = passEnd;
      if (e->pullQueue.load()) {
        const msec_t retry = nextRetryMs(ctx);
        if (retry > 0 && retry < wakeAt) wakeAt = retry;
        if (spacedUntil > engineNowMs(ctx) && spacedUntil < wakeAt) wakeAt = spacedUntil;
      }
      if (!logged) VU_LOG(VU_LOG_DBUG, "Would wait %d ms for next run", static_cast<int>(left));
      logged = true;
      waitWakeSince(ctx, Waiter::pull, clockBefore, realMsUntil(ctx, wakeAt, kPassMs),
                    [&] { return e->pullQueued.load() != queued; });
    }
    if (e->quit.load()) break;
    if (engineNowSec(ctx) >= nextConflictCheck) {
      const uint64_t stamp = e->lastVersion.load();
      if (stamp > checkedVersion) {
        if (checkConflicts(ctx)) {
          checkedVersion = stamp;
          nextConflictCheck = engineNowSec(ctx) + kConflictCheckSeconds;
        }
      } else {
        nextConflictCheck = engineNowSec(ctx) + kConflictCheckSeconds;
      }
    }
  }
}

}  // namespace kx
