/*
 * Public share links: a member publishes files of a box for a number of
 * hours through the provider's share endpoint (the box's provider URL and
 * "share.php"), and lists and removes the box's shares. Behind the natives
 * shareUpload, shareGetList and shareDelete (natives.h).
 *
 * Every request is a multipart form posted through the engine's REST
 * facility: the field "json" holds the request document, a chunk also the
 * file field "data". The box is named by the member's e-mail address, its
 * access code and the provider's box id from the engine's box information;
 * the access code never reaches a log line. An upload cuts each file into
 * chunks of 2 MiB in a temporary folder of its own (removed when the upload
 * ends, whichever way), posts "push" with the file list, every chunk, then
 * "finalizePush", and hands the page the link formed from the share id.
 *
 * Threads. GetList and Delete run on the caller's thread (the main thread)
 * and wait for the provider. Each Upload runs on a task of its own, which
 * invokes the page's callbacks; Stop ends the uploads at their next step
 * and joins them, before the engine stops.
 */
#ifndef VX_APPS_SHELL_SHARES_H
#define VX_APPS_SHELL_SHARES_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logger.h"
#include "natives.h"
#include "shell.h"
#include "tasks.h"
#include "utils.h"

namespace shell {

struct Shell;
struct StartupHooks;

/* The size of a chunk of a shared file; a shorter file is one chunk, an
 * empty one a chunk of no bytes. */
inline constexpr int64_t kShareChunkSize = 2 * 1024 * 1024;

/* The local path of a "file://" URL, percent-escapes decoded; none for
 * another scheme, a remote host or a relative path. */
std::optional<std::string> SharePathOfUrl(const std::string &url);

/* The folder the chosen files are named below: the longest common parent
 * folder of the absolute `paths` (compared by whole path segments), ending
 * in "/"; "/" when they share no other. Empty for no paths. */
std::string ShareRoot(const std::vector<std::string> &paths);

/* The public link of share `shareId` at the provider `providerUrl`: the
 * URL (with one "/" after it), "pb/", the first two characters of the id,
 * "/", the id and "/". */
std::string ShareLink(const std::string &providerUrl, const std::string &shareId);

/* A file cut into chunks by ShareSplit. */
struct ShareChunks {
  int64_t chunks = 0;  // 0: failed
  int64_t size = 0;    // bytes read
  std::string sha1;    // of the bytes read, 40 lower-case hexadecimal digits
  bool readFailed = false;  // the file could not be opened or read (else a write failed)
  Status status;            // the failure's code and reason, for the caller to log
};

/* Cuts the file at `path` into `folder`/`id`_1, _2, ... (mode 0644) of
 * kShareChunkSize bytes, the last one the rest, hashing the bytes as they
 * are copied, so that the hash and the size describe exactly the chunks
 * written. On failure the chunks written stay for the caller's folder
 * removal, and the caller logs the failure. */
ShareChunks ShareSplit(const vx::logger::Conf &log, const std::string &folder, const std::string &id,
                       const std::string &path);

class Shares {
 public:
  /* Uploads make their temporary folders in `tmpRoot`; empty: the folder
   * named by TMPDIR, else /tmp. */
  explicit Shares(Shell &shell, std::string tmpRoot = {});
  /* Stops and joins the uploads. */
  ~Shares();
  Shares(const Shares &) = delete;
  Shares &operator=(const Shares &) = delete;

  /* Natives shareGetList(box uid) and shareDelete(box uid, share id), with
   * their arguments as JSON texts: {status "OK", data: the reply body}, or
   * the error object (64 for missing arguments, 99 without the box's
   * information, else the provider's or the transfer's code). */
  vx::utils::UiResult GetList(const std::vector<std::string> &argsJson);
  vx::utils::UiResult Delete(const std::vector<std::string> &argsJson);

  /* Native shareUpload: starts an upload of the "file://" URLs `files` as
   * share `shareName` for `hours` hours. `progress` gets {status "OK", pos,
   * max, text or file}; `done` once gets {status "ERROR", ec 0, desc: the
   * link} on success, else the error object with the failure's code and
   * text. After Stop `done` gets code 98 at once. */
  void Upload(const std::string &boxUid, const std::vector<std::string> &files, const std::string &shareName,
              int64_t hours, Callback done, Callback progress);

  /* Ends the uploads at their next step (their `done` gets 98) and joins
   * them; later uploads are refused. Any thread but an upload's. */
  void Stop();

 private:
  struct Box;
  struct Reply;

  std::shared_ptr<const vx::logger::Conf> Log() const;
  std::optional<Box> BoxOf(const std::string &uid, const char *what);
  /* Posts `json` (and the file at `filePath` when given) to `url`; a
   * failure of the request or the provider's error answer comes back in the
   * reply's err, unlogged. */
  Reply PostJson(const std::string &url, const std::string &json, const std::string &filePath);
  /* The one log line of a failed request to `url` and the page's answer
   * with `code` and `pageText`. */
  vx::utils::UiResult RequestFailed(const std::string &url, const Reply &r, int64_t code, std::string pageText);
  vx::utils::UiResult DoShare(const std::string &boxUid, const std::vector<std::string> &files,
                              const std::string &shareName, int64_t hours, const Callback &progress);
  std::string SupportEmail() const;

  Shell &shell_;
  const std::string tmpRoot_;
  std::atomic<bool> stop_{false};
  TaskSet tasks_;
};

/* Sets the three share natives of `hooks` to a Shares service of the
 * running program: it is made for the program's Shell when the background
 * tasks start (hooks.startTasks) and stopped when they stop
 * (hooks.stopTasks), before the engine stops; until then the natives
 * answer as without box information (99). Keeps and calls what startTasks
 * and stopTasks held before, so call it after they are set. */
void InstallShares(StartupHooks &hooks);

}  // namespace shell

#endif
