/*
 * Tests the growable memory file behind minizip's I/O callbacks, and the helpers that pack files
 * or bytes into ZIP archives and unpack them. The MemFile tests call the callbacks directly and
 * watch the buffer's start, end, left and allocLen. The later tests let minizip drive the same
 * callbacks, or go through files on disk, and have Python's zipfile judge the result, so that an
 * error shared by the packing and unpacking code cannot hide.
 */
#include "tk_zip.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <string>

#include <minizip/unzip.h>

#include "lnuvacor.h"
#include "python_reader.h"
#include "tk_misc.h"
#include "vu_memory.h"

namespace {

// Frees the file even when an ASSERT leaves the test early. If newMemFile never succeeded,
// freeMemFile gets null, which it only reports with an error code.
struct MemFileHolder {
  memFile *file = nullptr;
  ~MemFileHolder() { freeMemFile(file); }
};

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Such bytes
// hardly compress, which keeps the packed output large.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Takes the bytes up to end, not up to allocLen, so spare capacity is left out. The explicit
// length keeps zero bytes in the data.
std::string contents(const memFile *f) { return std::string(reinterpret_cast<char *>(f->start), f->end - f->start); }

// Reads an archive with zipfile: tests its CRCs and prints name, size,
// method and SHA-256 of each entry.
constexpr const char kListArchive[] = R"(
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        print("BAD", bad); sys.exit(1)
    for i in z.infolist():
        print(i.filename, i.file_size, i.compress_type, hashlib.sha256(z.read(i)).hexdigest())
)";

// The line kListArchive prints for an entry.
std::string sha256Line(const std::string &name, const std::string &data) {
  // The 8 in the line below is zipfile's number for deflate, so a comparison also fails if an
  // entry was merely stored.
  vu::UniqueText hex(tkShaMem("sha-256", CC_ENC_HEX_LOWER, data.data(), data.size()));
  return name + " " + std::to_string(data.size()) + " 8 " + hex.get();
}

