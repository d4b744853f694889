/*
 * A process without a free file descriptor, for the tests that show how a
 * failure for want of one is told (as a failure on this machine, never as a
 * provider or server that cannot be reached).
 */
#ifndef VX_TESTS_SUPPORT_NO_DESCRIPTOR_LEFT_H
#define VX_TESTS_SUPPORT_NO_DESCRIPTOR_LEFT_H

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace vxtest {

/* While it lives, this process cannot open one more file descriptor: the
 * soft limit comes down to the descriptors open and every free number below
 * it is taken. */
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlim_t open = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) open += entry.path().empty() ? 0 : 1;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(saved_.rlim_cur, open);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~NoDescriptorLeft() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoDescriptorLeft(const NoDescriptorLeft &) = delete;
  NoDescriptorLeft &operator=(const NoDescriptorLeft &) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

}  // namespace vxtest

#endif
