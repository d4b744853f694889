/*
 * The work records the synchronisation modules hand each other: the
 * comparison record of one folder entry (dbfs, its database side and its
 * disk side), the version-post context of one upload (verpostctx) and the
 * download request of one object (dlReq). They never leave the engine, so
 * they own their texts as std::string; an empty text stands for an absent
 * one. Each record is used by one thread at a time and handed over whole.
 */
#ifndef KX_RECORDS_H
#define KX_RECORDS_H

#include <stdint.h>
#include <time.h>

#include <memory>
#include <string>
#include <string_view>

#include "kx_bits.h" /* FilePerm */
#include "kx_boxes.h"

struct settings;

namespace kx {

/* Owns a box credentials record (kx_boxes.h). */
struct BoxCredsFree {
  void operator()(boxCreds *box) const { freeBoxCredentials(box); }
};
using BoxCredsPtr = std::unique_ptr<boxCreds, BoxCredsFree>;

/* A file time as the records write it ("%Y-%m-%d %H:%M:%S", UTC); times at
 * and before 1970 too. Empty when the time cannot be written. */
inline std::string utcText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  char buffer[32];
  if (gmtime_r(&t, &parts) == nullptr || strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts) == 0) return {};
  return buffer;
}

/* One side of a folder entry: as the database has it or as the disk has it. */
struct fileAttr {
  std::string boxPath; /* box name "/" path in the box */
  uint32_t perms = 0;  /* FilePerm bits */
  int64_t size = 0;
  std::string date;   /* "%Y-%m-%d %H:%M:%S", UTC */
  std::string chkSum; /* SHA-1 of the content, hexadecimal */

  /* The path in the box: boxPath after the box name and its "/"; empty for
   * a box's top folder. */
  std::string_view filePart() const {
    const size_t slash = boxPath.find('/');
    return slash == std::string::npos ? std::string_view() : std::string_view(boxPath).substr(slash + 1);
  }
};

/* The comparison record of one folder entry. An entry new on disk has only
 * its disk side (id 0); one missing on disk only its database side. */
struct dbfs {
  uint64_t tag = 0; /* serial number, for the log only */
  int64_t boxId = 0;
  std::string boxName;
  std::string url; /* provider URL, ends in "/" */
  int64_t id = 0, serverId = 0, nodeId = 0; /* the files row; 0 when none */
  int32_t state = 0;  /* files.state */
  int32_t vState = 0; /* the current version's state */
  std::string objectName; /* the current version's object name */
  bool canDelete = false;
  bool readOnly = false;
  fileAttr db, fs;
  int64_t fileAge = 0; /* the disk entry's modification time, UTC seconds */
  std::string diskPath; /* the disk entry's full path as named on disk (fs.boxPath is NFC) */
  uint64_t diskDev = 0, diskIno = 0; /* the disk entry's identity; 0 when not read */
};

class SendingMeter; /* kx_post.h */

/* The context of one version post: the upload folder and the files in it,
 * the version's recipe and the provider's object name. */
struct verpostctx {
  std::string myUpDir;     /* the post or upload folder */
  std::string tmpFile;     /* its prepared copy ("file") */
  std::string objNameFile; /* its "objectName" */
  std::string cipher;      /* recipe: "cbc-aes-256|" and the IV in hex */
  std::string objName;     /* object name given by the provider */
  std::string cacheFile, cacheFileTmp, cacheSum;
  std::string sumFile, cipherFile, doneFile;
  std::string fullBoxPath; /* the box file */
  std::string fsChkSum;    /* SHA-1 of the prepared copy */
  std::string fullChunk1Path, chunk1; /* the first chunk: path and name */
  std::string uploadDir;
  BoxCredsPtr box;
  /* The count of the bytes the version's request sent (postUpdateFile),
   * which shows the file's upload under way until its first chunk is
   * recorded as taken (SendingMeter::removeTaken); NULL before the
   * request and after a failed one. */
  std::shared_ptr<SendingMeter> sending;

  /* The IV part of the recipe (after the first "|"); empty without one. */
  std::string_view iv() const {
    const size_t bar = cipher.find('|');
    return bar == std::string::npos ? std::string_view() : std::string_view(cipher).substr(bar + 1);
  }
};

/* One object to fetch: a version of a file, into the cache and (unless
 * cacheOnly) into the box folder. */
struct dlReq {
  settings *ctx = nullptr;
  bool cacheOnly = false;
  std::string urlSl; /* provider URL, ends in "/" */
  std::string boxName;
  std::string uid;
  int64_t boxId = 0;
  int64_t fileId = 0;
  int64_t folderId = 0;
  std::string fileName; /* path of the file in the box */
  int32_t filePerms = 0;
  int32_t fileState = 0;
  int64_t versionId = 0;
  uint64_t size = 0;
  std::string modDate;
  std::string chkSum;
  std::string objectName;
  std::string cipher;
  int32_t versionState = 0;
  std::string boxPath;  /* boxName "/" fileName */
  std::string fullPath; /* box root "/" boxPath */
  std::string objPath;  /* the object's cache path */
  std::string inDir;    /* download folder "/" objectName: the fetched chunks */
  std::string fsChkSum; /* SHA-1 of the cached object before fetching */
  /* The placing temporary beside the target into which dlGet joined the
   * version's content, proven against size and SHA-1 and flushed, for
   * placing to take as it is (kx_place.h beginJoinBeside); empty when the
   * content went to objPath. */
  std::string joinedBeside;
};

}  // namespace kx

#endif
