/*
 * The folder key-value store: keys are paths and must never leave the
 * store's folder. Input: an operation byte, then a key to set, a key to list
 * and remove, and the value (the rest, NUL bytes included). The key is set
 * (or removed), read back when set, the other key is listed and removed;
 * afterwards nothing may have changed outside the store's folder, and a
 * value that was set reads back byte for byte.
 */
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "fuzz_input.h"
#include "vu_kvstore.h"
#include "vu_list.h"

namespace fs = std::filesystem;

namespace {

struct Layout {
  fs::path base;   /* everything the target may see changed */
  fs::path store;  /* the store's folder, two levels below base */
  std::set<fs::path> fixed;  /* what exists outside the store */
  KvStore *kv = nullptr;
};

Layout &layout() {
  static Layout made = [] {
    Layout l;
    l.base = fuzz::scratch() / "kv";
    l.store = l.base / "a" / "b" / "store";
    fs::create_directories(l.store);
    for (const fs::path &p : {l.base / "keep", l.base / "a" / "keep", l.base / "a" / "b" / "keep"}) {
      FILE *f = fopen(p.c_str(), "w");
      if (f == nullptr) fuzz::fail("cannot make a sentinel", p.string());
      fclose(f);
    }
    for (const auto &entry : fs::recursive_directory_iterator(l.base)) {
      if (entry.path() != l.store) l.fixed.insert(entry.path());
    }
    int32_t code = 0;
    l.kv = vuNewFileStore(l.store.c_str(), &code);
    if (l.kv == nullptr) fuzz::fail("no folder store", std::to_string(code));
    return l;
  }();
  return made;
}

bool inside(const fs::path &path, const fs::path &folder) {
  const auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

void checkNothingLeft(const Layout &l, const std::string &what) {
  std::set<fs::path> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(l.base, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path &p = it->path();
    if (p == l.store || inside(p, l.store)) {
      if (fs::is_symlink(it->symlink_status())) fuzz::fail("a symbolic link in the store", p.string() + what);
      continue;
    }
    if (l.fixed.count(p) == 0) fuzz::fail("a file outside the store's folder", p.string() + " after " + what);
    seen.insert(p);
  }
  if (seen != l.fixed) fuzz::fail("something outside the store's folder is gone", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  Layout &l = layout();
  fs::create_directories(l.store);  // a wildcard removal may take the folder itself
  const std::vector<std::string> parts = fuzz::fields(data + 1, size - 1, 3, true);
  const std::string &key = parts[0];
  const std::string &other = parts[1];
  const std::string &value = parts[2];
  const std::string what = "key " + fuzz::shown(key) + ", other key " + fuzz::shown(other);

  const bool remove = (data[0] & 1) != 0;
  const int32_t rc = vuFileStoreSet(l.kv, key.c_str(), remove ? nullptr : value.data(), value.size());
  if (rc == 0 && !remove) {
    char *got = nullptr;
    vusize len = 0;
    const int32_t got_rc = vuFileStoreGet(l.kv, key.c_str(), &got, &len);
    const std::string back = got == nullptr ? std::string() : std::string(got, len);
    free(got);
    FUZZ_CHECK(got_rc == 0, "a key just set does not read (" + std::to_string(got_rc) + "): " + what);
    FUZZ_CHECK(back == value, "set then get differs for " + what);
  }
  vuList listed = nullptr;
  if (vuFileStoreList(l.kv, other.c_str(), &listed) == 0 && listed != nullptr) {
    for (const std::string &name : fuzz::texts(listed)) {
      char *got = nullptr;
      vusize len = 0;
      (void)vuFileStoreGet(l.kv, name.c_str(), &got, &len);
      free(got);
    }
    vuListFree(listed);
  }
  (void)vuFileStoreSet(l.kv, other.c_str(), nullptr, 0);
  checkNothingLeft(l, what);

  /* Start each input on an empty store. */
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(l.store, ec)) fs::remove_all(entry.path(), ec);
  return 0;
}
