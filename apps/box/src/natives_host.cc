/*
 * The desktop-side natives of the pages (natives_host.h). The file-system
 * calls work on descriptors: the folder copy opens every folder it enters
 * with O_NOFOLLOW relative to its parent and creates every file with
 * O_EXCL, so a symbolic link put in place of an entry while it runs is
 * never followed and nothing that exists is written over. The copy runs on
 * a task of its own, stopped and joined when the natives go.
 */
#include "natives_host.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell.h"
#include "tasks.h"
#include "ui_engine.h"
#include "utils.h"
#include "vu_file.h"
#include "vu_json.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

/* --- Arguments ------------------------------------------------------------------------------ */

/* The content of the JSON string text `arg`; none for another value, and
 * for a string holding NUL (no path or title can). */
std::optional<std::string> TextArg(std::string_view arg) {
  auto text = vx::utils::JsonStringValue(arg);
  // The system calls take c_str(), which ends at the first NUL: a text of "/a", NUL and "b" would
  // be checked whole but used as "/a".
  if (text && text->find('\0') != std::string::npos) return std::nullopt;
  return text;
}

/* Window pixels and states: nine digits at most. */
std::optional<int64_t> IntArg(std::string_view arg) { return vx::utils::JsonIntValue(arg, 9); }

/* A native's arguments; a missing one and null read as absent. */
class Args {
 public:
  explicit Args(const std::string &json) {
    // Text that does not split as an array leaves a_ empty, so each argument reads as absent:
    // optional ones take their defaults, and a native that needs one refuses the call.
    if (auto a = vx::utils::SplitJsonArray(json)) a_ = std::move(*a);
  }
  bool Absent(size_t i) const { return i >= a_.size() || a_[i] == "null"; }
  std::optional<std::string> Text(size_t i) const { return i < a_.size() ? TextArg(a_[i]) : std::nullopt; }
  std::optional<int64_t> Int(size_t i) const { return i < a_.size() ? IntArg(a_[i]) : std::nullopt; }
  // Only the bare words count; the JSON string "true" keeps its quotes in a_ and gives none, as
  // does a number.
  std::optional<bool> Bool(size_t i) const {
    if (i >= a_.size()) return std::nullopt;
    if (a_[i] == "true") return true;
    if (a_[i] == "false") return false;
    return std::nullopt;
  }
  /* An optional text: `fallback` when absent, none when of another kind. */
  std::optional<std::string> TextOr(size_t i, std::string fallback) const {
    // Absence is asked first because Text() gives none both for a missing argument and for one of
    // the wrong kind; only the first may turn into the fallback.
    return Absent(i) ? std::optional<std::string>(std::move(fallback)) : Text(i);
  }

 private:
  // Each element is still raw JSON text, quotes and escapes included; the getters decode it at
  // each call.
  std::vector<std::string> a_;
};

std::string Quote(std::string_view text) { return vu::JsonQuoted(text, vu::JsonQuoting::Page); }

ui::Result Refuse(const std::string &name, const std::string &why) { return ui::Result::Fail(name + ": " + why); }

/* An absolute path argument; trailing slashes go (but the root's). */
std::optional<std::string> PathArg(const Args &a, size_t i) {
  auto p = a.Text(i);
  if (!p || p->empty() || (*p)[0] != '/') return std::nullopt;
  while (p->size() > 1 && p->back() == '/') p->pop_back();
  // "/a/b//" comes out as "/a/b" and "/" stays. FindFreePath and CopyFolder split at the last
  // slash and would otherwise see an empty name. Dots and links are left as given: "/a/../b"
  // passes unchanged.
  return p;
}

