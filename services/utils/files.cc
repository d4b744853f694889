/*
 * File helpers of the page utilities: tests, size, digest and the copy.
 * The copy never writes into the destination in place: it fills a
 * temporary file beside it and renames that over it, so a failed copy
 * leaves the old destination whole, and a copy of a file onto itself
 * (which would truncate the source before reading it) is refused.
 */
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cc_digest.h"
#include "vu_file.h"
#include "vxec.h"

namespace vx::utils {

namespace {

using vu::Fd;

VxError posixError(int64_t code, const std::string &context, int err) {
  return VxError(code, context + ": " + strerror(err));
}

int64_t openCode(int err) { return err == ENOENT ? VXEC_FILE_NOT_FOUND : VXEC_CANT_OPEN_FILE; }

}  // namespace

Result<std::string> FileSha1(const std::string &path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return {{}, posixError(openCode(err), "open " + path, err)};
  }
  void *ctx = nullptr;
  if (ccHashInit("SHA-1", &ctx) != 0) return {{}, VxError(VXEC_GENERAL, "SHA-1 digest unavailable")};
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ccHashFree(ctx);
      return {{}, posixError(VXEC_CANT_OPEN_FILE, "read " + path, err)};
    }
    if (n == 0) break;
    ccHashUpdate(ctx, buf, size_t(n));
  }
  char hex[41];
  size_t len = sizeof hex;
  if (ccHashFinish(ctx, CC_ENC_HEX_LOWER, hex, &len) != 0) {
    ccHashFree(ctx);
    return {{}, VxError(VXEC_GENERAL, "SHA-1 digest failed for " + path)};
  }
  return {std::string(hex), std::nullopt};
}

Result<int64_t> FileSize(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return {0, posixError(openCode(err), "stat " + path, err)};
  }
  return {int64_t(st.st_size), std::nullopt};
}

bool IsFile(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<int64_t> CopyFile(std::string_view sourceUri, std::string_view destinationUri) {
  const std::string source = SnipScheme(sourceUri, "file", true).first;
  const std::string destination = SnipScheme(destinationUri, "file", true).first;

  Fd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    const int err = errno;
    return {0, posixError(openCode(err), "open " + source, err)};
  }
  struct stat src {};
  if (fstat(in.get(), &src) != 0) {
    const int err = errno;
    return {0, posixError(VXEC_CANT_OPEN_FILE, "stat " + source, err)};
  }
  if (!S_ISREG(src.st_mode)) return {0, VxError(VXEC_FAILED_TO_COPY, source + " is not a regular file")};

  struct stat dst {};
  const bool destinationExists = stat(destination.c_str(), &dst) == 0;
  if (destinationExists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    return {0, VxError(VXEC_FAILED_TO_COPY, "cannot copy " + source + " onto itself (" + destination + ")")};
  }

  // Filled beside the destination and renamed over it (vu::TemporaryFile):
  // a new file gets 0666 less the mask, an existing one keeps its bits.
  vu::TemporaryFile out(destination);
  if (vu::FileStatus opened = out.open(0666); !opened.ok()) {
    return {0, VxError(VXEC_CANT_WRITE, "create a temporary file beside " + destination + ": " + opened.reason)};
  }
  int64_t copied = 0;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {copied, posixError(VXEC_FAILED_TO_COPY, "read " + source, errno)};
    if (n == 0) break;
    if (vu::FileStatus wrote = out.write(buf, vusize(n)); !wrote.ok()) {
      return {copied, VxError(VXEC_CANT_WRITE, wrote.reason)};
    }
    copied += n;
  }
  if (vu::FileStatus committed = out.commit(); !committed.ok()) {
    return {copied, VxError(VXEC_CANT_WRITE, committed.reason)};
  }
  return {copied, std::nullopt};
}

}  // namespace vx::utils
