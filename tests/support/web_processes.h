/*
 * The web processes that a program's windows run their pages in, found by
 * their parent in /proc: window tests end them (as the system's memory
 * killer would) and look at their threads.
 */
#ifndef VX_TESTS_SUPPORT_WEB_PROCESSES_H
#define VX_TESTS_SUPPORT_WEB_PROCESSES_H

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vxtest {

/* The process ids of the web processes whose parent is `parent`. */
inline std::vector<pid_t> WebProcessesOf(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code failed;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", failed)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...; comm is cut at 15 characters.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == parent && stat.compare(open + 1, 15, "WebKitWebProces") == 0) found.push_back(std::stoi(pid));
  }
  return found;
}

}  // namespace vxtest

#endif
