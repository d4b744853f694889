/*
 * Reading one folder on disk (kx_folderread.h): the name filters of both
 * scans, one name per NFC key, and the listing with lstat.
 */
#include "kx_folderread.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kx_events.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_pull.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_unicode.h"
#include "vxec.h"

namespace kx {

namespace {

/* --- Names ------------------------------------------------------------------------------------- */

/* The NFC form of a name, its key among the folder's names; empty when it
 * has none. */
std::string nfcKey(std::string_view name) { return vu::nfcOf(name).value_or(std::string()); }

/* --- Reading a folder -------------------------------------------------------------------------- */

/* How the filters see a name. */
enum class NameVerdict { kTake, kIgnored, kBad };

/* The filters of both scans (hashFlt, syncFlt): an empty name, one the
 * ignore rule matches and one in which the invalid-name rule finds a match
 * are left out; so are names that are not UTF-8. */
NameVerdict nameFilter(settings *ctx, const std::string &folder, const std::string &name) {
  EngineConfig &config = configOf(ctx);
  if (name.empty() || name == "." || name == "..") return NameVerdict::kIgnored;
  if (!vu::wellFormedUtf8(name)) {
    VU_LOG(VU_LOG_WARN, "skipping '%s' in %s: not UTF-8", shownName(name).c_str(), folder.c_str());
    return NameVerdict::kBad;
  }
  /* The rules hold once the settings have set them up; their checks follow
   * the patterns without a regular expression, whose one shared matcher
   * every folder thread would wait for at every name. */
  if (config.ignoreMatchRx != nullptr && ignoredNamePart(name)) return NameVerdict::kIgnored;
  if (config.invalidFileFindRx != nullptr && refusedNamePart(name)) {
    VU_LOG(VU_LOG_WARN, "skipping invalid name '%s' in %s", shownName(name).c_str(), folder.c_str());
    return NameVerdict::kBad;
  }
  return NameVerdict::kTake;
}

/* `names` (sorted) without the second of two names that are one in NFC:
 * taking both would post one's content under the other's name, so only one
 * is read, the one named in NFC when there is one, and the user is told of
 * each one left out (234/324 with its path in the box `boxPath`). */
std::vector<std::string> oneNamePerKey(settings *ctx, const std::string &folder, const std::string &boxPath,
                                       const std::vector<std::string> &names) {
  std::unordered_map<std::string, size_t> taken; /* NFC key to its name's index */
  std::vector<bool> keep(names.size(), true);
  bool clash = false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!vu::wellFormedUtf8(names[i])) continue;
    const std::string key = nfcKey(names[i]);
    if (key.empty()) continue;
    auto [at, fresh] = taken.emplace(key, i);
    if (fresh) continue;
    clash = true;
    const bool better = names[i] == key && names[at->second] != key;
    keep[better ? at->second : i] = false;
    if (better) at->second = i;
  }
  if (!clash) return names;
  std::vector<std::string> out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (keep[i]) {
      out.push_back(names[i]);
      continue;
    }
    VU_LOG(VU_LOG_WARN, "%s/%s is left out: another name in the folder is the same in NFC", folder.c_str(),
           shownName(names[i]).c_str());
    if (!boxPath.empty()) warnFileOnce(ctx, VXEC_FILE_EXISTS, boxPath + "/" + names[i]);
  }
  return out;
}

}  // namespace

std::string resolveOnDisk(const std::string &base, const std::string &relative) {
  std::string path = base;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    const std::string part = relative.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) {
      if (slash >= relative.size()) break;
      continue;
    }
    struct stat st {};
    std::string found;
    for (const std::string &candidate : {part, vu::nfdOf(part).value_or(std::string())}) {
      if (!candidate.empty() && lstat((path + "/" + candidate).c_str(), &st) == 0) {
        found = candidate;
        break;
      }
    }
    if (found.empty()) {
      DIR *dir = opendir(path.c_str());
      if (dir == nullptr) return {};
      while (struct dirent *de = readdir(dir)) {
        const std::string name = de->d_name;
        if (vu::wellFormedUtf8(name) && vu::nfcOf(name) == part) {
          found = name;
          break;
        }
      }
      closedir(dir);
      if (found.empty()) return {};
    }
    path += "/" + found;
    if (slash >= relative.size()) break;
  }
  return path;
}

