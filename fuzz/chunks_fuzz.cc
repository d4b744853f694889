/*
 * The chunk reader: the downloaded chunk files of a version joined and
 * decrypted into one file (kx_files.h decryptFromChunks), with the recipe
 * the version's record brought (algorithm and IV are the provider's, only
 * the box key is this engine's). Input: a selector byte, the recipe up to a
 * NUL byte (empty: "cbc-aes-256" and a fixed IV), then
 *  - selector bit 0 clear: chunk files, each a name length byte, the name
 *    (a "/" or NUL ends it early; "." and ".." are taken as "_"), a
 *    two-byte big-endian length and the bytes;
 *  - selector bit 0 set: plain bytes, cut into chunks of (selector >> 1) + 1
 *    bytes, each encrypted with the recipe as the writer does and named
 *    "<n>_<SHA-1>".
 *
 * Properties: a join that succeeds leaves the output, one that fails leaves
 * none; no temporary file stays beside it; the output is never longer than
 * the chunk files together; chunks written with the recipe join to exactly
 * the plain bytes.
 */
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cc_conventions.h"
#include "cc_symmetric.h"
#include "engine_fixture.h"
#include "fuzz_input.h"
#include "kx_files.h"
#include "tk_misc.h"
#include "vu_memory.h"

namespace {

constexpr char kKey[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
constexpr char kDefaultRecipe[] = "cbc-aes-256|0F0E0D0C0B0A09080706050403020100";

void writeBytes(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* `plain` encrypted with the recipe as one chunk; empty when the recipe
 * does not encrypt. */
std::string encryptChunk(const std::string &algo, const std::string &iv, const std::string &plain) {
  size_t len = ccEncryptedSize(algo.c_str(), plain.size(), CC_ENC_RAW, CC_PAD_PKCS);
  if (len == 0) return {};
  std::string out(len, '\0');
  if (ccEncryptBytes(algo.c_str(), plain.data(), plain.size(), kKey, out.data(), &len, CC_PAD_PKCS, CC_ENC_RAW,
                     iv.c_str()) != 0) {
    return {};
  }
  out.resize(len);
  return out;
}

std::string chunkName(int n, const std::string &bytes) {
  vu::UniqueText sum(tkSha1Mem(bytes.data(), bytes.size()));
  std::string upper = sum == nullptr ? std::string() : sum.get();
  for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return std::to_string(n) + "_" + upper;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::logEverything();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  const size_t nul = rest.find('\0');
  std::string recipe(rest.substr(0, nul));
  if (recipe.empty()) recipe = kDefaultRecipe;
  const std::string_view body = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  std::string algo = recipe, iv;
  const size_t bar = algo.find('|');
  if (bar != std::string::npos) {
    iv = algo.substr(bar + 1);
    algo.resize(bar);
  }

  const std::filesystem::path dir = fuzz::scratch() / "chunks";
  const std::filesystem::path in = dir / "in", outDir = dir / "out", out = outDir / "joined";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(in);
  std::filesystem::create_directories(outDir);

  size_t total = 0;
  std::string plain;
  /* Chunks are block cipher text with PKCS padding: the round trip holds
   * for the block modes. */
  bool roundTrip = (selector & 1) != 0 && (algo.rfind("cbc-", 0) == 0 || algo.rfind("ecb-", 0) == 0);
  if (roundTrip) {
    plain = body;
    const size_t piece = (selector >> 1) + 1;
    int n = 1;
    for (size_t at = 0; at <= plain.size(); at += piece, ++n) {
      const std::string chunk = encryptChunk(algo, iv, plain.substr(at, piece));
      if (chunk.empty()) {
        roundTrip = false;
        break;
      }
      writeBytes(in / chunkName(n, chunk), chunk);
      total += chunk.size();
      /* A content that fills its last chunk ends in an empty one. */
      if (at + piece > plain.size()) break;
    }
  } else {
    size_t at = 0;
    while (at < body.size()) {
      const size_t nameLen = static_cast<unsigned char>(body[at++]);
      std::string name(body.substr(at, std::min(nameLen, body.size() - at)));
      at += name.size();
      name = name.substr(0, name.find_first_of(std::string("/\0", 2)));
      if (name.empty() || name == "." || name == "..") name = "_";
      if (at + 2 > body.size()) break;
      const size_t len = (static_cast<unsigned char>(body[at]) << 8) | static_cast<unsigned char>(body[at + 1]);
      at += 2;
      const std::string bytes(body.substr(at, std::min(len, body.size() - at)));
      at += bytes.size();
      if (std::filesystem::exists(in / name)) continue;
      writeBytes(in / name, bytes);
      total += bytes.size();
    }
  }

  const int32_t rc = kx::decryptFromChunks(in.c_str(), out.c_str(), kKey, algo.c_str(), iv.c_str());
  const bool exists = std::filesystem::exists(out);
  FUZZ_CHECK(exists == (rc == 0), "join gave " + std::to_string(rc) + (exists ? " with" : " without") + " output");
  for (const auto &entry : std::filesystem::directory_iterator(outDir)) {
    FUZZ_CHECK(entry.path() == out, "left beside the output: " + entry.path().string());
  }
  if (!exists) {
    FUZZ_CHECK(!roundTrip, "chunks written with " + fuzz::shown(recipe) + " do not join: " + std::to_string(rc));
    return 0;
  }
  const std::string joined = readBytes(out);
  FUZZ_CHECK(joined.size() <= total, std::to_string(joined.size()) + " bytes joined from " + std::to_string(total));
  if (roundTrip) {
    FUZZ_CHECK(joined == plain, fuzz::shown(plain) + " joined as " + fuzz::shown(joined) + " with " +
                                    fuzz::shown(recipe));
  }
  return 0;
}