TEST(MemFile, NewAndFreeCheckTheirArguments) {
  memFile *file = nullptr;
  EXPECT_EQ(newMemFile(nullptr, 10, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(newMemFile(&file, 0, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(freeMemFile(nullptr), VXEC_PARAMETER_NOT_SET);
  // This array lives on the stack, so freeMemFile has to recognise that it is no memFile and
  // return before it frees anything.
  vu_uint other[4] = {2351, 0, 0, 0};
  EXPECT_EQ(freeMemFile(reinterpret_cast<memFile *>(other)), VXEC_INVALID_PARAMETER);

  const uint8_t data[] = {1, 2, 3};
  // Passing data gives a read-only file over it. With null, as in the tests below, the size is the
  // starting capacity of an empty writable file.
  ASSERT_EQ(newMemFile(&file, sizeof data, data), VXEC_OK);
  EXPECT_TRUE(file->isReadOnly);
  EXPECT_EQ(file->end - file->start, 3);
  EXPECT_EQ(freeMemFile(file), VXEC_OK);  // the caller's bytes stay
  EXPECT_EQ(data[2], 3);
}

TEST(MemFile, WritePastCapacityGrowsToTwiceOrToTheWriteEnd) {
  MemFileHolder m;
  ASSERT_EQ(newMemFile(&m.file, 100, nullptr), VXEC_OK);
  // The stream is the memFile itself. Only open takes it as the opaque argument; the other
  // callbacks get null there and work from the stream alone.
  voidpf s = mem_open_file_func(m.file, nullptr, 0);
  ASSERT_EQ(s, m.file);
  const std::string first = randomBytes(100, 1), second = randomBytes(300, 2);
  EXPECT_EQ(mem_write_file_func(nullptr, s, first.data(), 100), 100u);
  EXPECT_EQ(m.file->allocLen, 100u);
  EXPECT_EQ(mem_write_file_func(nullptr, s, second.data(), 300), 300u);
  EXPECT_EQ(m.file->allocLen, 400u);  // twice 100 would not hold the write
  EXPECT_EQ(m.file->left, 0u);
  EXPECT_EQ(mem_tell_file_func(nullptr, s), 400);

  // A small write into a full buffer doubles it; the new room is zero.
  EXPECT_EQ(mem_write_file_func(nullptr, s, "x", 1), 1u);
  EXPECT_EQ(m.file->allocLen, 800u);
  // Only 401 of the 800 bytes are in use, so index 500 lies in the part just added.
  EXPECT_EQ(m.file->start[500], 0);

  EXPECT_EQ(mem_seek_file_func(nullptr, s, 0, ZLIB_FILEFUNC_SEEK_SET), 0);
  // The buffer holds exactly the 100 + 300 + 1 bytes written. The read asks for 1000, so without
  // the limit at the data's end it would overrun the string.
  std::string back(401, '\0');
  EXPECT_EQ(mem_read_file_func(nullptr, s, back.data(), 1000), 401u);  // never past the data
  EXPECT_EQ(back, first + second + "x");
  EXPECT_EQ(mem_read_file_func(nullptr, s, back.data(), 10), 0u);
  EXPECT_EQ(mem_error_file_func(nullptr, s), 0);
}

TEST(MemFile, SeekCases) {
  const std::string data = randomBytes(50, 3);
  MemFileHolder ro;
  ASSERT_EQ(newMemFile(&ro.file, data.size(), reinterpret_cast<const uint8_t *>(data.data())), VXEC_OK);
  MemFileHolder rw;
  ASSERT_EQ(newMemFile(&rw.file, 100, nullptr), VXEC_OK);
  ASSERT_EQ(mem_write_file_func(nullptr, rw.file, data.data(), 50), 50u);

  // The rows depend on their order, since each file keeps its position from one row to the next: 7
  // + 5 gives 12, then 12 - 2 gives 10. From the end, the offset counts backwards, so 10 gives 50
  // - 10 = 40, and 60 would land at -10. The refused rows expect 50 because the row before them
  // left the position there.
  struct Case {
    const char *what;
    bool readOnly;
    uLong offset;
    int origin;
    long rc;
    long position;
  } cases[] = {
      {"end, offset 0: the data length", true, 0, ZLIB_FILEFUNC_SEEK_END, 0, 50},
      {"end, offset 10: ten before it", true, 10, ZLIB_FILEFUNC_SEEK_END, 0, 40},
      {"set", true, 7, ZLIB_FILEFUNC_SEEK_SET, 0, 7},
      {"current, forward", true, 5, ZLIB_FILEFUNC_SEEK_CUR, 0, 12},
      {"current, back", true, static_cast<uLong>(-2L), ZLIB_FILEFUNC_SEEK_CUR, 0, 10},
      {"read-only beyond the data stops at its end", true, 500, ZLIB_FILEFUNC_SEEK_SET, 0, 50},
      {"before the start is refused", true, 60, ZLIB_FILEFUNC_SEEK_END, -1, 50},
      {"an unknown origin is refused", true, 0, 7, -1, 50},
      {"writable, end", false, 0, ZLIB_FILEFUNC_SEEK_END, 0, 50},
      {"writable, within the capacity", false, 80, ZLIB_FILEFUNC_SEEK_SET, 0, 80},
  };
  for (const auto &c : cases) {
    memFile *f = c.readOnly ? ro.file : rw.file;
    // Cleared so that EINVAL below can only come from this call.
    errno = 0;
    EXPECT_EQ(mem_seek_file_func(nullptr, f, c.offset, c.origin), c.rc) << c.what;
    if (c.rc != 0) {
      EXPECT_EQ(errno, EINVAL) << c.what;
      EXPECT_EQ(f->status, VXEC_INVALID_PARAMETER) << c.what;
      EXPECT_EQ(mem_error_file_func(nullptr, f), -1) << c.what;
    }
    EXPECT_EQ(mem_tell_file_func(nullptr, f), c.position) << c.what;  // also clears the status
  }
  // Seeking inside a writable file moved its data end; past its capacity it
  // grows to exactly the target, zero-filled.
  EXPECT_EQ(rw.file->end - rw.file->start, 80);
  ASSERT_EQ(mem_seek_file_func(nullptr, rw.file, 250, ZLIB_FILEFUNC_SEEK_SET), 0);
  EXPECT_EQ(rw.file->allocLen, 250u);
  EXPECT_EQ(rw.file->left, 0u);
  EXPECT_EQ(rw.file->end - rw.file->start, 250);
  EXPECT_EQ(contents(rw.file).substr(0, 50), data);
  // These 200 bytes were never written: 50 to 99 were skipped inside the first allocation, and 100
  // to 249 came with the growth.
  EXPECT_EQ(contents(rw.file).substr(50), std::string(200, '\0'));
}

TEST(MemFile, ReadOnlyFileRefusesWrites) {
  const uint8_t data[] = {9, 9};
  MemFileHolder m;
  ASSERT_EQ(newMemFile(&m.file, sizeof data, data), VXEC_OK);
  // A short count is all the write itself returns; the reason is kept in status until the error
  // callback turns it into -1.
  EXPECT_EQ(mem_write_file_func(nullptr, m.file, "ab", 2), 0u);
  EXPECT_EQ(m.file->status, VXEC_CANT_WRITE);
  EXPECT_EQ(mem_error_file_func(nullptr, m.file), -1);
  EXPECT_EQ(data[0], 9);
  // Open rewinds and clears the status.
  EXPECT_EQ(mem_open_file_func(m.file, "ignored", 0), m.file);
  EXPECT_EQ(mem_error_file_func(nullptr, m.file), 0);
  char buf[2];
  EXPECT_EQ(mem_read_file_func(nullptr, m.file, nullptr, 2), 0u);
  EXPECT_EQ(m.file->status, VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(mem_read_file_func(nullptr, m.file, buf, 0), 0u);
}

TEST(MemFile, CallbacksRefuseStreamsThatAreNoMemoryFile) {
  // The remaining numbers start at zero, so the check after the loop can notice a status or
  // position stored into the record.
  vu_uint other[8] = {2350};
  for (void *stream : {static_cast<void *>(nullptr), static_cast<void *>(other)}) {
    char buf[4];
    EXPECT_EQ(mem_open_file_func(stream, nullptr, 0), nullptr);
    EXPECT_EQ(mem_read_file_func(nullptr, stream, buf, 4), 0u);
    EXPECT_EQ(mem_write_file_func(nullptr, stream, buf, 4), 0u);
    // A stream that is no memory file gives EBADF, while a bad target on a real one gives EINVAL,
    // as in SeekCases.
    errno = 0;
    EXPECT_EQ(mem_tell_file_func(nullptr, stream), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(mem_seek_file_func(nullptr, stream, 0, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(mem_close_file_func(nullptr, stream), -1);
    EXPECT_EQ(mem_error_file_func(nullptr, stream), -1);
  }
  EXPECT_EQ(other[1], 0u);  // nothing was written into the foreign record
}

// The diagnostics package: files from disk in a ZIP file, read back by
// Python's zipfile with every CRC checked.
TEST(CompressFile, EntriesReadByZipfile) {
  testpy::Scratch s;
  // A million bytes in two kinds: the random part barely shrinks and the run of one letter shrinks
  // to almost nothing.
  const std::string big = randomBytes(300000, 4) + std::string(700000, 'a');
  const std::string text = "engine log line\n";
  const std::string bigPath = s.write("engine.db", big);
  const std::string textPath = s.write("test.log", text);
  const std::string emptyPath = s.write("empty.txt", "");

  const std::string archive = s.path("diag.zip");
  zipFile zf = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  // Without an entry name the file's own name is used, stripped of its directory, as the expected
  // listing shows.
  EXPECT_EQ(compressFile(zf, bigPath.c_str(), nullptr), VXEC_OK);
  EXPECT_EQ(compressFile(zf, textPath.c_str(), "logs/test.log"), VXEC_OK);
  // An empty file is reported like a missing one. Neither leaves an entry behind, and the archive
  // stays usable: the listing below has just the two good files.
  EXPECT_EQ(compressFile(zf, emptyPath.c_str(), nullptr), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(compressFile(zf, s.path("missing").c_str(), nullptr), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(compressFile(nullptr, textPath.c_str(), nullptr), VXEC_PARAMETER_NOT_SET);
  // Closing writes the central directory, without which zipfile could not open the archive.
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);

  const auto r = testpy::run(s, kListArchive, {archive});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, sha256Line("engine.db", big) + "\n" + sha256Line("logs/test.log", text) + "\n");
}

// The same archive written through the memory file's callbacks.
TEST(CompressFile, IntoAnArchiveInMemory) {
  testpy::Scratch s;
  const std::string data = randomBytes(70000, 5);
  const std::string path = s.write("part.bin", data);
  MemFileHolder m;
  // Starting at 16 bytes forces the buffer to grow while minizip is writing. minizip also seeks
  // back to fill in the CRC and sizes of the local header, so overwriting earlier bytes is covered
  // too.
  ASSERT_EQ(newMemFile(&m.file, 16, nullptr), VXEC_OK);
  zlib_filefunc_def funcs{};
  ASSERT_EQ(tkMemFileFuncs(&funcs, m.file), VXEC_OK);
  zipFile zf = zipOpen2(nullptr, APPEND_STATUS_CREATE, nullptr, &funcs);
  ASSERT_NE(zf, nullptr);
  EXPECT_EQ(compressFile(zf, path.c_str(), nullptr), VXEC_OK);
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);

  // zipClose has already run the close callback, so this works only because closing leaves the
  // buffer in place for the holder to free.
  const auto r = testpy::run(s, kListArchive, {s.write("mem.zip", contents(m.file))});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, sha256Line("part.bin", data) + "\n");
}

TEST(SingleEntry, RoundTripAndReadByZipfile) {
  testpy::Scratch s;
  for (const std::string &data : {std::string("x"), randomBytes(5000, 6) + std::string(100000, '\n')}) {
    alloc_bytes packed = nullptr;
    vusize packedLen = 0;
    ASSERT_EQ(tkZipBytes("invite.vxn", reinterpret_cast<const uint8_t *>(data.data()), data.size(), &packed,
                         &packedLen),
              VXEC_OK);
    // The caller owns the packed bytes. They are wrapped at once, so a failing ASSERT further down
    // does not leak them.
    std::unique_ptr<uint8_t, vu::FreeDeleter> ownPacked(packed);
    const std::string archive(reinterpret_cast<char *>(packed), packedLen);

    const auto r = testpy::run(s, kListArchive, {s.write("a.zip", archive)});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, sha256Line("invite.vxn", data) + "\n");

    alloc_bytes back = nullptr;
    vusize backLen = 0;
    ASSERT_EQ(tkUnzipSingle(packed, packedLen, &back, &backLen), VXEC_OK);
    std::unique_ptr<uint8_t, vu::FreeDeleter> ownBack(back);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), backLen), data);
    // One zero byte follows the data and is not counted in backLen, so unpacked text can be used
    // as a C string.
    EXPECT_EQ(back[backLen], 0);
  }
  alloc_bytes out = nullptr;
  vusize outLen = 0;
  EXPECT_EQ(tkZipBytes("a", reinterpret_cast<const uint8_t *>("x"), 0, &out, &outLen), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(tkUnzipSingle(nullptr, 10, &out, &outLen), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(out, nullptr);
}

// Archives made by zipfile, some of them damaged on purpose: the
// declared size of the entry (local and central header) or its CRC.
TEST(SingleEntry, ArchivesFromZipfileAndCraftedOnes) {
  // The entry holds 10 * 100 = 1000 bytes. In a local header the CRC is at offset 14 and the
  // unpacked size at 22; in the central header they are at 16 and 24. Both copies are patched
  // alike, so a refusal must come from comparing with the real data and not from headers that
  // disagree. "short" declares 500 bytes, half the real size, and "huge" declares 0x7fffffff.
  constexpr const char kMake[] = R"(
import struct, sys, zipfile
kind, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("one.txt", b"hello zip " * 100)
    if kind == "two":
        z.writestr("two.txt", b"second")
if kind in ("huge", "short", "crc"):
    b = bytearray(open(out, "rb").read())
    cd = b.find(b"PK\x01\x02")
    if kind == "crc":
        b[14:18] = struct.pack("<I", 0x12345678); b[cd+16:cd+20] = struct.pack("<I", 0x12345678)
    else:
        size = 0x7fffffff if kind == "huge" else 500
        b[22:26] = struct.pack("<I", size); b[cd+24:cd+28] = struct.pack("<I", size)
    open(out, "wb").write(b)
)";
  // "two" is a sound archive, refused because exactly one entry is expected. In "crc" the data
  // unpacks to the right length and only the checksum differs, so the output has to be dropped at
  // the very end.
  struct Case {
    const char *kind;
    int32_t rc;
  } cases[] = {{"plain", VXEC_OK}, {"two", VXEC_GENERAL}, {"huge", VXEC_GENERAL},
               {"short", VXEC_GENERAL}, {"crc", VXEC_GENERAL}};
  testpy::Scratch s;
  for (const auto &c : cases) {
    const auto r = testpy::run(s, kMake, {c.kind, s.path("in.zip")});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string archive = s.read("in.zip");
    alloc_bytes out = nullptr;
    vusize outLen = 0;
    EXPECT_EQ(tkUnzipSingle(reinterpret_cast<const uint8_t *>(archive.data()), archive.size(), &out, &outLen), c.rc)
        << c.kind;
    // Holds null after a failure, which unique_ptr does not pass to its deleter.
    std::unique_ptr<uint8_t, vu::FreeDeleter> own(out);
    if (c.rc == VXEC_OK) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), outLen), [] {
        std::string t;
        for (int i = 0; i < 100; ++i) t += "hello zip ";
        return t;
      }());
    } else {
      EXPECT_EQ(out, nullptr) << c.kind;
    }
  }
  const std::string garbage = "this is no archive at all";
  alloc_bytes out = nullptr;
  vusize outLen = 0;
  EXPECT_EQ(tkUnzipSingle(reinterpret_cast<const uint8_t *>(garbage.data()), garbage.size(), &out, &outLen),
            VXEC_GENERAL);
}

}  // namespace
