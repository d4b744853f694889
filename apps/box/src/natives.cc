/*
 * The native functions of the page scripts (natives.h). Every native is a
 * function of the table below from its arguments (JSON texts, one per
 * argument, read through Args) to its answer as JSON text; RegisterNatives
 * defines each on a window, the tests call them without one.
 *
 * Argument kinds follow the page's values: text is a JSON string, integer a
 * JSON number without fraction or exponent, float any number, bool true or
 * false, a function the bridge's {"$callback": id}, array and object the
 * JSON forms; "any" uses a string's content or any other value's JSON text.
 *
 * Tasks. The asynchronous fetchers run on the tasks of the events module;
 * copy, mv, open, rmdir and diagnostics run on file tasks of their own,
 * owned here and joined when the natives go (the window closes) or by
 * WaitTasks.
 */
#include "natives.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "events.h"
#include "invites.h"
#include "natives_host.h"
#include "koravel.h"
#include "kxb_chunks.h"
#include "settings.h"
#include "shell.h"
#include "tasks.h"
#include "tray.h"
#include "ui_engine.h"
#include "utils_window.h"
#include "vu_json.h"
#include "vxec.h"

#ifndef VX_SHELL_META_KEY_TEXT
#error "VX_SHELL_META_KEY_TEXT (the fixed text of the meta data key) comes from the build"
#endif