vu::Status readFolder(settings *ctx, const std::string &folder, bool sorted, const FolderReader &reader, dev_t *dev,
                      ino_t *ino) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return vu::failure(err == ENOENT || err == ENOTDIR || err == ELOOP ? VXEC_FILE_NOT_FOUND : VXEC_CANT_WRITE,
                       VU_LOG_WARN, "cannot open folder %s: %s", folder.c_str(), strerror(err));
  }
  struct stat self {};
  fstat(fd, &self);
  *dev = self.st_dev;
  *ino = self.st_ino;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    close(fd);
    return vu::failure(VXEC_CANT_WRITE, VU_LOG_WARN, "cannot read folder %s: %s", folder.c_str(), strerror(err));
  }
  std::vector<std::string> names;
  int32_t rc = VXEC_OK;
  const auto handle = [&](const std::string &name) -> int32_t {
    const NameVerdict verdict = nameFilter(ctx, folder, name);
    if (verdict == NameVerdict::kBad && !reader.boxPath.empty()) {
      /* A name no member could be given: the user hears of it once. */
      warnFileOnce(ctx, VXEC_INVALID_PATH_NAME, reader.boxPath + "/" + shownName(name));
    }
    if (verdict != NameVerdict::kTake) {
      /* A working file a killed writer left (placing holds the download
       * lock, so none of this engine's is being written now). */
      if (verdict == NameVerdict::kIgnored && vuRemoveOrphanTemporary(folder.c_str(), name.c_str())) {
        return VXEC_OK;
      }
      if (vu::wellFormedUtf8(name)) reader.skipped(nfcKey(name));
      return VXEC_OK;
    }
    DiskEntry de;
    de.name = name;
    de.key = nfcKey(name);
    if (de.key.empty()) {
      VU_LOG(VU_LOG_WARN, "skipping '%s' in %s: no NFC form", name.c_str(), folder.c_str());
      return VXEC_OK;
    }
    if (fstatat(dirfd(dir), name.c_str(), &de.st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      VU_LOG(VU_LOG_WARN, "Failed stat on %s/%s ec: %d - ignored", folder.c_str(), name.c_str(), err);
      reader.skipped(de.key);
      return VXEC_OK;
    }
    if (!S_ISDIR(de.st.st_mode) && !S_ISREG(de.st.st_mode)) {
      VU_LOG(VU_LOG_WARN, "skipping %s/%s: %s", folder.c_str(), name.c_str(),
             S_ISLNK(de.st.st_mode) ? "a symbolic link is not followed" : "neither file nor folder");
      reader.skipped(de.key);
      return VXEC_OK;
    }
    return reader.entry(de);
  };
  errno = 0;
  while (struct dirent *ent = readdir(dir)) {
    if (sorted) {
      names.emplace_back(ent->d_name);
    } else if ((rc = handle(ent->d_name)) != VXEC_OK) {
      break;
    }
    errno = 0;
  }
  if (rc == VXEC_OK && errno != 0) {
    const vu::Status failed =
        vu::failure(VXEC_CANT_WRITE, VU_LOG_WARN, "failed reading folder %s: %s", folder.c_str(), strerror(errno));
    closedir(dir);
    return failed;
  }
  if (rc == VXEC_OK && sorted) {
    std::sort(names.begin(), names.end());
    for (const std::string &name : oneNamePerKey(ctx, folder, reader.boxPath, names)) {
      if ((rc = handle(name)) != VXEC_OK) break;
    }
  }
  closedir(dir);
  /* An entry's answer: whoever gave it logged its failure. */
  return vu::Status(rc, {}, VU_LOG_VERB);
}

bool sameFolder(const std::string &folder, dev_t dev, ino_t ino) {
  struct stat st {};
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace kx
