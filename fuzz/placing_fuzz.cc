/*
 * The placing journal, as recovery reads it at start. Input: the journal's
 * text (every "$R" in it stands for the box root, so that a record can name
 * files of box "alpha"), then up to three contents, NUL-separated, written
 * before recovery to the paths of the record's first three lines (target,
 * copy, backup) where such a path lies inside the box's folder; a missing
 * content leaves its path alone.
 *
 * Properties:
 *  - nothing is written beside the box root, nor into it but into the box's
 *    folder, and the journal is gone;
 *  - no content is lost that the record does not vouch for: whatever a file
 *    of the box's folder held before, other than the record's copy, is held
 *    by some file of the folder afterwards, unless its SHA-1 is one of the
 *    record's two sums (the content placing had seen, or the download).
 */
#include <string.h>
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "fuzz_input.h"
#include "kx_place.h"
#include "tk_misc.h"
#include "vu_memory.h"

namespace {

namespace fs = std::filesystem;

std::string expand(const std::string &text, const std::string &root) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "$R") == 0) {
      out += root;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

/* The first `count` lines of `text` (fewer when it has fewer). */
std::vector<std::string> linesOf(const std::string &text, size_t count) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (lines.size() < count) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

/* A path that lies inside `folder` as written (no "." or ".." part). */
bool inside(const std::string &path, const std::string &folder) {
  if (path.rfind(folder + "/", 0) != 0) return false;
  const fs::path rel = fs::path(path.substr(folder.size() + 1));
  for (const fs::path &part : rel) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return true;
}

std::string read(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* The contents of the regular files under `folder`, by path. */
std::vector<std::pair<std::string, std::string>> contents(const fs::path &folder) {
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) found.emplace_back(it->path().string(), read(it->path()));
  }
  return found;
}

std::string sha1Of(const std::string &bytes) {
  vu::UniqueText sum(tkSha1Mem(bytes.data(), bytes.size()));
  return sum == nullptr ? std::string() : sum.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> in = fuzz::fields(data, size, 4);
  fuzz::EngineFixture &f = fuzz::engine();
  fuzz::resetBox(f);
  const std::string boxDir = f.boxDir.string();
  const std::string journal = expand(in[0], f.root.string());
  const std::vector<std::string> named = linesOf(journal, 5);
  for (size_t i = 0; i < 3 && i < named.size(); ++i) {
    if (in[i + 1].empty() || !inside(named[i], boxDir)) continue;
    std::error_code ec;
    fs::create_directories(fs::path(named[i]).parent_path(), ec);
    std::ofstream(named[i], std::ios::binary | std::ios::trunc) << in[i + 1];
  }
  const std::string journalPath = f.ctx->e->configDir + "/placing";
  std::ofstream(journalPath, std::ios::binary | std::ios::trunc) << journal;
  const auto before = contents(f.boxDir);

  kx::recoverPlacing(f.ctx);

  std::string found;
  FUZZ_CHECK(fuzz::outsideUntouched(f, &found), "written outside the box folder: " + found);
  std::error_code ec;
  FUZZ_CHECK(!fs::exists(fs::symlink_status(journalPath, ec)), "the journal stays");
  std::set<std::string> after;
  for (const auto &[path, bytes] : contents(f.boxDir)) after.insert(bytes);
  const std::string copy = named.size() > 1 ? named[1] : std::string();
  for (const auto &[path, bytes] : before) {
    if (path == copy || after.count(bytes) != 0) continue;
    const std::string sum = sha1Of(bytes);
    bool vouched = false;
    for (size_t i = 3; i < named.size(); ++i) vouched = vouched || strcasecmp(sum.c_str(), named[i].c_str()) == 0;
    FUZZ_CHECK(vouched, "the content of " + path + " is lost");
  }
  return 0;
}
