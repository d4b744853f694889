// Test helper: runs a short Python script under /usr/bin/python3 as an
// independent reader of what the toolkit produced (ZIP archives, MIME
// messages), and a scratch folder that removes itself.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testpy {

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "ctk-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) abort();
    dir = templ;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string path(const std::string &name) const { return (dir / name).string(); }
  std::string write(const std::string &name, const std::string &contents) const {
    std::ofstream(path(name), std::ios::binary) << contents;
    return path(name);
  }
  std::string read(const std::string &name) const { return readFile(path(name)); }
  static std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

struct Result {
  int status = -1;  // exit status of python3
  std::string out;  // standard output and standard error together
};

inline std::string quote(const std::string &arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs `script` (Python source) with `args` as sys.argv[1:].
inline Result run(const Scratch &scratch, const std::string &script, const std::vector<std::string> &args = {}) {
  const std::string file = scratch.write("script.py", script);
  std::string cmd = "/usr/bin/python3";
  cmd.append(" ").append(quote(file));
  for (const auto &a : args) cmd.append(" ").append(quote(a));
  cmd += " 2>&1";
  Result result;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
  const int st = pclose(p);
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return result;
}

}  // namespace testpy