/* A filter text "name|patterns|name|patterns..." as pairs. */
std::optional<std::vector<std::pair<std::string, std::string>>> Filters(const std::string &text) {
  std::vector<std::pair<std::string, std::string>> filters;
  // An empty text is a valid filter with no pairs, unlike none, which the choosers turn into a
  // failure.
  if (text.empty()) return filters;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t bar = text.find('|', start);
    // The piece after the last bar is pushed too, even when empty, so the count shows a stray bar:
    // "A|*.a|" gives three parts and is refused below.
    parts.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (parts.size() % 2 != 0) return std::nullopt;
  for (size_t i = 0; i < parts.size(); i += 2) {
    // A name may be empty but its patterns may not: "|*.zip" is one pair, "A|" is refused.
    if (parts[i + 1].empty()) return std::nullopt;
    filters.emplace_back(parts[i], parts[i + 1]);
  }
  return filters;
}

/* --- Files ------------------------------------------------------------------------------------ */

bool Exists(const std::string &path) {
  struct stat st{};
  // Only ENOENT counts as free. On another error, such as a folder that may not be searched, the
  // path counts as taken, so a name is not offered on a guess.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

/* `path` when nothing is there (a dangling link counts as something),
 * else the first free name(n)ext beside it; none after 10,000 tries. */
std::optional<std::string> FindFreePath(const std::string &path) {
  if (!Exists(path)) return path;
  // With an absolute path there is a slash to find, and `folder` keeps it, so a candidate is plain
  // concatenation.
  const size_t slash = path.rfind('/');
  const std::string folder = path.substr(0, slash + 1);
  const std::string base = path.substr(slash + 1);
  // A leading dot starts a hidden name, not an extension.
  size_t dot = base.rfind('.');
  // Without an extension ext is empty and the number goes last: ".profile" becomes ".profile(1)".
  // Only the last dot splits, so "a.tar.gz" becomes "a.tar(1).gz".
  if (dot == 0 || dot == std::string::npos) dot = base.size();
  const std::string name = base.substr(0, dot), ext = base.substr(dot);
  for (int i = 1; i <= 10000; ++i) {
    std::string candidate = folder + name + "(" + std::to_string(i) + ")" + ext;
    // The name is free only at this moment. A caller that creates it must do so in a way that
    // fails on an existing entry, as CopyFolder does with mkdirat.
    if (!Exists(candidate)) return candidate;
  }
  return std::nullopt;
}

using vu::Fd;

/* `what` failed with errno `err` (saved by the caller before building
 * `what`). */
Status ErrnoFailure(const std::string &what, int err) { return {errno2vxec(err), what + ": " + std::strerror(err)}; }

// Bounds the recursion of Tree and the descriptors it holds, two for each level. The top folder
// has depth 0, so folders nested up to 256 levels below it are copied and a deeper one counts as
// failed.
constexpr int kMaxDepth = 256;

/* One folder copy (see natives_host.h). */
class FolderCopy {
 public:
  // Keeps a reference only: the flag must outlive the copy. The task in copyFolder holds a shared
  // pointer to it for that.
  explicit FolderCopy(const std::atomic<bool> &stop) : stop_(stop) {}

  // Summed over the whole recursion and read by CopyFolder at the end. The top folder is not in
  // `folders`, and a skipped folder counts once, whatever it holds.
  int64_t files = 0, folders = 0, skipped = 0, failed = 0;

  /* Copies the entries of the open folder `from` into the open folder
   * `to`; fails when a folder cannot be read or made or the copy was
   * stopped. */
  Status Tree(int from, int to, const std::string &where, int depth) {
    // The names are read in full and the stream closed before any work, so no directory stream
    // stays open while the recursion goes down.
    std::vector<std::string> names;
    {
      // fdopendir takes over the descriptor it gets and closedir closes it. The duplicate is spent
      // on that, while `from` stays open for the fstatat and openat calls below.
      int dup = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
      DIR *dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
      if (dir == nullptr) {
        const int err = errno;
        // Reached with a valid dup only when fdopendir failed, and then the descriptor is still
        // ours to close. errno is saved first since close may change it.
        if (dup >= 0) ::close(dup);
        return ErrnoFailure("cannot read " + where, err);
      }
      while (dirent *e = ::readdir(dir)) names.emplace_back(e->d_name);
      ::closedir(dir);
    }
    // readdir gives no fixed order; sorting makes the order of the copy repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
      // Asked before each entry, so a stop takes effect between entries; File asks again inside a
      // long file.
      if (stop_.load()) return {VXEC_USER_ABORT, "stopped"};
      // Comes before the test for hidden names, or these two would add to `skipped` in every
      // folder.
      if (name == "." || name == "..") continue;
      if (name[0] == '.') {
        ++skipped;
        continue;
      }
      struct stat st{};
      // Looks at the entry itself, not at what a link points to, so a link to a folder fails both
      // type tests below and ends up as skipped.
      if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++failed;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (depth >= kMaxDepth) {
          ++failed;
          continue;
        }
        // Opened before the copy's folder is made, so an entry replaced since the look leaves no
        // empty folder behind.
        Fd sub(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {  // replaced meanwhile, perhaps by a link
          ++skipped;
          continue;
        }
        // The owner gets full access whatever the source has, since the copy must write into the
        // folder: 0555 is asked for as 0755. An existing entry makes mkdirat fail, and that ends
        // the whole copy, unlike a file that fails.
        if (::mkdirat(to, name.c_str(), (st.st_mode & 0777) | 0700) != 0) {
          const int err = errno;
          return ErrnoFailure("cannot make " + where + "/" + name, err);
        }
        // The folder just made is opened without following a link, so the recursion writes through
        // a descriptor and not through a path that could come to lead elsewhere.
        Fd made(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made) {
          const int err = errno;
          return ErrnoFailure("cannot open " + where + "/" + name, err);
        }
        ++folders;
        // `where` only words the error messages; the work goes through the two descriptors, which
        // Fd closes after the subtree is done.
        if (Status subCopied = Tree(sub.get(), made.get(), where + "/" + name, depth + 1); !subCopied.ok())
          return subCopied;
      } else if (S_ISREG(st.st_mode)) {
        if (File(from, to, name)) ++files;
        else ++failed;
      } else {
        ++skipped;  // symbolic links, sockets, pipes, devices
      }
    }
    return {};
  }

 private:

  /* Copies one regular file into a new file of `to`. */
  bool File(int from, int to, const std::string &name) {
    // The entry may have changed since Tree looked at it: O_NONBLOCK keeps the open from waiting
    // on a pipe with no writer, and the fstat below tests the type of what was really opened.
    Fd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st{};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The mode applies to later opens, so even a read-only source, 0444, can be written through
    // this descriptor. Bits above 0777, such as set-user-ID, are dropped.
    Fd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (!out) return false;
    char buffer[1 << 16];
    bool ok = true;
    while (ok) {
      // Asked once per block of at most 64 KiB, so a large file does not hold up the join when the
      // natives go.
      if (stop_.load()) {
        ok = false;
        break;
      }
      ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero is the end of the file and the only way out of the loop that counts as success; a
        // negative result is a read error.
        ok = n == 0;
        break;
      }
      for (ssize_t done = 0; done < n;) {
        // write may take fewer bytes than asked: if 40,000 of 65,536 go out, the next round sends
        // the other 25,536 from buffer + 40,000.
        ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        done += w;
      }
    }
    if (ok) {
      // Set after the last write, which would itself move the modification time. The times come
      // from the fstat made before reading, and a failure to set them does not fail the file.
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ::futimens(out.get(), times);
      return true;
    }
    // The half-written file is our own new one (O_EXCL): it must not pass
    // for a copy.
    ::unlinkat(to, name.c_str(), 0);
    return false;
  }

  const std::atomic<bool> &stop_;
};

