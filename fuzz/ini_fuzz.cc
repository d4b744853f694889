/*
 * INI documents. Input: a mode byte, then
 *  - mode even: a file text. Whatever the reader accepts is written and read
 *    again, and must give the same sections, keys and values;
 *  - mode odd: triples of section, key and value (NUL-separated; an empty
 *    section field is the part before any header) handed to vuIniSet. The
 *    document is written and read again, and must give back every value that
 *    vuIniSet accepted.
 * A key without value and a key with an empty value count as the same, as
 * the reader makes no difference between them.
 */
#include <stdio.h>

#include <map>
#include <string>

#include "fuzz_input.h"
#include "vu_file.h"
#include "vu_ini.h"
#include "vu_list.h"

namespace {

struct IniDeleter {
  void operator()(vuIni ini) const { vuIniFree(ini); }
};
using UniqueIni = std::unique_ptr<struct Ini, IniDeleter>;

/* Section ("" before any header, "[" + name for a named one) -> key -> value. */
using Snapshot = std::map<std::string, std::map<std::string, std::string>>;

void addSection(vuIni ini, const char *section, Snapshot &out) {
  vuList keys = nullptr;
  if (vuIniKeys(ini, section, &keys) != 0) fuzz::fail("vuIniKeys failed");
  auto &slot = out[section == nullptr ? std::string() : "[" + std::string(section)];
  for (const std::string &key : fuzz::texts(keys)) {
    const char *value = nullptr;
    if (vuIniGet(ini, section, key.c_str(), &value) != 0) fuzz::fail("a listed key does not read", key);
    slot[key] = value == nullptr ? "" : value;
  }
  vuListFree(keys);
}

Snapshot snapshot(vuIni ini) {
  Snapshot out;
  addSection(ini, nullptr, out);
  vuList sections = nullptr;
  if (vuIniSections(ini, &sections) != 0) fuzz::fail("vuIniSections failed");
  for (const std::string &name : fuzz::texts(sections)) addSection(ini, name.c_str(), out);
  vuListFree(sections);
  return out;
}

std::string shown(const Snapshot &s) {
  std::string out;
  for (const auto &[section, keys] : s) {
    out += "section " + fuzz::shown(section) + "\n";
    for (const auto &[key, value] : keys) out += "  " + fuzz::shown(key) + " = " + fuzz::shown(value) + "\n";
  }
  return out;
}

const std::string &path(const char *name) {
  static std::map<std::string, std::string> paths;
  auto &p = paths[name];
  if (p.empty()) p = (fuzz::scratch() / name).string();
  return p;
}

/* Writes the document, reads it back and compares. */
void roundTrip(vuIni ini) {
  const Snapshot before = snapshot(ini);
  if (vuIniWrite(ini, path("written.ini").c_str()) != 0) fuzz::fail("vuIniWrite failed", shown(before));
  vuIni read = nullptr;
  const int32_t rc = vuIniRead(path("written.ini").c_str(), &read);
  UniqueIni again(read);
  if (rc != 0) fuzz::fail("the written file does not read", shown(before));
  const Snapshot after = snapshot(again.get());
  if (before != after) fuzz::fail("write then read changed the document", shown(before) + "became\n" + shown(after));
}

bool countLine(ptr user, const char *, const char *, const char *, int) {
  ++*static_cast<int *>(user);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool sets = (data[0] & 1) != 0;
  ++data;
  --size;
  if (!sets) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    int lines = 0;
    (void)iniParseString(text.c_str(), countLine, &lines);
    const std::string &file = path("input.ini");
    if (vuFileSetContents(file.c_str(), reinterpret_cast<const char *>(data), size) != 0) fuzz::fail("cannot write the input file");
    vuIni read = nullptr;
    const int32_t rc = vuIniRead(file.c_str(), &read);
    UniqueIni doc(read);
    if (rc != 0) return 0;
    roundTrip(doc.get());
    return 0;
  }
  const std::vector<std::string> parts = fuzz::fields(data, size, 3);
  UniqueIni doc(vuIniNew());
  std::map<std::pair<std::string, std::string>, std::string> accepted;
  for (size_t i = 0; i + 2 < parts.size(); i += 3) {
    const std::string &section = parts[i];
    const std::string &key = parts[i + 1];
    const std::string &value = parts[i + 2];
    const char *sec = section.empty() ? nullptr : section.c_str();
    if (vuIniSet(doc.get(), sec, key.c_str(), value.c_str()) == 0) accepted[{section, key}] = value;
  }
  for (const auto &[where, value] : accepted) {
    const char *sec = where.first.empty() ? nullptr : where.first.c_str();
    const char *got = nullptr;
    if (vuIniGet(doc.get(), sec, where.second.c_str(), &got) != 0 || value != (got == nullptr ? "" : got)) {
      fuzz::fail("vuIniGet does not give what vuIniSet took", fuzz::shown(where.second) + " = " + fuzz::shown(value));
    }
  }
  roundTrip(doc.get());
  return 0;
}