namespace shell {

using vx::VxError;
using vx::utils::JsonIntValue;
using vx::utils::JsonStringValue;
using vx::utils::Kv;
using vx::utils::ReadJsonString;
using vx::utils::UiError;
using vx::utils::UiOk;
using vx::utils::UiResult;
namespace kx = vx::koravel;

namespace {

/* --- JSON texts of the arguments ----------------------------------------------------------- */

void SkipBlanks(std::string_view s, size_t &i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

/* Moves i behind the JSON value at s[i]; false when there is none. */
bool SkipJsonValue(std::string_view s, size_t &i, int depth = 0) {
  SkipBlanks(s, i);
  if (i >= s.size() || depth > 64) return false;
  char c = s[i];
  if (c == '"') return ReadJsonString(s, i).has_value();
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    ++i;
    SkipBlanks(s, i);
    if (i < s.size() && s[i] == close) {
      ++i;
      return true;
    }
    while (true) {
      if (c == '{') {
        SkipBlanks(s, i);
        if (!ReadJsonString(s, i)) return false;
        SkipBlanks(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
      }
      if (!SkipJsonValue(s, i, depth + 1)) return false;
      SkipBlanks(s, i);
      if (i >= s.size()) return false;
      if (s[i] == close) {
        ++i;
        return true;
      }
      if (s[i] != ',') return false;
      ++i;
    }
  }
  size_t start = i;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' || s[i] == '.')) {
    ++i;
  }
  return i > start;
}

/* The members of a JSON object text as name -> JSON text of the value. */
std::optional<std::map<std::string, std::string>> SplitJsonObject(std::string_view s) {
  size_t i = 0;
  SkipBlanks(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  std::map<std::string, std::string> members;
  SkipBlanks(s, i);
  if (i < s.size() && s[i] == '}') return members;
  while (true) {
    SkipBlanks(s, i);
    auto name = ReadJsonString(s, i);
    if (!name) return std::nullopt;
    SkipBlanks(s, i);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    SkipBlanks(s, i);
    size_t start = i;
    if (!SkipJsonValue(s, i)) return std::nullopt;
    members[*name] = std::string(s.substr(start, i - start));
    SkipBlanks(s, i);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '}') return members;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

std::optional<double> JsonFloat(std::string_view arg) {
  if (arg.empty() || !(arg[0] == '-' || (arg[0] >= '0' && arg[0] <= '9'))) return std::nullopt;
  std::string text(arg);
  char *end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

/* A native's arguments, by position and kind. */
class Args {
 public:
  explicit Args(std::vector<std::string> a) : a_(std::move(a)) {}
  size_t Size() const { return a_.size(); }
  const std::string &Raw(size_t i) const { return a_[i]; }
  std::optional<std::string> Text(size_t i) const { return i < a_.size() ? JsonStringValue(a_[i]) : std::nullopt; }
  std::optional<int64_t> Int(size_t i) const { return i < a_.size() ? JsonIntValue(a_[i]) : std::nullopt; }
  std::optional<bool> Bool(size_t i) const {
    if (i >= a_.size()) return std::nullopt;
    if (a_[i] == "true") return true;
    if (a_[i] == "false") return false;
    return std::nullopt;
  }
  std::optional<int64_t> Fn(size_t i) const { return i < a_.size() ? ui::CallbackId(a_[i]) : std::nullopt; }
  bool IsArray(size_t i) const { return i < a_.size() && !a_[i].empty() && a_[i][0] == '['; }
  bool IsObject(size_t i) const { return i < a_.size() && !a_[i].empty() && a_[i][0] == '{' && !Fn(i); }
  /* The text form of any value. */
  std::optional<std::string> Any(size_t i) const {
    if (i >= a_.size()) return std::nullopt;
    if (auto t = Text(i)) return t;
    if (Fn(i)) return std::string("function");
    return a_[i];
  }

 private:
  std::vector<std::string> a_;
};

std::string Quote(std::string_view text) { return vu::JsonQuoted(text, vu::JsonQuoting::Page); }
std::string Reply(const UiResult &r) { return r.ToJson(); }
std::string Fail(int64_t code, std::string text) { return UiError(VxError(code, std::move(text))).ToJson(); }
std::string ArgError(std::string text) { return Fail(VXEC_PARAMETER_NOT_SET, std::move(text)); }
std::string Usual(const std::string &name) { return ArgError(name + " params not set"); }
std::string NotSupported(const std::string &name) {
  return Fail(VXEC_FEATURE_NOT_SUPPORTED, name + " is not supported by this program yet");
}
std::string Bool(bool b) { return b ? "true" : "false"; }
UiResult Or(const vx::Error &err, UiResult ok = UiOk()) { return err ? UiError(*err) : std::move(ok); }

/* A uid, path or name for the engine: only texts. */
template <class T>
UiResult Data(const vx::Result<T> &r) {
  return r.err ? UiError(*r.err) : UiOk({Kv("data", r.value)});
}

/* True when `url` reads as an absolute request URL: a scheme, "://" and a
 * host. */
bool IsAbsoluteUrl(const std::string &url) {
  size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = url[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string rest = url.substr(colon + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

namespace fs = std::filesystem;

/* `path` made absolute, normal, with its folder's links resolved; the last
 * name is kept as it is (a link there is removed, never followed). */
std::optional<fs::path> Resolved(const std::string &path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  p = p.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  if (p == p.root_path()) return p;
  fs::path folder = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return std::nullopt;
  return folder / p.filename();
}

/* The plain bytes that the chunks numbered `numbers` hold of a content of
 * `size` bytes, counted by the engine's chunk rule (kxb_chunks.h). */
int64_t PlainBytesOf(int64_t size, const std::vector<int64_t> &numbers) {
  int64_t bytes = 0;
  for (int64_t n : numbers) bytes += kxbChunkPlainBytes(size, n);
  return bytes;
}

/* The size of a content of `count` chunks: the first of `sizes` that has
 * that many (-1 stands for one not known), else `count` whole chunks, the
 * most such a content can hold. */
int64_t SizeOfChunks(int64_t count, std::initializer_list<int64_t> sizes) {
  for (int64_t size : sizes) {
    if (size >= 0 && kxbChunkCount(size) == count) return size;
  }
  return count * KXB_CHUNK_PLAIN_SIZE;
}

/* The numbers of the chunk files ("<number>_<SHA-1>") directly in
 * `folder`, in order; the engine's temporaries (named with a leading dot)
 * and other entries are no chunks. False when the folder is not there. */
bool ChunkNumbers(const fs::path &folder, std::vector<int64_t> *numbers) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t cut = name.find('_');
    if (cut == 0 || cut == std::string::npos || cut > 9 || name.size() != cut + 41) continue;
    if (!std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(cut),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(cut) + 1, name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
      continue;
    numbers->push_back(std::stoll(name.substr(0, cut)));
  }
  std::sort(numbers->begin(), numbers->end());
  return true;
}

/* The lines of the joined output's record of a download folder: the
 * chunks joined in order so far. */
int64_t JoinedChunks(const fs::path &folder) {
  std::ifstream in(folder / "joined.chunks");
  int64_t lines = 0;
  for (std::string line; std::getline(in, line);) lines += line.empty() ? 0 : 1;
  return lines;
}

/* When anything in `folder` was last written: the folder's own time (an
 * entry made or removed) or a file's in it (the joined output grows with
 * every chunk, its record with every line). None when the folder cannot
 * be read. */
std::optional<fs::file_time_type> LastWritten(const fs::path &folder) {
  std::error_code ec;
  fs::file_time_type last = fs::last_write_time(folder, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const auto t = it->last_write_time(e2);
    if (!e2 && t > last) last = t;
  }
  return last;
}

/* How far the transfer of file `fileId` has come, read from the engine's
 * working folders in `lib`; `bytes` is the file's size as the page knows
 * it (0 when unknown), which only stands in where the folders do not tell.
 * As JSON: the phase, and the plain bytes done and in all, counted by the
 * engine's chunk rule (kxb_chunks.h) from the chunks the folders hold, so
 * that the page needs no rule of its own.
 * - "prepare": a version's post folder (post/<id>) without "objectName"
 *   nor "sending": its copy ("file") is made and cut into chunks; done is
 *   the bytes of the chunks made, of the copy's once it is whole.
 * - "upload": the version's request with its first chunk left ("sending")
 *   or was answered ("objectName"),
 *   and its post folder, or its upload folder (uploads/<id>) once the
 *   upload thread took it over, holds the chunks still to go. Chunks go in
 *   number order and each leaves as the provider takes it, so the lowest
 *   number left says how many went and the highest how many there are: the
 *   count never depends on which folder holds them, nor on a size the page
 *   may still have of the previous version. The bytes in all are the
 *   copy's, else the page's when they make as many chunks. The chunk on
 *   its way is in the engine's hands only: `sending`, the bytes its post
 *   has sent so far (the engine's count for this file, which keeps them
 *   until the chunk's file goes as taken), adds it, at most its plain
 *   bytes, so that the figure moves as the bytes go and not only when a
 *   chunk is taken.
 * - "download": the folder of downloads/ written last (one file is
 *   downloaded at a time; a folder another download left keeps still)
 *   holds the record of the chunks joined in order and the chunks fetched
 *   ahead of them, of the `bytes` of the version coming in. Chunks still
 *   being fetched, or fetched and not yet joined or kept, are in the
 *   engine's memory only: `receiving`, the bytes their fetches have
 *   received (the engine's count for this file), adds them, so that the
 *   figure moves as the bytes come and not only when a chunk lands.
 * - "": nothing of the file is under way in the folders (not begun, or
 *   just over): no figures, never a count of 0 that would read as a
 *   transfer started again. */
std::string TransferProgress(const fs::path &lib, int64_t fileId, int64_t bytes, bool downloading, int64_t receiving,
                             int64_t sending) {
  auto answer = [](const char *phase, int64_t done, int64_t total) {
    return std::string("{\"phase\":\"") + phase + "\",\"done\":" +
           std::to_string(std::clamp<int64_t>(done, 0, std::max<int64_t>(total, 0))) +
           ",\"total\":" + std::to_string(std::max<int64_t>(total, 0)) + "}";
  };
  std::error_code ec;
  sending = std::max<int64_t>(sending, 0);
  for (const char *where : {"post", "uploads"}) {
    const fs::path folder = lib / where / std::to_string(fileId);
    std::vector<int64_t> chunks;
    if (!ChunkNumbers(folder, &chunks)) continue;
    const auto copied = fs::file_size(folder / "file", ec);
    const int64_t copy = ec ? -1 : static_cast<int64_t>(copied);
    if (!fs::exists(folder / "objectName", ec)) {
      /* Made, and on its way with the version's request. */
      if (!chunks.empty() && fs::exists(folder / "sending", ec)) {
        const int64_t size = SizeOfChunks(chunks.back(), {copy, bytes});
        return answer("upload", std::min(sending, kxbChunkPlainBytes(size, chunks.front())), size);
      }
      const int64_t size = copy >= 0 ? copy
                           : chunks.empty() || kxbChunkCount(bytes) >= chunks.back()
                               ? bytes
                               : chunks.back() * KXB_CHUNK_PLAIN_SIZE;
      return answer("prepare", PlainBytesOf(size, chunks), size);
    }
    if (chunks.empty()) {
      /* Every chunk went; the folder goes next. */
      const int64_t size = copy >= 0 ? copy : bytes;
      return answer("upload", size, size);
    }
    const int64_t size = SizeOfChunks(chunks.back(), {copy, bytes});
    return answer("upload",
                  kxbChunksPlainBytes(size, chunks.front() - 1) +
                      std::min(sending, kxbChunkPlainBytes(size, chunks.front())),
                  size);
  }
  if (downloading) {
    fs::path newest;
    fs::file_time_type newestTime{};
    for (fs::directory_iterator it(lib / "downloads", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (!it->is_directory(e2)) continue;
      const auto t = LastWritten(it->path());
      if (t && (newest.empty() || *t > newestTime)) {
        newest = it->path();
        newestTime = *t;
      }
    }
    const int64_t size = std::max<int64_t>(bytes, 0);
    receiving = std::max<int64_t>(receiving, 0);
    if (newest.empty() || size == 0) return answer("download", receiving, size);
    std::vector<int64_t> chunks;
    ChunkNumbers(newest, &chunks);
    /* The record names chunks 1 to joined; a chunk file of one of them is
     * no further part. */
    const int64_t joined = JoinedChunks(newest);
    std::vector<int64_t> ahead;
    std::copy_if(chunks.begin(), chunks.end(), std::back_inserter(ahead), [&](int64_t n) { return n > joined; });
    /* A chunk the content does not have: another download's folder (the
     * file's own is not made yet, or its content is joined beside its
     * target). */
    const int64_t count = kxbChunkCount(size);
    if (joined > count || (!ahead.empty() && ahead.back() > count)) return answer("download", receiving, size);
    return answer("download", kxbChunksPlainBytes(size, joined) + PlainBytesOf(size, ahead) + receiving, size);
  }
  return answer("", 0, 0);
}

/* True when `path` lies strictly inside `root` (both resolved). */
bool Inside(const fs::path &path, const std::string &root) {
  if (root.empty()) return false;
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec || r.empty() || r == r.root_path()) return false;
  fs::path rel = path.lexically_relative(r);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace

/* --- The natives ------------------------------------------------------------------------------ */

using Fn = std::function<std::string(const Args &)>;

struct Natives::Impl {
  Impl(Shell &s, NativeHooks h, CallbackInvoker i) : shell(s), hooks(std::move(h)), invoke(std::move(i)) { Build(); }

  Shell &shell;
  NativeHooks hooks;
  CallbackInvoker invoke;
  std::map<std::string, Fn> table;

  /* The file tasks. */
  TaskSet tasks;

  std::shared_ptr<const vx::logger::Conf> Log() const { return shell.Log(); }
  kx::Koravel *K() const { return shell.kxl.get(); }
  std::string NoEngine(const std::string &name) const { return ArgError(name + ": no engine instance yet"); }

  Callback Answerer(int64_t id) const {
    CallbackInvoker call = invoke;
    return [call, id](const UiResult &r) {
      if (call) call(id, ArgsOf(r), true);
    };
  }
  Callback Progress(int64_t id) const {
    CallbackInvoker call = invoke;
    return [call, id](const UiResult &r) {
      if (call) call(id, ArgsOf(r), false);
    };
  }
  /* The page callback's arguments: the result as a one-element array
   * (built by appending, which a release build's overlap check does not
   * misread). */
  static std::string ArgsOf(const UiResult &r) {
    std::string args = "[";
    args += r.ToJson();
    args += ']';
    return args;
  }

  void Spawn(std::function<void()> work) { tasks.Spawn(std::move(work)); }
  void WaitTasks() { tasks.JoinAll(); }

  void ToPage(int code, int64_t number, const std::string &text) {
    if (shell.events) shell.events->ToPage(code, number, text);
  }

  /* The 77 of an unknown invitation key. */
  static std::string NoKey(int64_t key) { return Fail(VXEC_INVALID_PARAMETER, "key " + std::to_string(key) + " not found"); }
  /* Runs `work` on the invitation of `key`; the answer, or 77. */
  std::string OnInvite(int64_t key, const std::function<UiResult(kx::Invite &)> &work) {
    UiResult r;
    if (key <= 0 || key > UINT32_MAX || !shell.invites ||
        !shell.invites->WithInvite(static_cast<uint32_t>(key), [&](kx::Invite &inv) { r = work(inv); })) {
      return NoKey(key);
    }
    return Reply(r);
  }

  void Build();
  void BuildEngine();
  void BuildInvites();
  void BuildAsync();
  void BuildFiles();
  void BuildState();

  std::string Copy(const std::string &name, const Args &a, bool move);
  std::string Rmdir(const Args &a);
};

void Natives::Impl::Build() {
  BuildEngine();
  BuildInvites();
  BuildAsync();
  BuildFiles();
  BuildState();
}

/* Engine records and configuration. */
void Natives::Impl::BuildEngine() {
  table["addBox"] = [this](const Args &a) {
    auto name = a.Text(0), desc = a.Text(1);
    if (!name || !desc) return Usual("addBox");
    if (!K()) return NoEngine("addBox");
    return Reply(Data(K()->AddBox(*name, *desc)));
  };
  table["addUser"] = [this](const Args &a) {
    auto uid = a.Text(0);
    auto role = a.Int(1);
    std::optional<std::string> t[6];
    bool ok = uid && role;
    for (int i = 0; i < 6; ++i) ok = (t[i] = a.Text(2 + i)) && ok;
    if (!ok) return Usual("addUser");
    if (!K()) return NoEngine("addUser");
    return Reply(Or(K()->NewUser(*uid, static_cast<kx::RoleId>(*role), *t[0], *t[1], *t[2], *t[3], *t[4], *t[5])));
  };
  table["checkConfig"] = [this](const Args &a) {
    auto password = a.Text(0);
    if (!password) return ArgError("checkConfig pasword not set");
    if (!K()) return NoEngine("checkConfig");
    return Reply(Or(K()->CheckConfig(*password)));
  };
  table["deleteBox"] = [this](const Args &a) {
    auto uid = a.Text(0);
    auto keep = a.Bool(1);
    if (!uid || !keep) return ArgError("delete params not set");
    if (!K()) return NoEngine("deleteBox");
    return Reply(Or(K()->DeleteBox(*uid, *keep)));
  };
  table["doSubscribe"] = [this](const Args &a) {
    auto uid = a.Text(0);
    auto subscribe = a.Bool(1);
    if (!uid || !subscribe) return ArgError("unsubscribe params not set");
    if (*subscribe) {
      auto name = a.Text(2);
      auto localOn = a.Bool(3);
      if (!name || !localOn) return ArgError("subscribe params not set");
      if (!K()) return NoEngine("doSubscribe");
      return Reply(Or(K()->SubscribeBox(*uid, *localOn, *name)));
    }
    if (!K()) return NoEngine("doSubscribe");
    return Reply(Or(K()->UnsubscribeBox(*uid, false)));
  };
  table["getBoxInfo"] = [this](const Args &a) {
    if (!K()) return NoEngine("getBoxInfo");
    return Reply(Data(K()->GetBoxInfo(a.Text(0).value_or(""), "")));
  };
  table["getBoxInfos"] = [this](const Args &) {
    if (!K()) return NoEngine("getBoxInfos");
    return Reply(Data(K()->GetBoxInfos()));
  };
  table["getConfig"] = [this](const Args &a) {
    auto option = a.Int(0);
    if (!option) return Usual("getConfig");
    if (!K()) return NoEngine("getConfig");
    return Reply(Data(K()->GetConfig(static_cast<kx::ConfigField>(*option))));
  };
  table["setConfig"] = [this](const Args &a) {
    auto option = a.Int(0);
    auto value = a.Any(1);
    if (!option || !value) return Usual("setConfig");
    if (!K()) return NoEngine("setConfig");
    // The binding keeps secret values out of its texts; no value is logged here.
    auto [dirty, err] = K()->SetConfig(static_cast<kx::ConfigField>(*option), *value);
    if (err) return Reply(UiError(*err));  // UiError logs it
    return Reply(UiOk({Kv("dirty", dirty)}));
  };
  table["resetConfig"] = [this](const Args &a) {
    if (!K()) return NoEngine("resetConfig");
    return Reply(Or(K()->ResetConfig(a.Bool(0).value_or(false))));
  };
  table["getFilesRecursive"] = [this](const Args &a) {
    auto uid = a.Text(0), part = a.Text(1);
    if (!uid || !part) return Usual("getFilesRecursive");
    if (!K()) return NoEngine("getFilesRecursive");
    return Reply(Data(K()->GetFiles(*uid, *part, kx::FileQueryRecursive | kx::FileQueryFilePartWithBoxName)));
  };
  /* The files of every box that wait for a transfer or are on their way
   * (being prepared, uploaded, downloaded, or waiting for the download
   * thread): their number, 0 without an engine. The engine's transfer
   * event counts only what runs; this tells a page that work is left. */
  table["transfersWaiting"] = [this](const Args &) {
    if (!K()) return std::string("0");
    auto listed = K()->GetFiles("", "", uint32_t{kx::FileQueryRecursive} | kx::FileStatusUploading |
                                            kx::FileStatusDownloading | kx::FileStatusSubscribed);
    if (listed.err) return std::string("0");
    /* One "Status" member per file entry; a name holding the same text
     * has its quotes escaped. */
    size_t count = 0;
    const std::string_view key = "\"Status\":";
    for (size_t at = listed.value.find(key); at != std::string::npos; at = listed.value.find(key, at + key.size()))
      ++count;
    return std::to_string(count);
  };
  /* The same files as transfersWaiting, listed: the engine's file list
   * (folders holding files) of the files of every box on their way, "[]"
   * without an engine or when the list fails. The main page shows its
   * rows' states and its activity indicator from this one listing. */
  table["transfersListed"] = [this](const Args &) {
    if (!K()) return std::string("[]");
    auto listed = K()->GetFiles("", "", uint32_t{kx::FileQueryRecursive} | kx::FileStatusUploading |
                                            kx::FileStatusDownloading | kx::FileStatusSubscribed);
    if (listed.err || listed.value.empty()) return std::string("[]");
    return listed.value;
  };
  table["getMetrics"] = [this](const Args &) {
    if (!K()) return NoEngine("getMetrics");
    auto [m, err] = K()->GetMetrics();
    if (err) return Reply(UiError(*err));
    return Reply(UiOk({Kv("boxCurrent", double{m.current}), Kv("boxMax", double{m.max})}));
  };
  table["getPastVersion"] = [this](const Args &a) {
    auto id = a.Int(0), action = a.Int(1);
    if (!id || !action) return Usual("getPastVersion");
    if (!K()) return NoEngine("getPastVersion");
    return Reply(Or(K()->GetPastVersion(*id, static_cast<kx::EventField>(*action))));
  };
  table["recoverVersion"] = [this](const Args &a) {
    auto id = a.Int(0);
    if (!id) return Usual("recoverVersion");
    if (!K()) return NoEngine("recoverVersion");
    return Reply(Or(K()->RecoverVersion(*id, a.Bool(1).value_or(false))));
  };
  table["restoreFile"] = [this](const Args &a) {
    auto id = a.Int(0);
    if (!id) return Usual("restoreFile");
    if (!K()) return NoEngine("restoreFile");
    return Reply(Or(K()->RestoreFile(*id)));
  };
  table["purgeFile"] = [this](const Args &a) {
    auto uid = a.Text(0);
    auto id = a.Int(1);
    if (!uid || !id) return Usual("purgeFile");
    if (!K()) return NoEngine("purgeFile");
    return Reply(Or(K()->PurgeFile(*uid, *id)));
  };
  table["zapPast"] = [this](const Args &a) {
    auto uid = a.Text(0), part = a.Text(1);
    if (!uid || !part) return Usual("zapPast");
    if (!K()) return NoEngine("zapPast");
    return Reply(Or(K()->ZapPast(*uid, *part)));
  };
  table["setLocalOn"] = [this](const Args &a) {
    auto uid = a.Text(0), part = a.Text(1);
    auto on = a.Bool(2);
    if (!uid || !part || !on) return Usual("setLocalOn");
    if (!K()) return NoEngine("setLocalOn");
    return Reply(Or(K()->SetLocalOn(*uid, *part, *on)));
  };
  table["setBoxInfo"] = [this](const Args &a) {
    auto uid = a.Text(0), value = a.Text(2);
    auto field = a.Int(1);
    if (!uid || !field || !value) return Usual("setBoxInfo");
    if (!K()) return NoEngine("setBoxInfo");
    return Reply(Or(K()->SetBoxInfo(*uid, static_cast<kx::BoxInfoField>(*field), *value)));
  };
  table["getUsers"] = [this](const Args &a) {
    for (size_t i = 0; i < 2 && i < a.Size(); ++i) {
      if (!a.Text(i)) return ArgError("getUsers param must be string or nothing");
    }
    if (!K()) return NoEngine("getUsers");
    return Reply(Data(K()->GetUsers(a.Text(0).value_or(""), a.Text(1).value_or(""))));
  };
  table["setUser"] = [this](const Args &a) {
    auto uid = a.Text(0), email = a.Text(1), value = a.Text(3);
    auto field = a.Int(2);
    if (!uid || !email || !field || !value) return Usual("setUser");
    if (!K()) return NoEngine("setUser");
    auto [dirty, err] = K()->SetUser(*uid, *email, static_cast<kx::UserListField>(*field), *value);
    return Reply(err ? UiError(*err) : UiOk({Kv("dirty", dirty)}));
  };
  table["validateNewBox"] = [this](const Args &a) {
    auto name = a.Text(0);
    if (!name) return Usual("validateNewBox");
    if (!K()) return NoEngine("validateNewBox");
    return Reply(Or(K()->ValidateNewBox(*name)));
  };
  table["getInviteTpl"] = [this](const Args &) {
    if (!K()) return NoEngine("getInviteTpl");
    auto [tpl, err] = K()->GetConfig(kx::ConfigInviteTemplate);
    if (!err) return Reply(UiOk({Kv("data", tpl)}));
    auto [locale, lerr] = K()->GetConfig(kx::ConfigLocale);
    if (lerr) return Reply(UiError(*lerr));
    Log()->Verbf("getting invitation template for locale %s", locale);
    const std::string file = locale + ".html";
    std::optional<std::string> text;
    if (auto box = vx::utils::AppBoxes()("invitation")) text = (*box)(file);
    if (!text) return Fail(VXEC_FILE_NOT_FOUND, file);
    return Reply(UiOk({Kv("data", *text)}));
  };
}

/* Invitations. */
void Natives::Impl::BuildInvites() {
  table["readInvite"] = [this](const Args &a) {
    auto container = a.Text(0);
    if (!container) return Usual("readInvite");
    if (!K() || !shell.invites) return NoEngine("readInvite");
    auto [invite, err] = K()->ReadBoxInvite(*container, "");
    if (err) return Reply(UiError(*err));
    uint32_t key = shell.invites->Add(std::move(invite));
    return Reply(UiOk({Kv("data", int64_t{key})}));
  };
  table["inviteGet"] = [this](const Args &a) {
    auto key = a.Int(0), field = a.Int(1);
    if (!key || !field) return Usual("inviteGet");
    return OnInvite(*key, [&](kx::Invite &inv) { return Data(inv.Get(static_cast<kx::InviteField>(*field))); });
  };
  table["inviteSet"] = [this](const Args &a) {
    auto key = a.Int(0), field = a.Int(1);
    auto value = a.Text(2);
    if (!key || !field || !value) return Usual("inviteSet");
    return OnInvite(*key, [&](kx::Invite &inv) { return Or(inv.Set(static_cast<kx::InviteField>(*field), *value)); });
  };
  table["inviteValidate"] = [this](const Args &a) {
    auto key = a.Int(0);
    if (!key) return Usual("inviteValidate");
    return OnInvite(*key, [&](kx::Invite &inv) { return Or(inv.Validate()); });
  };
  table["inviteInstall"] = [this](const Args &a) {
    auto key = a.Int(0);
    if (!key) return Usual("inviteInstall");
    if (!K()) return NoEngine("inviteInstall");
    return OnInvite(*key, [&](kx::Invite &inv) {
      auto [email, eerr] = inv.Get(kx::InviteRecipEmail);
      if (eerr) return UiError(*eerr);
      auto [provider, perr] = K()->GetConfig(kx::ConfigProviderUrl);
      if (perr) return UiError(*perr);
      vx::Error err = inv.Install();
      if (!err) return UiOk();
      return UiError(VxError(err->Code(), "{\"emails\": " + Quote(email) + ", \"provider\": " + Quote(provider) + "}"));
    });
  };
  table["inviteInstallAsync"] = [this](const Args &a) {
    auto key = a.Int(0);
    auto name = a.Text(1);
    if (!key || !name) return Usual("inviteInstallAsync");
    if (*key <= 0 || *key > UINT32_MAX || !shell.invites ||
        !shell.invites->InstallAsync(static_cast<uint32_t>(*key), *name)) {
      return NoKey(*key);
    }
    return Reply(UiOk());
  };
  table["inviteClean"] = [this](const Args &a) {
    auto key = a.Int(0);
    if (!key) return Usual("inviteClean");
    if (shell.invites && *key > 0 && *key <= UINT32_MAX) shell.invites->Remove(static_cast<uint32_t>(*key));
    return Reply(UiOk());
  };
}

/* Asynchronous natives: the answer at once, the page's callback later. */
void Natives::Impl::BuildAsync() {
  const std::string kBadCallback = Fail(VXEC_INVALID_PARAMETER, "Invalid callback type given");
  table["getTree"] = [this, kBadCallback](const Args &a) {
    if (a.Size() < 1) return ArgError("No getTree callback given");
    auto cb = a.Fn(0);
    if (!cb) return kBadCallback;
    if (!K() || !shell.events) return NoEngine("getTree");
    shell.events->GetTree(Answerer(*cb));
    return Reply(UiOk());
  };
  table["getFiles"] = [this, kBadCallback](const Args &a) {
    auto path = a.Text(0);
    if (!path || a.Size() < 2) return Usual("getFiles");
    auto cb = a.Fn(1);
    if (!cb) return kBadCallback;
    if (!K() || !shell.events) return NoEngine("getFiles");
    shell.events->GetFiles(*path, Answerer(*cb));
    return Reply(UiOk());
  };
  table["getVersions"] = [this, kBadCallback](const Args &a) {
    auto id = a.Int(0);
    if (!id || a.Size() < 2) return Usual("getVersions");
    auto cb = a.Fn(1);
    if (!cb) return kBadCallback;
    if (!K() || !shell.events) return NoEngine("getVersions");
    shell.events->GetVersions(static_cast<uint64_t>(*id), Answerer(*cb));
    return Reply(UiOk());
  };
  table["getTrash"] = [this, kBadCallback](const Args &a) {
    auto uid = a.Text(0);
    if (!uid || a.Size() < 2) return ArgError("getTrash uid not set");
    auto cb = a.Fn(1);
    if (!cb) return kBadCallback;
    if (!K() || !shell.events) return NoEngine("getTrash");
    shell.events->GetTrash(*uid, Answerer(*cb));
    return Reply(UiOk());
  };
  table["getInvites"] = [this, kBadCallback](const Args &a) {
    auto uid = a.Text(0), query = a.Text(1);
    if (!uid || !query || a.Size() < 3) return ArgError("Invalid getInvites parameters");
    auto cb = a.Fn(2);
    if (!cb) return kBadCallback;
    if (!K() || !shell.events) return NoEngine("getInvites");
    shell.events->GetInvites(*uid, *query, Answerer(*cb));
    return Reply(UiOk());
  };
  table["getActivities"] = [this](const Args &a) {
    auto cb = a.Fn(0);
    if (!cb) return Usual("getActivities");
    ActivityQuery q;
    if (a.IsObject(1)) {
      auto m = SplitJsonObject(a.Raw(1)).value_or(std::map<std::string, std::string>{});
      auto get = [&](const char *k) { return m.count(k) ? m[k] : std::string(); };
      q.microTime = static_cast<int64_t>(JsonFloat(get("microTime")).value_or(0));  // truncated
      q.uid = JsonStringValue(get("uid")).value_or("");
      q.actor = JsonStringValue(get("actor")).value_or("");
      q.subject = JsonStringValue(get("subject")).value_or("");
      q.activityType = static_cast<uint32_t>(JsonIntValue(get("activityType")).value_or(0));
      q.limit = JsonIntValue(get("limit")).value_or(0);
    }
    if (!K() || !shell.events) return NoEngine("getActivities");
    shell.events->GetActivities(q, Answerer(*cb));
    return Reply(UiOk());
  };
  table["checkProxy"] = [this](const Args &a) {
    auto selection = a.Int(0);
    auto server = a.Text(1), pac = a.Text(2), user = a.Text(3), password = a.Text(4);
    auto cb = a.Fn(5);
    if (!selection || !server || !pac || !user || !password || !cb) {
      // The arguments' text form, the password's replaced.
      std::string list = "[";
      for (size_t i = 0; i < a.Size(); ++i) {
        if (i > 0) list += " ";
        list += i == 4 ? std::string("<hidden>") : a.Any(i).value_or("");
      }
      return ArgError("checkProxyConf params not set " + list + "]");
    }
    if (!hooks.checkProxy) return NotSupported("checkProxy");
    const int sel = static_cast<int>(*selection);
    hooks.checkProxy(sel, sel == 1 ? *server : "", sel == 2 ? *pac : "", sel != 0 ? *user : "",
                     sel != 0 ? *password : "", Answerer(*cb));
    return Reply(UiOk());
  };
  table["shareUpload"] = [this](const Args &a) {
    auto uid = a.Text(0), name = a.Text(2);
    auto hours = a.Int(3);
    auto done = a.Fn(4), progress = a.Fn(5);
    std::vector<std::string> files;
    bool filesOk = a.IsArray(1);
    if (filesOk) {
      auto items = vx::utils::SplitJsonArray(a.Raw(1));
      filesOk = items.has_value();
      for (const auto &item : items.value_or(std::vector<std::string>{})) {
        auto f = JsonStringValue(item);
        if (!f) filesOk = false;
        else files.push_back(*f);
      }
    }
    if (!uid || !filesOk || !name || !hours || !done || !progress) return Usual("shareUpload");
    if (!hooks.shareUpload) return NotSupported("shareUpload");
    hooks.shareUpload(*uid, files, *name, *hours, Answerer(*done), Progress(*progress));
    return Reply(UiOk());
  };
  table["updateDo"] = [this](const Args &a) {
    auto url = a.Text(0);
    auto cb = a.Fn(1);
    if (url && !IsAbsoluteUrl(*url)) return ArgError("updateDo invalid url [" + *url + "]");
    if (!url || !cb) return ArgError("updateDo url or callback param not set");
    if (!hooks.updateDo) return NotSupported("updateDo");
    Log()->Verbf("Calling asyncUpdateFunction with url [%s] and callback.", *url);
    hooks.updateDo(*url, Answerer(*cb));
    return Reply(UiOk());
  };
  table["diagnostics"] = [this](const Args &) {
    Spawn([this] {
      if (shell.events) shell.events->HandleDiagnostics(false);
    });
    return std::string("null");
  };
}

std::string Natives::Impl::Copy(const std::string &name, const Args &a, bool move) {
  auto source = a.Text(0), destination = a.Text(1);
  if (!source || !destination) return ArgError(name + " params not set");
  std::string src = *source, dst = *destination;
  if (dst.rfind("file://", 0) == 0) dst.erase(0, 7);
  Spawn([this, src, dst, move] {
    auto log = Log();
    if (move) {
      // Refused onto itself (rename would leave one name of the two).
      struct stat from{}, to{};
      std::string s = src.rfind("file://", 0) == 0 ? src.substr(7) : src;
      if (::stat(s.c_str(), &from) == 0 && ::stat(dst.c_str(), &to) == 0 && from.st_dev == to.st_dev &&
          from.st_ino == to.st_ino) {
        ToPage(kx::EventError, 0, "cannot move " + s + " onto itself (" + dst + ")");
        return;
      }
      if (::rename(s.c_str(), dst.c_str()) == 0) return;
      const int err = errno;
      if (err != EXDEV) {
        ToPage(kx::EventError, 0, "rename " + s + " to " + dst + ": " + std::strerror(err));
        return;
      }
      auto [n, cerr] = vx::utils::CopyFile(s, dst);
      (void)n;
      if (cerr) {
        ToPage(kx::EventError, 0, cerr->Error());
        return;
      }
      if (::unlink(s.c_str()) != 0) log->Warnf("failed to remove %s: %s", s, std::strerror(errno));
      return;
    }
    auto [n, cerr] = vx::utils::CopyFile(src, dst);
    (void)n;
    if (cerr) ToPage(kx::EventError, 0, cerr->Error());
  });
  return "0";
}

std::string Natives::Impl::Rmdir(const Args &a) {
  auto given = a.Text(0);
  if (!given) return Usual("rmdir");
  Log()->Verbf("given delete path '%s'", *given);
  const std::string refused = Fail(VXEC_INVALID_PATH_NAME, "refusing to remove path '" + *given + "'");
  if (given->empty()) return refused;
  auto path = Resolved(*given);
  if (!path) return refused;
  std::string boxRoot;
  if (K()) boxRoot = K()->GetConfig(kx::ConfigBoxRoot).value;
  if (!Inside(*path, boxRoot) && !Inside(*path, shell.confDir)) return refused;
  const std::string target = path->string();
  Spawn([this, target] {
    Log()->Verbf("deleting path '%s'", target);
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) Log()->Warnf("failed deleting path '%s' because: %s", target, ec.message());
  });
  return "0";
}

/* Files and programs: 0 at once, the work on a task. */
void Natives::Impl::BuildFiles() {
  table["copy"] = [this](const Args &a) { return Copy("copy", a, false); };
  table["mv"] = [this](const Args &a) { return Copy("move", a, true); };
  // open(path, callback?): the callback, when given, learns whether a
  // program took the path ({status "OK", data true or false}), so that the
  // page can tell the user where none did.
  table["open"] = [this](const Args &a) {
    auto path = a.Text(0);
    auto cb = a.Fn(1);
    if (!path || (a.Size() > 1 && !cb)) return Usual("open");
    std::string p = *path;
    Callback told = cb ? Answerer(*cb) : Callback();
    Spawn([this, p, told] {
      Log()->Verbf("looking to open %s", p);
      const bool opened = vx::utils::Open(p);
      if (told) told(UiOk({Kv("data", opened)}));
    });
    return std::string("0");
  };
  table["rmdir"] = [this](const Args &a) { return Rmdir(a); };
  table["transferProgress"] = [this](const Args &a) {
    auto id = a.Int(0), bytes = a.Int(1);
    auto downloading = a.Bool(2);
    if (!id || !bytes || !downloading) return Usual("transferProgress");
    const std::string lib = shell.libDir.empty() ? shell.confDir + "/lib" : shell.libDir;
    /* The engine's counts of bytes under way, read before and after the
     * folders: a chunk leaves the count in the step that records it in a
     * folder (joined, kept, or gone as taken), so when a count went down
     * meanwhile the folders are read again with the later one, which they
     * then agree with. */
    const auto counts = [&] {
      return std::pair(*downloading && shell.kxl ? shell.kxl->DownloadReceiving(*id) : 0,
                       shell.kxl ? shell.kxl->UploadSending(*id) : 0);
    };
    const auto before = counts();
    const std::string answer = TransferProgress(lib, *id, *bytes, *downloading, before.first, before.second);
    const auto after = counts();
    if (after.first >= before.first && after.second >= before.second) return answer;
    return TransferProgress(lib, *id, *bytes, *downloading, after.first, after.second);
  };
}

/* Program state and settings. */
void Natives::Impl::BuildState() {
  table["getAppVersion"] = [](const Args &) { return Quote(Version()); };
  table["isAutoStart"] = [this](const Args &) { return Bool(shell.autoStart); };
  table["hasOpenedInvite"] = [this](const Args &) { return Bool(shell.openedInvite); };
  table["isBigMode"] = [this](const Args &) { return Bool(shell.bigMode); };
  table["winRestoreBroken"] = [this](const Args &) {
    return Bool(shell.settings && shell.settings->ReadBool("common", "winRestoreBroken", false));
  };
  table["isBrokenMac"] = [](const Args &) { return Bool(false); };
  table["getInspectorPath"] = [this](const Args &) {
    const char *includes = std::getenv("VX_INCLUDES");
    std::string path = (fs::path(includes ? includes : "") / "third-party" / "inspector.app").string();
    utsname u{};
    uname(&u);
    Log()->Verbf("OS:%s ARCH:%s", u.sysname, u.machine);
    Log()->Verbf("inspector path:%s", path);
    return Reply(UiOk({Kv("data", path)}));
  };
  table["readSetting"] = [this](const Args &a) {
    auto section = a.Text(0), key = a.Text(1);
    auto def = a.Any(2);
    if (!section || !key || !def) return Usual("readSetting");
    std::string value = shell.settings ? shell.settings->Read(*section, *key, *def) : *def;
    Log()->Verbf("Setting: [%s][%s] returns: '%s'", *section, *key, value);
    return Quote(value);
  };
  table["writeSetting"] = [this](const Args &a) {
    auto section = a.Text(0), key = a.Text(1);
    auto value = a.Any(2);
    if (!section || !key || !value) return Usual("writeSetting");
    if (!shell.settings || !shell.settings->Write(*section, *key, *value)) {
      return Fail(VXEC_CANT_WRITE, "WriteSetting failed. Check permission to appdata.");
    }
    return Reply(UiOk());
  };
  table["setMacAutoStart"] = [this](const Args &a) {
    auto on = a.Int(0);
    if (!on) return ArgError("setAutoStart params not set");
    if (!SetAutoStart(shell, *on != 0)) return Fail(VXEC_CANT_WRITE, "cannot change the autostart entry");
    return Reply(UiOk());
  };
  table["triggerRestart"] = [this](const Args &) {
    shell.restart = true;
    return Reply(UiOk());
  };
  table["updateLang"] = [this](const Args &) {
    if (!hooks.updateLang) return NotSupported("updateLang");
    hooks.updateLang();
    return Reply(UiOk());
  };
  table["updateCheck"] = [this](const Args &) {
    if (!hooks.updateCheck) return NotSupported("updateCheck");
    UiResult r = hooks.updateCheck();
    auto text = [&](const char *k) {
      const auto *v = r.Get(k);
      return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : std::string();
    };
    if (!text("version").empty()) Log()->Verbf("Available update %s available here %s", text("version"), text("url"));
    return Reply(r);
  };
  table["setClipboard"] = [this](const Args &a) {
    auto text = a.Text(0);
    if (!text) return ArgError("setClipboard param not set");
    if (ui::App::Current() == nullptr || !ui::SetClipboardText(*text)) {
      Log()->Critf("setClipboard failed, cannot initialize clipboard: %s", "no clipboard");
      return Fail(-1, "setClipboard failed, cannot initialize clipboard. See log for error code.");
    }
    return Reply(UiOk());
  };
  table["shareGetList"] = [this](const Args &a) {
    if (!hooks.shareGetList) return NotSupported("shareGetList");
    std::vector<std::string> raw;
    for (size_t i = 0; i < a.Size(); ++i) raw.push_back(a.Raw(i));
    return Reply(hooks.shareGetList(raw));
  };
  table["shareDelete"] = [this](const Args &a) {
    if (!hooks.shareDelete) return NotSupported("shareDelete");
    std::vector<std::string> raw;
    for (size_t i = 0; i < a.Size(); ++i) raw.push_back(a.Raw(i));
    return Reply(hooks.shareDelete(raw));
  };
  table["verschwurbel"] = [](const Args &a) {
    auto plain = a.Text(0), key = a.Text(1);
    if (!plain || !key) return Usual("verschwurbel");
    return Quote(Verschwurbel(*plain, *key));
  };
  table["entschwurbel"] = [](const Args &a) {
    auto sealed = a.Text(0), key = a.Text(1);
    if (!sealed || !key) return Usual("entschwurbel");
    return Quote(Entschwurbel(*sealed, *key));
  };
}

Natives::Natives(Shell &shell, NativeHooks hooks, CallbackInvoker invoke)
    : impl_(std::make_unique<Impl>(shell, std::move(hooks), std::move(invoke))) {}

Natives::~Natives() { impl_->WaitTasks(); }

std::optional<std::string> Natives::Call(const std::string &name, const std::string &argsJson) {
  auto it = impl_->table.find(name);
  if (it == impl_->table.end()) return std::nullopt;
  auto args = vx::utils::SplitJsonArray(argsJson);
  return it->second(Args(args.value_or(std::vector<std::string>{})));
}

std::vector<std::string> Natives::Names() const {
  std::vector<std::string> names;
  for (const auto &entry : impl_->table) names.push_back(entry.first);
  return names;
}

void Natives::WaitTasks() { impl_->WaitTasks(); }

void RegisterNatives(Shell &shell, ui::Window &window, const NativeHooks &hooks) {
  std::weak_ptr<ui::Window> weak = window.shared_from_this();
  auto natives = std::make_shared<Natives>(shell, hooks, [weak](int64_t id, std::string argsJson, bool release) {
    if (auto w = weak.lock()) w->InvokeCallback(id, std::move(argsJson), release);
  });
  for (const std::string &name : natives->Names()) {
    window.DefineNative(name, [natives, name](const std::string &argsJson) {
      return ui::Result::Ok(natives->Call(name, argsJson).value_or("null"));
    });
  }
  RegisterHostNatives(shell, window);
}

/* --- Meta data scrambling -------------------------------------------------------------------- */

namespace {

constexpr size_t kNonce = 12;
constexpr int kTag = 16;

std::string MetaKey(const std::string &keyText) {
  static_assert(sizeof(VX_SHELL_META_KEY_TEXT) - 1 == 40, "the meta data key text has 40 characters");
  std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
  CryptoPP::SHA256 sha;
  sha.Update(reinterpret_cast<const CryptoPP::byte *>(keyText.data()), keyText.size());
  sha.Update(reinterpret_cast<const CryptoPP::byte *>(VX_SHELL_META_KEY_TEXT), 40);
  sha.Final(reinterpret_cast<CryptoPP::byte *>(digest.data()));
  return digest;
}

std::string ToHex(const std::string &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::string Verschwurbel(const std::string &plain, const std::string &keyText) {
  auto log = vx::utils::Logger();
  const std::string key = MetaKey(keyText);
  std::string nonce(kNonce, '\0');
  try {
    CryptoPP::AutoSeededRandomPool rng;
    rng.GenerateBlock(reinterpret_cast<CryptoPP::byte *>(nonce.data()), nonce.size());
  } catch (const CryptoPP::Exception &e) {
    log->Critf("io.ReadFull failed: %s", e.what());
    return {};
  }
  try {
    CryptoPP::GCM<CryptoPP::AES>::Encryption gcm;
    gcm.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte *>(key.data()), key.size(),
                     reinterpret_cast<const CryptoPP::byte *>(nonce.data()), nonce.size());
    std::string sealed;
    CryptoPP::StringSource(plain, true,
                           new CryptoPP::AuthenticatedEncryptionFilter(gcm, new CryptoPP::StringSink(sealed), false, kTag));
    return ToHex(nonce + sealed);
  } catch (const CryptoPP::Exception &e) {
    log->Critf("cipher.NewGCM failed: %s", e.what());
    return {};
  }
}

std::string Entschwurbel(const std::string &sealedHex, const std::string &keyText) {
  auto log = vx::utils::Logger();
  auto bytes = vx::utils::HexBytes(sealedHex);
  if (!bytes) {
    log->Critf("hex.Decode failed (garbage in Meta?): %s", "invalid hexadecimal text");
    return {};
  }
  if (bytes->size() < kNonce + kTag) return {};
  const std::string key = MetaKey(keyText);
  try {
    CryptoPP::GCM<CryptoPP::AES>::Decryption gcm;
    gcm.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte *>(key.data()), key.size(),
                     reinterpret_cast<const CryptoPP::byte *>(bytes->data()), kNonce);
    std::string plain;
    CryptoPP::StringSource(bytes->substr(kNonce), true,
                           new CryptoPP::AuthenticatedDecryptionFilter(
                               gcm, new CryptoPP::StringSink(plain),
                               CryptoPP::AuthenticatedDecryptionFilter::DEFAULT_FLAGS, kTag));
    return plain;
  } catch (const CryptoPP::Exception &e) {
    log->Critf("aesgcm.Open failed: %s", e.what());
    return {};
  }
}

}  // namespace shell
