/*
 * Reading one folder on disk for the folder thread (kx_folder.h). A folder
 * run and its quick scan both list the folder's direct entries through
 * readFolder, which hands each entry over with its name as it is on disk,
 * its NFC key (the database's form of the name) and its lstat, and tells of
 * every entry it leaves out, so that a row under that key is left undecided
 * rather than taken for deleted. Left out are: names the ignore rule matches
 * (silently; a working file a killed writer left is removed), names the
 * invalid-name rule refuses and names that are not valid UTF-8 (warned of),
 * the second of two names that are one in NFC, symbolic links and anything
 * that is neither file nor folder (never followed), and entries that vanish
 * between listing and lstat. The system's directory calls are used, not the
 * utility library's folder walk, because the walk hands out NFD names.
 *
 * resolveOnDisk finds a folder of the box on disk component by component in
 * the same way, whatever normal form its names have there.
 */
#ifndef KX_FOLDERREAD_H
#define KX_FOLDERREAD_H

#include <stdint.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "vu_status.h"

struct settings;

namespace kx {

/* One direct entry of a folder as read from disk. */
struct DiskEntry {
  std::string name; /* as on disk */
  std::string key;  /* NFC */
  struct stat st {};
};

/* The callbacks of one folder read: `skipped` gets the NFC key (empty when
 * it has none) of every entry left out, `entry` every other entry with its
 * lstat; a non-zero answer of `entry` ends the read with it. */
struct FolderReader {
  std::function<void(const std::string &key)> skipped;
  std::function<int32_t(const DiskEntry &entry)> entry;
  std::string boxPath; /* the folder's path in the box, for warnings; "" warns of nothing */
};

/* Reads the direct entries of `folder` (a path as on disk), names in
 * ascending byte order when `sorted`. 0; 60 when the folder is gone; 70
 * when it cannot be read (these two with their reason, for the caller's one
 * line at warning level); the first non-zero answer of reader.entry (at
 * verbose level: its failure was logged where it was decided). *dev and
 * *ino receive the folder's identity. With reader.boxPath set, the user
 * is told once of each name left out as invalid (234/304) or as a second
 * name of one NFC key (234/324). */
vu::Status readFolder(settings *ctx, const std::string &folder, bool sorted, const FolderReader &reader, dev_t *dev,
                      ino_t *ino);

/* True while `folder` is still the folder that was read (same identity). */
bool sameFolder(const std::string &folder, dev_t dev, ino_t ino);

/* The path on disk of `relative` (components in NFC, "/"-separated) below
 * the existing folder `base`: each component as given, in NFD, or the
 * entry of the folder whose NFC form equals it. Empty when a component is
 * not there. */
std::string resolveOnDisk(const std::string &base, const std::string &relative);

}  // namespace kx

#endif
