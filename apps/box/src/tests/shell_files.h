/*
 * Small helpers of the shell's tests: a temporary folder removed at the end
 * of the test, whole-file reads and writes, and a logger that keeps its
 * lines for the test to look at.
 */
#ifndef VX_APPS_SHELL_TESTS_SHELL_FILES_H
#define VX_APPS_SHELL_TESTS_SHELL_FILES_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logger.h"
#include "temp_dir.h"

namespace shelltest {

class TempDir : public vxtest::TempDirName {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vxshell-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
};

inline std::string ReadText(const std::string &path) { return vxtest::readText(path); }

inline void WriteText(const std::string &path, const std::string &text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

/* A logger at level 5 whose lines are kept (also after the LogLines is
 * gone, for loggers handed out process-wide). */
class LogLines {
 public:
  LogLines() : state_(std::make_shared<State>()) {
    conf_ = vx::logger::New(vx::logger::LogDbug, "", [state = state_](vx::logger::LogLevel, const std::string &line) {
      std::lock_guard lock(state->mu);
      state->lines.push_back(line);
    });
  }
  std::shared_ptr<const vx::logger::Conf> conf() const { return conf_; }
  /* True when a kept line holds `text`. */
  bool Has(const std::string &text) const { return All().find(text) != std::string::npos; }
  std::string All() const {
    std::lock_guard lock(state_->mu);
    std::string out;
    for (const auto &line : state_->lines) out += line;
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<const vx::logger::Conf> conf_;
};

}  // namespace shelltest

#endif
