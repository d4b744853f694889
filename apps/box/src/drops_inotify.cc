/*
 * The drop folder's watch on Linux (FolderWatch, drops.h): one inotify
 * watch on the folder itself for files closed after writing and entries
 * moved in, and an eventfd that Stop writes so that a waiting Next returns
 * at once. A full kernel queue counts as a change (the scan finds what was
 * missed); the folder going away is a failure.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "drops.h"
#include "vu_file.h"

namespace shell {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

class InotifyWatch : public FolderWatch {
 public:
  InotifyWatch(vu::Fd inotify, vu::Fd wake) : inotify_(std::move(inotify)), wake_(std::move(wake)) {}

  Wake Next(Status &status) override {
    for (;;) {
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
      // A watch that failed for good no longer takes part.
      const nfds_t count = broken_ ? 1 : 2;
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        broken_ = true;
        status = {errno2vxec(err), "poll: " + ErrnoText(err)};
        return Wake::kError;
      }
      if (fds[0].revents != 0) return Wake::kStopped;  // left readable for later calls
      if (count < 2 || fds[1].revents == 0) continue;
      // Only events this watch ignores came: wait on.
      if (std::optional<Wake> wake = Drain(status)) return *wake;
    }
  }

  void Stop() override {
    const uint64_t one = 1;
    ssize_t n = ::write(wake_.get(), &one, sizeof one);
    (void)n;  // a full counter is still readable, which is all Next needs
  }

 private:
  std::optional<Wake> Drain(Status &status) {
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + 256)];
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        const int err = errno;
        broken_ = true;
        status = {errno2vxec(err), "read: " + ErrnoText(err)};
        return Wake::kError;
      }
      for (ssize_t at = 0; at < n;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          broken_ = true;
          status = {VXEC_FILE_NOT_FOUND, "the folder was removed, moved or unmounted"};
          return Wake::kError;
        }
        if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_Q_OVERFLOW)) changed = true;
      }
    }
    if (changed) return Wake::kChange;
    return std::nullopt;
  }

  const vu::Fd inotify_;
  const vu::Fd wake_;
  bool broken_ = false;  // only the thread in Next reads and writes it
};

}  // namespace

std::unique_ptr<FolderWatch> FolderWatch::Open(const std::string &folder, Status &status) {
  auto failed = [&status](int err, const std::string &step) {
    status = {errno2vxec(err), step + " notifier: " + ErrnoText(err)};
    return nullptr;
  };
  vu::Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return failed(errno, "create");
  vu::Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return failed(errno, "create");
  if (::inotify_add_watch(inotify.get(), folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                                       IN_ONLYDIR) < 0) {
    const int err = errno;
    return failed(err, "add '" + folder + "'");
  }
  return std::make_unique<InotifyWatch>(std::move(inotify), std::move(wake));
}

}  // namespace shell