/* Copies the folder `source` to a free name at `destination` (see
 * natives_host.h); the page's answer in `json` on success. */
Status CopyFolder(const std::string &source, const std::string &destination, const std::atomic<bool> &stop,
                  std::string &json) {
  std::error_code ec;
  // The source the user named may itself be a link; inside it none is followed.
  const fs::path from = fs::canonical(source, ec);
  if (ec || !fs::is_directory(from, ec)) return {VXEC_INVALID_PARAMETER, source + " is no folder"};
  const fs::path given(destination);
  const std::string name = given.filename().string();
  // ".." or "." as the last part would name an existing folder rather than a new one. PathArg has
  // cut trailing slashes, so an empty name means the root.
  if (name.empty() || name == "." || name == "..") return {VXEC_INVALID_PARAMETER, "no folder name in " + destination};
  // The parent must exist already; only the last part of the destination is created.
  const fs::path parent = fs::canonical(given.parent_path(), ec);
  if (ec || !fs::is_directory(parent, ec))
    return {VXEC_INVALID_PARAMETER, "no folder " + given.parent_path().string()};
  const fs::path target = parent / name;
  // Both sides have their links resolved, so the comparison of text holds. From /a/b, the target
  // /a/b/c gives "c" and /a/b itself gives ".", both refused, while /a/x gives "../x" and passes.
  // Without this the copy would meet its own output.
  const fs::path rel = target.lexically_relative(from);
  if (!rel.empty() && *rel.begin() != "..")
    return {VXEC_INVALID_PARAMETER, "cannot copy " + from.string() + " into itself"};
  Fd in(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int err = in ? 0 : errno;
  Fd at(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // errno of the second open counts only when the first worked, so the first failure is the one
  // reported.
  if (in && !at) err = errno;
  if (!in || !at) return ErrnoFailure("cannot open the folders", err);
  // Another may take the free name between the look and the make.
  std::string made;
  // The make is the real test: EEXIST means the name was taken since the look, and the next round
  // looks for another. After three lost races the copy gives up.
  for (int attempt = 0; attempt < 3 && made.empty(); ++attempt) {
    auto free = FindFreePath(target.string());
    if (!free) break;
    const std::string leaf = fs::path(*free).filename().string();
    struct stat st{};
    ::fstat(in.get(), &st);
    // Made relative to the opened parent, by its leaf name alone, with owner access added as in
    // Tree.
    if (::mkdirat(at.get(), leaf.c_str(), (st.st_mode & 0777) | 0700) == 0) {
      made = *free;
    } else if (errno != EEXIST) {
      err = errno;
      return ErrnoFailure("cannot make " + *free, err);
    }
  }
  if (made.empty()) return {VXEC_FILE_EXISTS, "no free name for " + target.string()};
  Fd out(::openat(at.get(), fs::path(made).filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out) {
    err = errno;
    return ErrnoFailure("cannot open " + made, err);
  }
  FolderCopy copy(stop);
  // A failure or a stop returns here without removing what was copied so far, and `json` stays
  // untouched.
  if (Status copied = copy.Tree(in.get(), out.get(), made, 0); !copied.ok()) return copied;
  json = "{\"path\":" + Quote(made) + ",\"files\":" + std::to_string(copy.files) +
         ",\"folders\":" + std::to_string(copy.folders) + ",\"skipped\":" + std::to_string(copy.skipped) +
         ",\"failed\":" + std::to_string(copy.failed) + "}";
  return {};
}

/* --- Tasks ------------------------------------------------------------------------------------ */

/* The copies running on tasks; stopped and joined when the natives go. */
class Tasks {
 public:
  ~Tasks() {
    // The flag goes up before Close, so the running copies see it and end early instead of being
    // waited for to their natural end.
    stop_->store(true);
    set_.Close();
  }

  std::shared_ptr<const std::atomic<bool>> StopFlag() const { return stop_; }

  void Spawn(std::function<void()> work) { set_.Spawn(std::move(work)); }

 private:
  // Shared with the tasks, so the flag they read lives as long as any of them holds it.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  TaskSet set_;
};

/* --- Choosers --------------------------------------------------------------------------------- */

/* Starts a chooser on the calling window; answers one path, an array or
 * null. */
void Choose(const std::shared_ptr<ui::Window> &on, ui::Window::FileChooser chooser, bool array, ui::Reply reply) {
  // The callback takes its own copy of `reply`, since the choice comes after the native has
  // returned. An empty list means nothing was chosen.
  on->ChooseFiles(chooser, [reply, array](std::vector<std::string> paths) {
    if (paths.empty()) {
      reply.Return("null");
    } else if (!array) {
      reply.Return(Quote(paths.front()));
    } else {
      std::string list = "[";
      for (const auto &p : paths) {
        // The list starts as "[", so a size above 1 means that an entry stands before this one.
        if (list.size() > 1) list += ',';
        list += Quote(p);
      }
      reply.Return(list + "]");
    }
  });
}

}  // namespace

void RegisterHostNatives(Shell &shell, ui::Window &window) {
  auto log = shell.Log();
  // Held by the copyFolder native alone once this function returns, so freeing that native runs
  // the destructor, which stops the copies.
  auto tasks = std::make_shared<Tasks>();
  // A weak pointer, because the natives are stored with the window: a strong one would keep the
  // window alive through its own table. The window must already be owned by a shared_ptr.
  std::weak_ptr<ui::Window> registered = window.shared_from_this();
  // The window of the page that calls: the registered one or a dialog of it.
  auto caller = [registered]() -> std::shared_ptr<ui::Window> {
    ui::App *app = ui::App::Current();
    if (auto w = app ? app->CallingWindow() : nullptr) return w;
    return registered.lock();
  };

  window.DefineNative("stat", [](const std::string &json) {
    Args a(json);
    auto path = PathArg(a, 0);
    if (!path) return Refuse("stat", "an absolute path is needed");
    struct stat st{};
    if (::lstat(path->c_str(), &st) != 0) return ui::Result::Ok("null");
    // The mode is the whole st_mode in decimal, type bits included: a regular file with 0644 reads
    // as 33188. mtime is in whole seconds.
    return ui::Result::Ok("{\"mode\":" + std::to_string(st.st_mode) + ",\"size\":" + std::to_string(st.st_size) +
                          ",\"mtime\":" + std::to_string(st.st_mtim.tv_sec) + "}");
  });
  window.DefineNative("mkdir", [](const std::string &json) {
    Args a(json);
    auto path = PathArg(a, 0);
    if (!path) return Refuse("mkdir", "an absolute path is needed");
    std::error_code ec;
    // A folder that is there already is no error, so calling again also answers true.
    fs::create_directories(*path, ec);
    if (ec || !fs::is_directory(*path)) return Refuse("mkdir", "cannot make " + *path + ": " + ec.message());
    return ui::Result::Ok("true");
  });
  window.DefineNative("readdir", [](const std::string &json) {
    Args a(json);
    auto path = PathArg(a, 0);
    if (!path) return Refuse("readdir", "an absolute path is needed");
    std::vector<std::string> names;
    std::error_code ec;
    // The iterator leaves out "." and ".." but gives hidden names. An error on the way ends the
    // loop and refuses the call below, so no partial list is answered.
    for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return Refuse("readdir", "cannot read " + *path + ": " + ec.message());
    std::sort(names.begin(), names.end());
    std::string list = "[";
    for (const auto &n : names) {
      if (list.size() > 1) list += ',';
      list += Quote(n);
    }
    return ui::Result::Ok(list + "]");
  });
  window.DefineNative("findFreePath", [](const std::string &json) {
    Args a(json);
    auto path = PathArg(a, 0);
    // The root always exists and has no name to number; it would come out as "/(1)".
    if (!path || *path == "/") return Refuse("findFreePath", "an absolute path is needed");
    auto free = FindFreePath(*path);
    if (!free) return Refuse("findFreePath", "no free name for " + *path);
    return ui::Result::Ok(Quote(*free));
  });
  window.DefineNative("documentsFolder", [](const std::string &) { return ui::Result::Ok(Quote(ui::DocumentsFolder())); });
  window.DefineNative("openInBrowser", [](const std::string &json) {
    Args a(json);
    auto url = a.Text(0);
    if (!url) return Refuse("openInBrowser", "an address is needed");
    return ui::Result::Ok(ui::OpenInBrowser(*url) ? "true" : "false");
  });
  window.DefineAsyncNative("copyFolder", [tasks, log](const std::string &json, ui::Reply reply) {
    Args a(json);
    auto source = PathArg(a, 0), destination = PathArg(a, 1);
    if (!source || !destination) {
      reply.Fail("copyFolder: absolute source and destination paths are needed");
      return;
    }
    auto stop = tasks->StopFlag();
    // Captures the flag and not `tasks`: a task owning the set could be the last to let go of it
    // and would then have to join itself.
    tasks->Spawn([source = *source, destination = *destination, stop, log, reply] {
      std::string json;
      if (Status copied = CopyFolder(source, destination, *stop, json); copied.ok()) {
        reply.Return(json);
      } else {
        log->Warnf("copyFolder %s to %s: %s", source, destination, copied.reason);
        reply.Fail("copyFolder: " + copied.reason);
      }
    });
  });

  window.DefineAsyncNative("chooseFile", [caller](const std::string &json, ui::Reply reply) {
    Args a(json);
    auto title = a.TextOr(0, ""), filter = a.TextOr(2, "");
    // An absent folder becomes an empty text, while one that is given but not absolute stays none
    // and fails the call.
    auto folder = a.Absent(1) ? std::optional<std::string>("") : PathArg(a, 1);
    auto multiple = a.Absent(3) ? std::optional<bool>(false) : a.Bool(3);
    auto filters = filter ? Filters(*filter) : std::nullopt;
    if (!title || !folder || !filters || !multiple) {
      reply.Fail("chooseFile: takes a title, an absolute folder, a filter and whether several may be chosen");
      return;
    }
    auto on = caller();
    // With no window left to show a chooser on, the answer is the same as when nothing is chosen.
    if (!on) return reply.Return("null");
    ui::Window::FileChooser c;
    c.mode = ui::Window::FileChooser::Mode::Open;
    c.title = *title;
    c.folder = *folder;
    c.filters = *filters;
    c.multiple = *multiple;
    Choose(on, std::move(c), *multiple, reply);
  });
  window.DefineAsyncNative("chooseSaveFile", [caller](const std::string &json, ui::Reply reply) {
    Args a(json);
    auto title = a.TextOr(0, ""), filter = a.TextOr(2, ""), extension = a.TextOr(3, "");
    auto path = a.Absent(1) ? std::optional<std::string>("") : PathArg(a, 1);
    auto filters = filter ? Filters(*filter) : std::nullopt;
    if (!title || !path || !filters || !extension || extension->find('/') != std::string::npos) {
      reply.Fail("chooseSaveFile: takes a title, an absolute proposed path, a filter and an extension");
      return;
    }
    auto on = caller();
    if (!on) return reply.Return("null");
    ui::Window::FileChooser c;
    c.mode = ui::Window::FileChooser::Mode::Save;
    c.title = *title;
    if (!path->empty()) {
      fs::path p(*path);
      std::error_code ec;
      // An existing folder is opened with no name proposed; anything else is split, so
      // "/home/a/x.zip" proposes "x.zip" in "/home/a". The form with `ec` does not throw for a
      // path that cannot be looked at.
      if (fs::is_directory(p, ec)) {
        c.folder = p.string();
      } else {
        c.folder = p.parent_path().string();
        c.name = p.filename().string();
      }
    }
    c.filters = *filters;
    c.defaultExtension = *extension;
    Choose(on, std::move(c), false, reply);
  });
  window.DefineAsyncNative("chooseFolder", [caller](const std::string &json, ui::Reply reply) {
    Args a(json);
    auto title = a.TextOr(0, "");
    auto folder = a.Absent(1) ? std::optional<std::string>("") : PathArg(a, 1);
    if (!title || !folder) {
      reply.Fail("chooseFolder: takes a title and an absolute folder");
      return;
    }
    auto on = caller();
    if (!on) return reply.Return("null");
    ui::Window::FileChooser c;
    c.mode = ui::Window::FileChooser::Mode::Folder;
    c.title = *title;
    c.folder = *folder;
    Choose(on, std::move(c), false, reply);
  });

  window.DefineNative("windowGeometry", [caller](const std::string &) {
    auto w = caller();
    if (!w) return Refuse("windowGeometry", "no window");
    auto g = w->GetGeometry();
    return ui::Result::Ok("{\"x\":" + std::to_string(g.x) + ",\"y\":" + std::to_string(g.y) +
                          ",\"w\":" + std::to_string(g.width) + ",\"h\":" + std::to_string(g.height) + "}");
  });
  window.DefineNative("setWindowGeometry", [caller](const std::string &json) {
    Args a(json);
    auto x = a.Int(0), y = a.Int(1), w = a.Int(2), h = a.Int(3);
    constexpr int64_t kMax = 100000;
    auto fits = [&](const std::optional<int64_t> &v, int64_t low) { return v && *v >= low && *v <= kMax; };
    // All four are checked before the window is touched, so a bad height does not leave it moved.
    // The position may be negative, the size starts at 1, and the limit makes the casts to int
    // lossless.
    if (!fits(x, -kMax) || !fits(y, -kMax) || !fits(w, 1) || !fits(h, 1)) {
      return Refuse("setWindowGeometry", "takes x, y, a width and a height in pixels");
    }
    auto win = caller();
    if (!win) return Refuse("setWindowGeometry", "no window");
    win->Move(static_cast<int>(*x), static_cast<int>(*y));
    win->Resize(static_cast<int>(*w), static_cast<int>(*h));
    return ui::Result::Ok("true");
  });
  window.DefineNative("windowState", [caller](const std::string &) {
    auto w = caller();
    if (!w) return Refuse("windowState", "no window");
    return ui::Result::Ok(std::to_string(static_cast<int>(w->GetState())));
  });
  window.DefineNative("setWindowState", [caller](const std::string &json) {
    Args a(json);
    auto state = a.Int(0);
    // The range is checked before the cast, since the number becomes a ui::Window::State as it is;
    // windowState casts the other way, so pages depend on the values of that enum.
    if (!state || *state < 0 || *state > 4) return Refuse("setWindowState", "takes a state from 0 to 4");
    auto w = caller();
    if (!w) return Refuse("setWindowState", "no window");
    w->SetState(static_cast<ui::Window::State>(*state));
    return ui::Result::Ok("true");
  });
  window.DefineNative("setKeepAbove", [caller](const std::string &json) {
    Args a(json);
    auto on = a.Bool(0);
    if (!on) return Refuse("setKeepAbove", "takes true or false");
    auto w = caller();
    if (!w) return Refuse("setKeepAbove", "no window");
    // Read before the change, as the page gets the former setting and can put it back.
    const bool before = w->IsKeepAbove();
    w->SetKeepAbove(*on);
    return ui::Result::Ok(before ? "true" : "false");
  });
  window.DefineNative("beginWindowMove", [caller](const std::string &) {
    auto w = caller();
    if (!w) return Refuse("beginWindowMove", "no window");
    return ui::Result::Ok(w->BeginMove() ? "true" : "false");
  });
  window.DefineNative("raiseWindow", [caller](const std::string &) {
    auto w = caller();
    if (!w) return Refuse("raiseWindow", "no window");
    w->Raise();
    return ui::Result::Ok("true");
  });

  window.SetFileDropFunction(kFilesDroppedFunction);
}

}  // namespace shell
