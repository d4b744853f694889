/*
 * The HTTP client: handle configuration, one request over a pooled handle,
 * the body, header and trace callbacks, and libcurl's codes as result codes.
 */
#include "tk_http.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tk_failure.h"
#include "tk_proxy.h"
#include "tk_rate.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vxec.h"

namespace {

constexpr long kDownloadBufferMin = 1024;
constexpr long kDownloadBufferMax = 102400;
constexpr long kUploadBufferMin = 16384;
constexpr long kUploadBufferMax = 65536;
constexpr vusize kBodyRoom = 65536;
constexpr size_t kTraceLineMax = 2048;
constexpr const char kSecretMark[] = "^^^SECRET^^^";
/* A transfer that moves no byte for this long (when the context sets no
 * other time) has lost its peer. */
constexpr int64_t kDefaultStallTimeout = 120;

/* What a request passes as CURLOPT_DEBUGDATA while it is traced. */
char g_traceMarker = 'h';

struct CurlDeleter {
  void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct MimeDeleter {
  void operator()(curl_mime *mime) const { curl_mime_free(mime); }
};
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;

/* libcurl's version and protocols, made once. */
const std::string &curlInfo() {
  static const std::string info = [] {
    const curl_version_info_data *data = curl_version_info(CURLVERSION_NOW);
    std::string text = std::string("Version: ") + (data->version == nullptr ? "" : data->version) + " Protocols:";
    for (const char *const *p = data->protocols; p != nullptr && *p != nullptr; ++p) {
      text += ' ';
      text += *p;
    }
    return text;
  }();
  return info;
}

/* The receive or send buffer (`direction`: "download" or "upload") for a
 * transfer limit (0: none): the limit held between the direction's bounds. */
long transferBuffer(const char *direction, long limit, long minimum, long maximum) {
  if (limit <= 0) return maximum;
  VU_LOG(VU_LOG_VERB, "setting %s limit to %ld bytes", direction, limit);
  if (limit < minimum) VU_LOG(VU_LOG_DBUG, "setting %s buffer to minimum of %ld bytes", direction, minimum);
  return std::clamp(limit, minimum, maximum);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

/* The commands an SMTP client sends in clear; every other line it sends is a
 * SASL answer, that is a credential. */
bool isSmtpCommand(std::string_view line) {
  static constexpr std::string_view kCommands[] = {"EHLO", "HELO", "MAIL", "RCPT", "DATA", "QUIT",
                                                   "RSET", "NOOP", "VRFY", "EXPN", "HELP", "STARTTLS"};
  for (std::string_view command : kCommands) {
    if (startsWithNoCase(line, command) && (line.size() == command.size() || line[command.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

bool isSmtpTrace(CURL *handle, void *userData) {
  if (userData == TK_TRACE_SMTP) return true;
  const char *scheme = nullptr;
  return curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr &&
         startsWithNoCase(scheme, "smtp");
}

/* A line the client sends, with its credentials replaced: the value of the
 * (Proxy-)Authorization header after its scheme word, the initial answer of
 * an SMTP AUTH command, and every other SMTP line that is no command. */
std::string redactOutgoing(std::string_view line, bool smtp) {
  for (std::string_view header : {std::string_view("Authorization:"), std::string_view("Proxy-Authorization:")}) {
    if (!startsWithNoCase(line, header)) continue;
    /* Keep the scheme word when a credential follows it. */
    const std::string_view rest = line.substr(header.size());
    const size_t schemeStart = rest.find_first_not_of(" \t");
    const size_t schemeEnd = schemeStart == std::string_view::npos ? std::string_view::npos
                                                                   : rest.find_first_of(" \t", schemeStart);
    if (schemeEnd == std::string_view::npos) return std::string(line.substr(0, header.size())) + " " + kSecretMark;
    return std::string(line.substr(0, header.size() + schemeEnd)) + " " + kSecretMark;
  }
  if (!smtp) return std::string(line);
  if (startsWithNoCase(line, "AUTH ")) {
    const size_t mechanismEnd = line.find(' ', 5);
    if (mechanismEnd == std::string_view::npos) return std::string(line);
    return std::string(line.substr(0, mechanismEnd)) + " " + kSecretMark;
  }
  if (isSmtpCommand(line)) return std::string(line);
  return kSecretMark;
}

/* The content type libcurl gives a file part by its name's ending, else
 * "application/octet-stream": what a file part carries when its item names
 * none. */
const char *fileContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, const char *> kByEnding[] = {
      {".gif", "image/gif"},  {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
      {".png", "image/png"},  {".svg", "image/svg+xml"},  {".txt", "text/plain"},
      {".htm", "text/html"},  {".html", "text/html"},     {".pdf", "application/pdf"},
      {".xml", "application/xml"}};
  for (const auto &[ending, type] : kByEnding) {
    if (name.size() >= ending.size() &&
        strncasecmp(name.data() + name.size() - ending.size(), ending.data(), ending.size()) == 0) {
      return type;
    }
  }
  return "application/octet-stream";
}

/* A request's multipart body (built by kvListToMime), each part read
 * through a source of its own.
 *
 * Once any byte of the body has been read, the body refuses to be read
 * again. libcurl sends a request a second time by itself, on a fresh
 * connection, when a reused connection closed before a byte of the answer
 * came; but a server (or a proxy in front of it) may well have carried the
 * first out and only then dropped the connection. A request that changes
 * state must not arrive twice, so the repeat fails at its rewind (libcurl
 * rewinds a form part by part, through each part's seek callback, never
 * through CURLOPT_SEEKFUNCTION) and the caller decides what to do, as it
 * does for any reply that never came. A repeat before any byte of the body
 * was read needs no rewind and stays libcurl's.
 *
 * libcurl counts those repeats per easy handle and after the fifth gives up
 * with a send error without asking for a rewind, so that send error may
 * follow a body that went out whole. Whether a request may go again after a
 * send error is therefore read from the body itself (readWhole). */
struct Form {
  /* What one part reads: the item's text (borrowed from the caller's list,
   * which outlives the request) or the file at `path`, opened at the first
   * read. */
  struct Source {
    Form *form = nullptr;
    const char *text = nullptr;
    std::string path;
    curl_off_t size = 0;  // -1: a file of unknown length, read to its end
    curl_off_t offset = 0;
    bool ended = false;   // a file of unknown length was read to its end
    int fd = -1;
    ~Source() {
      if (fd >= 0) close(fd);
    }
  };

  /* Declared before the body, so that the body goes first. */
  std::vector<std::unique_ptr<Source>> sources;
  MimePtr mime;
  /* libcurl asked to read the body again, and was refused. */
  bool rewindRefused = false;
  /* A file part could not be read while the body went out. */
  bool readFailed = false;
  /* The context whose upload budget the body's bytes draw from at
   * `sendLimit` bytes per second (0: none), and whether a draw ended
   * because the context quits. */
  tkctx *ctx = nullptr;
  long sendLimit = 0;
  bool stopped = false;

  /* Whether every byte of the body was handed to libcurl, so that the
   * server may have received all of it. */
  bool readWhole() const {
    return std::all_of(sources.begin(), sources.end(), [](const std::unique_ptr<Source> &source) {
      return source->size >= 0 ? source->offset == source->size : source->ended;
    });
  }
  /* Whether no byte of any part was handed to libcurl yet. */
  bool readNothing() const {
    return std::all_of(sources.begin(), sources.end(),
                       [](const std::unique_ptr<Source> &source) { return source->offset == 0; });
  }
};

/* Draws `bytes` a form part read from its context's upload budget; false
 * when the context quits meanwhile. */
bool paceSend(Form *form, size_t bytes) {
  if (tkRateDraw(form->ctx, tkRateDirection::kSend, bytes, form->sendLimit)) return true;
  form->stopped = true;
  return false;
}

/* libcurl read callback of a form part. */
size_t readPart(char *buffer, size_t size, size_t count, void *arg) {
  auto *source = static_cast<Form::Source *>(arg);
  size_t want = size * count;
  if (source->size >= 0) want = std::min(want, static_cast<size_t>(source->size - source->offset));
  if (want == 0 || source->ended) return 0;
  if (source->text != nullptr) {
    memcpy(buffer, source->text + source->offset, want);
    source->offset += static_cast<curl_off_t>(want);
    return paceSend(source->form, want) ? want : CURL_READFUNC_ABORT;
  }
  if (source->fd < 0) source->fd = open(source->path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = -1;
  if (source->fd >= 0) {
    do {
      got = pread(source->fd, buffer, want, source->offset);
    } while (got < 0 && errno == EINTR);
  }
  /* A file that went, or became shorter than when the form was made. */
  if (got < 0 || (got == 0 && source->size >= 0)) {
    source->form->readFailed = true;
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) source->ended = true;
  source->offset += got;
  return paceSend(source->form, static_cast<size_t>(got)) ? static_cast<size_t>(got) : CURL_READFUNC_ABORT;
}

/* libcurl seek callback of a form part: it is asked only to read a part
 * again, which is refused. */
int refusePartRewind(void *arg, curl_off_t, int) {
  static_cast<Form::Source *>(arg)->form->rewindRefused = true;
  return CURL_SEEKFUNC_FAIL;
}

/* Builds the multipart body of `params` on the handle into `form`; 0, or the
 * libcurl code of the failing call (2 when a body or part cannot be made, 64
 * without a handle, 26 for a file part that cannot be read). A file part is
 * made as libcurl makes one: its length taken now, its bytes read when sent,
 * the file's name as the part's file name. */
int kvListToMime(CURL *handle, const tkKvList *params, Form *form) {
  if (handle == nullptr) return CURLE_USE_SSL_FAILED;  // libcurl's code 64: the missing handle
  form->mime.reset(curl_mime_init(handle));
  if (form->mime == nullptr) {
    TK_SET_ERROR("failed to create mime");
    return CURLE_FAILED_INIT;
  }
  for (const tkKvList *item = params; item != nullptr; item = item->next) {
    curl_mimepart *part = curl_mime_addpart(form->mime.get());
    if (part == nullptr) {
      TK_SET_ERROR("failed to add part");
      return CURLE_FAILED_INIT;
    }
    CURLcode rc = curl_mime_name(part, item->key);
    if (rc != CURLE_OK) {
      TK_SET_ERROR("Error setting curl_mime_name. Curl ec: %s", curl_easy_strerror(rc));
      return rc;
    }
    auto source = std::make_unique<Form::Source>();
    source->form = form;
    const char *what = item->filePath ? "curl_mime_filedata" : "curl_mime_data";
    const char *type = item->mimeType;
    const char *fileName = nullptr;
    if (item->filePath) {
      struct stat st{};
      const char *path = item->val == nullptr ? "" : item->val;
      if (stat(path, &st) != 0 || access(path, R_OK) != 0) {
        TK_SET_ERROR("Error setting %s. Curl ec: %s", what, curl_easy_strerror(CURLE_READ_ERROR));
        return CURLE_READ_ERROR;
      }
      source->path = path;
      source->size = S_ISREG(st.st_mode) ? static_cast<curl_off_t>(st.st_size) : -1;
      fileName = vuBaseName(path);
      if (type == nullptr) type = fileContentType(fileName);
    } else {
      source->text = item->val == nullptr ? "" : item->val;
      source->size = static_cast<curl_off_t>(strlen(source->text));
    }
    rc = curl_mime_data_cb(part, source->size, readPart, refusePartRewind, nullptr, source.get());
    if (rc == CURLE_OK && fileName != nullptr) rc = curl_mime_filename(part, fileName);
    if (rc != CURLE_OK) {
      TK_SET_ERROR("Error setting %s. Curl ec: %s", what, curl_easy_strerror(rc));
      return rc;
    }
    form->sources.push_back(std::move(source));
    if (type != nullptr) {
      rc = curl_mime_type(part, type);
      if (rc != CURLE_OK) {
        TK_SET_ERROR("Error setting curl_mime_type. Curl ec: %s", curl_easy_strerror(rc));
        return rc;
      }
    }
  }
  return CURLE_OK;
}

/* Sets one per-request option; a refusal sets the last error. */
template <typename T>
bool setRequestOption(CURL *handle, CURLoption option, const char *name, T value) {
  const CURLcode rc = curl_easy_setopt(handle, option, value);
  if (rc == CURLE_OK) return true;
  TK_SET_ERROR("Error setting %s. Curl ec: %s", name, curl_easy_strerror(rc));
  return false;
}

#define TK_REQUEST_OPTION(handle, option, value) setRequestOption(handle, option, #option, value)

/* Drops the header items a failed attempt added to the caller's list, which
 * held `before` as its last item (NULL: the list did not exist). */
void dropHeadersAfter(tkKvList **headers, tkKvList *before) {
  if (headers == nullptr || *headers == nullptr) return;
  if (before == nullptr) {
    freeKvList(*headers);
    *headers = nullptr;
  } else if (before->next != nullptr) {
    freeKvList(before->next);
    before->next = nullptr;
  }
}

/* A request's failure on this machine: its code (0 for none), the system
 * error and the path concerned when known. */
struct LocalFailure {
  int32_t code = VXEC_OK;
  int err = 0;
  std::string path;
};
/* The calling thread's note of its last request's failure on this machine
 * (tkLocalFailure), set once by the exported request as it ends. */
thread_local LocalFailure tLocalFailure;

/* What a request came to: its result code and, when it failed for a cause
 * on this machine, that cause. */
struct RequestOutcome {
  RequestOutcome(int32_t code = VXEC_OK) : rc(code) {}
  explicit RequestOutcome(LocalFailure cause) : rc(cause.code), local(std::move(cause)) {}
  int32_t rc;
  LocalFailure local;
};

/* Whether a request failed (libcurl's `rc`) for a cause on this machine:
 * that cause, told by the thread's last error; one of code 0 otherwise. A
 * process without a descriptor left fails in any way at all (no socket, no
 * resolver, no file to send, no certificate file), so that is asked
 * first. */
LocalFailure localFailure(int rc, const tkKvList *params) {
  const char *curlText = curl_easy_strerror(static_cast<CURLcode>(rc));
  LocalFailure note;
  if (const int err = tkDescriptorsExhausted()) {
    note = {VXEC_CANT_OPEN_FILE, err, ""};
    TK_SET_ERROR("no file descriptor left: %s (Curl ec: %d - %s)", strerror(err), rc, curlText);
    return note;
  }
  switch (rc) {
    case CURLE_READ_ERROR:
      /* The file part that cannot be opened now, else the first one. */
      note = {VXEC_CANT_OPEN_FILE, 0, ""};
      for (const tkKvList *item = params; item != nullptr; item = item->next) {
        if (!item->filePath || item->val == nullptr) continue;
        const int fd = open(item->val, O_RDONLY | O_CLOEXEC);
        const int err = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        if (note.path.empty() || err != 0) note = {VXEC_CANT_OPEN_FILE, err, item->val};
        if (err != 0) break;
      }
      TK_SET_ERROR("the file to send '%s' cannot be read: %s (Curl ec: %d - %s)", note.path.c_str(),
                   note.err == 0 ? "" : strerror(note.err), rc, curlText);
      return note;
    case CURLE_WRITE_ERROR:
      note = {VXEC_CANT_WRITE, 0, ""};
      TK_SET_ERROR("the response cannot be written (Curl ec: %d - %s)", rc, curlText);
      return note;
    case CURLE_OUT_OF_MEMORY:
      note = {VXEC_OUT_OF_MEMORY, ENOMEM, ""};
      TK_SET_ERROR("out of memory (Curl ec: %d - %s)", rc, curlText);
      return note;
    default:
      return {};
  }
}

tkKvList *lastItem(tkKvList *list) {
  while (list != nullptr && list->next != nullptr) list = list->next;
  return list;
}

/* The lent handle of one request: goes back to the pool at the end. Its
 * transfers run on handles of their own (cpTransferHandle), so it never
 * holds a pointer into the caller's memory. */
class LentHandle {
 public:
  explicit LentHandle(CURL *handle) : handle_(handle) {}
  ~LentHandle() {
    if (handle_ != nullptr) cpReleaseHandle(handle_);
  }
  LentHandle(const LentHandle &) = delete;
  LentHandle &operator=(const LentHandle &) = delete;
  CURL *get() const { return handle_; }

 private:
  CURL *handle_;
};

}  // namespace

namespace {
char g_smtpMarker = 's';
}  // namespace

void *const TK_TRACE_SMTP = &g_smtpMarker;

bool tkQuitRaised(const std::atomic<bool> *quit) { return quit != nullptr && quit->load(); }

static int tkAbortCheck(void *quit, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return tkQuitRaised(static_cast<const std::atomic<bool> *>(quit)) ? 1 : 0;
}

namespace {

/* The progress callback's data of a metered request: the quit flag of the
 * stop checks, the meter, and what the meter was handed so far, which it
 * is handed back at the end unless it keeps it. */
struct MeteredProgress {
  std::atomic<bool> *quit = nullptr;
  const tkSendMeter *meter = nullptr;
  int64_t reported = 0;

  /* Hands the meter the change up to `sent`. */
  void report(int64_t sent) {
    if (meter == nullptr || meter->onSent == nullptr || sent == reported) return;
    meter->onSent(meter->user, sent - reported);
    reported = sent;
  }
  ~MeteredProgress() {
    if (meter != nullptr && meter->keep == 0) report(0);
  }
};

int meteredProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto *progress = static_cast<MeteredProgress *>(user);
  if (progress == nullptr) return 0;
  progress->report(static_cast<int64_t>(ulnow));
  return tkQuitRaised(progress->quit) ? 1 : 0;
}

}  // namespace

int32_t tkSetStopChecks(CURL *handle, std::atomic<bool> *quit, int64_t stallTimeout) {
  if (stallTimeout <= 0) stallTimeout = kDefaultStallTimeout;
  if (!TK_REQUEST_OPTION(handle, CURLOPT_XFERINFOFUNCTION, tkAbortCheck) ||
      !TK_REQUEST_OPTION(handle, CURLOPT_XFERINFODATA, static_cast<void *>(quit)) ||
      !TK_REQUEST_OPTION(handle, CURLOPT_NOPROGRESS, 0L) ||
      !TK_REQUEST_OPTION(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) ||
      !TK_REQUEST_OPTION(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallTimeout)) ||
      /* The speed check leaves out the command dialogue of mail: a server
       * that leaves a command unanswered stalls it all the same. */
      !TK_REQUEST_OPTION(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(stallTimeout))) {
    return VXEC_GENERAL;
  }
  return VXEC_OK;
}

int32_t tkLocalFailure(int *err, perm_chars *path) {
  const LocalFailure &note = tLocalFailure;
  if (err != nullptr) *err = note.err;
  if (path != nullptr) *path = note.path.c_str();
  return note.code;
}

int tkDescriptorsExhausted(void) {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  const int err = errno;
  return err == EMFILE || err == ENFILE ? err : 0;
}

int32_t vexanoFromCurlError(int32_t curlCode) {
  switch (curlCode) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return VXEC_NO_INTERNET;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
      return VXEC_SSL_HANDSHAKE_ERROR;
    default:
      return VXEC_PROTOCOL_ERROR;
  }
}

perm_chars getCertPath(tkctx *ctx) { return ctx == nullptr ? nullptr : ctx->certPath; }

namespace {

/* True when folder `path` holds a name as c_rehash makes them: eight hex
 * digits, "." and a number ("9d66eef0.0"), through which OpenSSL finds a
 * certificate authority by its subject. */
bool hashedFolder(const char *path) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 10 || name[8] != '.') continue;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::all_of(name.begin(), name.begin() + 8, hex) && std::all_of(name.begin() + 9, name.end(), digit)) {
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t tkTrustSettingFailure(int32_t curlCode, trans_chars certPath) {
  if (vuStrEmpty(certPath)) return VXEC_OK;
  const bool badFile = curlCode == CURLE_SSL_CACERT_BADFILE;
  const bool badFolder = curlCode == CURLE_PEER_FAILED_VERIFICATION && vuIsDir(certPath) && !hashedFolder(certPath);
  if (!badFile && !badFolder) return VXEC_OK;
  TK_SET_ERROR("The installation setting trustedCertificates names '%s', which is not a PEM file of certificate "
               "authorities nor a folder of them hashed with c_rehash (%s)",
               certPath, curl_easy_strerror(static_cast<CURLcode>(curlCode)));
  return VXEC_INVALID_CERT;
}

CURL *initCurlCon(cpItem item, trans_chars url) {
  if (item == nullptr || url == nullptr) return nullptr;
  VU_LOG(VU_LOG_VERB, "%s", curlInfo().c_str());
  VU_LOG(VU_LOG_VERB, "Request to %s via %s", url, item->proxy == nullptr ? "" : item->proxy);

  CurlPtr handle(curl_easy_init());
  if (handle == nullptr) {
    TK_SET_ERROR("Error calling curl_easy_init. Check your cURL setup.");
    return nullptr;
  }
  CURL *h = handle.get();
  if (vuDoesLog(VU_LOG_VERB)) {
    if (curl_easy_setopt(h, CURLOPT_VERBOSE, 1L) != CURLE_OK) {
      VU_LOG(VU_LOG_CRIT, "Error setting CURLOPT_VERBOSE");
    }
    if (curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debug_callback) != CURLE_OK) {
      VU_LOG(VU_LOG_CRIT, "Error setting CURLOPT_DEBUGFUNCTION");
    }
  }

#define TK_HANDLE_OPTION(option, value) \
  if (!setRequestOption(h, option, #option, value)) return nullptr

  TK_HANDLE_OPTION(CURLOPT_NOSIGNAL, 1L);
  if (item->proxy != nullptr) {
    TK_HANDLE_OPTION(CURLOPT_HTTPPROXYTUNNEL, 1L);
    TK_HANDLE_OPTION(CURLOPT_PROXY, item->proxy);
    if (!vuStrEmpty(item->proxyUser) && !vuStrEmpty(item->proxyPass)) {
      TK_HANDLE_OPTION(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM));
      std::string userPwd = std::string(item->proxyUser) + ":" + item->proxyPass;
      const CURLcode rc = curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, userPwd.c_str());
      std::fill(userPwd.begin(), userPwd.end(), '\0');
      if (rc != CURLE_OK) {
        TK_SET_ERROR("Error setting %s. Curl ec: %s", "CURLOPT_PROXYUSERPWD", curl_easy_strerror(rc));
        return nullptr;
      }
    }
  } else {
    TK_HANDLE_OPTION(CURLOPT_HTTPPROXYTUNNEL, 0L);
    TK_HANDLE_OPTION(CURLOPT_PROXY, static_cast<char *>(nullptr));
  }
  const long receiveBuffer = transferBuffer("download", item->downloadLimit, kDownloadBufferMin, kDownloadBufferMax);
  TK_HANDLE_OPTION(CURLOPT_BUFFERSIZE, receiveBuffer);
  TK_HANDLE_OPTION(CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(std::max(item->downloadLimit, 0L)));
  const long sendBuffer = transferBuffer("upload", item->uploadLimit, kUploadBufferMin, kUploadBufferMax);
  const CURLcode uploadRc = curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, sendBuffer);
  if (uploadRc != CURLE_OK) {
    VU_LOG(VU_LOG_VERB, "Curl too old for setting CURLOPT_UPLOAD_BUFFERSIZE. Curl ec: %s",
           curl_easy_strerror(uploadRc));
    return nullptr;
  }
  TK_HANDLE_OPTION(CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(std::max(item->uploadLimit, 0L)));
  if (item->isSsl && !item->ignoreSslErrors && item->certPath != nullptr) {
    VU_LOG(VU_LOG_DBUG, "looking for certificates in '%s'", item->certPath);
    if (vuIsFile(item->certPath)) {
      TK_HANDLE_OPTION(CURLOPT_CAINFO, item->certPath);
    } else {
      TK_HANDLE_OPTION(CURLOPT_CAPATH, item->certPath);
    }
  }
  if (item->isSsl) {
    if (item->ignoreSslErrors) {
      VU_LOG(VU_LOG_WARN, "the certificate and host name of %s are not checked: TLS errors are ignored", url);
    }
    const long verifyPeer = item->ignoreSslErrors ? 0L : 1L;
    const long verifyHost = item->ignoreSslErrors ? 0L : 2L;
    TK_HANDLE_OPTION(CURLOPT_SSL_VERIFYPEER, verifyPeer);
    TK_HANDLE_OPTION(CURLOPT_SSL_VERIFYHOST, verifyHost);
    VU_LOG(VU_LOG_DBUG, "set SSL verifyHost: %ld verifyPeer: %ld certPath: '%s'", verifyHost, verifyPeer,
           item->certPath == nullptr ? "" : item->certPath);
  }
  TK_HANDLE_OPTION(CURLOPT_HEADER, 0L);
  TK_HANDLE_OPTION(CURLOPT_CONNECTTIMEOUT, static_cast<long>(item->curlTimeout));
  TK_HANDLE_OPTION(CURLOPT_URL, url);
#undef TK_HANDLE_OPTION
  return handle.release();
}

namespace {

/* Where one request's body goes: libcurl's write callback and its data, and
 * what starts the body afresh for the retry after a send error. */
struct BodyTarget {
  curl_write_callback writer = nullptr;
  void *data = nullptr;
  void (*restart)(void *data) = nullptr;
};

/* The body's target of a request under a download limit: libcurl's write
 * callback draws each piece from the context's budget, then hands it on. */
struct PacedTarget {
  BodyTarget target;
  tkctx *ctx;
  long limit;
  bool stopped; /* a draw ended because the context quits */
};

size_t pacedWriter(char *data, size_t size, size_t count, void *user) {
  auto *paced = static_cast<PacedTarget *>(user);
  if (!tkRateDraw(paced->ctx, tkRateDirection::kReceive, size * count, paced->limit)) {
    paced->stopped = true;
    return 0;
  }
  return paced->target.writer(data, size, count, paced->target.data);
}

/* Whether libcurl's last attempt on `handle` sent as many body bytes as the
 * body has; true when it cannot tell. */
bool sentWhole(CURL *handle) {
  curl_off_t sent = 0, length = -1;
  if (curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK ||
      curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &length) != CURLE_OK || length < 0) {
    return true;
  }
  return sent >= length;
}

/* Whether libcurl's last attempt on `handle` sent no byte of the body;
 * false when it cannot tell. */
bool sentNothing(CURL *handle) {
  curl_off_t sent = -1;
  return curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent == 0;
}

/* Whether libcurl's last attempt on `handle` failed on a connection it
 * reused, before a byte of the answer came: it made no connection of its
 * own and received no body and no header of a final answer. An interim
 * answer (the "100 Continue" that a large body waits for) is none: the
 * server may yet carry the request out or drop it. libcurl counts the
 * interim header bytes with the others; its last status line tells
 * whether the final answer had begun. */
bool diedUnanswered(CURL *handle) {
  long connects = -1, headerBytes = -1, status = -1;
  curl_off_t bodyBytes = -1;
  if (curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0 ||
      curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes) != CURLE_OK || bodyBytes != 0 ||
      curl_easy_getinfo(handle, CURLINFO_HEADER_SIZE, &headerBytes) != CURLE_OK) {
    return false;
  }
  if (headerBytes == 0) return true;
  return curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 100 && status < 200;
}

/* Builds the form of `params` and sets it as the request's body in place
 * of *form's (which then goes), its bytes drawn from the upload budget of
 * `ctx`; 0, or the request's outcome. */
RequestOutcome setForm(tkctx *ctx, CURL *handle, const tkKvList *params, std::unique_ptr<Form> *form) {
  auto made = std::make_unique<Form>();
  made->ctx = ctx;
  made->sendLimit = std::max(ctx->uploadLimit, 0L);
  const int rc = kvListToMime(handle, params, made.get());
  if (rc != CURLE_OK) {
    LocalFailure local = localFailure(rc, params);
    return local.code != VXEC_OK ? RequestOutcome(std::move(local)) : RequestOutcome(vexanoFromCurlError(rc));
  }
  if (!TK_REQUEST_OPTION(handle, CURLOPT_MIMEPOST, made->mime.get())) return VXEC_GENERAL;
  *form = std::move(made);
  return VXEC_OK;
}

/* The request of doRequestWithHeaders and doRequestIntoSink, after their
 * argument checks. `makeTarget()` gives the body's target once the transfer
 * is about to start (a handle lent, the form built), and not before. */
template <typename MakeTarget>
RequestOutcome performRequest(tkctx *ctx, proxy *prx, trans_chars url, const tkKvList *params, MakeTarget makeTarget,
                              tkKvList **headers, alloc_chars *errorText, long *httpStatus,
                              const tkSendMeter *meter = nullptr) {
  VU_LOG(VU_LOG_VERB, "Request to %s", url);
  LentHandle lent(cpGetHandle(ctx, prx, url));
  /* Declared after the lent handle: it is cleaned up before the handle goes
   * back. */
  CurlPtr transfer(lent.get() == nullptr ? nullptr : cpTransferHandle(lent.get(), lent.get()));
  CURL *h = transfer.get();
  /* Without a handle (the last error says why) the request fails as its
   * body would: a form cannot be built (59), no method can be chosen (99). */
  if (h == nullptr) return params != nullptr ? vexanoFromCurlError(CURLE_USE_SSL_FAILED) : VXEC_GENERAL;

  if (curl_easy_setopt(h, CURLOPT_DEBUGDATA, vuDoesLog(VU_LOG_VERB) ? &g_traceMarker : nullptr) != CURLE_OK) {
    VU_LOG(VU_LOG_CRIT, "Error setting CURLOPT_DEBUGDATA");
  }

  std::unique_ptr<Form> form;
  if (params != nullptr) {
    if (RequestOutcome built = setForm(ctx, h, params, &form); built.rc != VXEC_OK) return built;
  } else {
    /* A request without a body is a GET: clearing the form alone would send
     * an empty POST, which a plain file server may refuse. */
    VU_LOG(VU_LOG_VERB, "Dont set cURL POST data, because it is empty.");
    if (!TK_REQUEST_OPTION(h, CURLOPT_MIMEPOST, static_cast<curl_mime *>(nullptr))) return VXEC_GENERAL;
    if (!TK_REQUEST_OPTION(h, CURLOPT_HTTPGET, 1L)) return VXEC_GENERAL;
  }

  const BodyTarget target = makeTarget();
  /* With a download limit every piece of the answer draws from the
   * context's budget on its way to the target. */
  PacedTarget paced{target, ctx, std::max(ctx->downloadLimit, 0L), false};
  const bool pacing = paced.limit > 0;
  if (!TK_REQUEST_OPTION(h, CURLOPT_WRITEFUNCTION, pacing ? pacedWriter : target.writer)) return VXEC_GENERAL;
  if (!TK_REQUEST_OPTION(h, CURLOPT_WRITEDATA, pacing ? static_cast<void *>(&paced) : target.data)) {
    return VXEC_GENERAL;
  }
  if (headers != nullptr) {
    if (!TK_REQUEST_OPTION(h, CURLOPT_HEADERFUNCTION, headerWriter)) return VXEC_GENERAL;
  } else {
    if (!TK_REQUEST_OPTION(h, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr))) {
      return VXEC_GENERAL;
    }
  }
  if (!TK_REQUEST_OPTION(h, CURLOPT_HEADERDATA, static_cast<void *>(headers))) return VXEC_GENERAL;
  char *errorBuffer = nullptr;
  if (errorText != nullptr) {
    errorBuffer = static_cast<char *>(vuMallocSize(CURL_ERROR_SIZE, 1));
    *errorText = errorBuffer;
  }
  if (!TK_REQUEST_OPTION(h, CURLOPT_ERRORBUFFER, errorBuffer)) return VXEC_GENERAL;
  /* The handle may have served another context: its stop checks are this
   * request's. */
  if (tkSetStopChecks(h, ctx->quit, ctx->stallTimeout) != VXEC_OK) return VXEC_GENERAL;
  /* Declared after the transfer's handle: it gives the meter back its bytes
   * before the handle, which points at it, leaves. */
  MeteredProgress progress{ctx->quit, meter, 0};
  if (meter != nullptr && (!TK_REQUEST_OPTION(h, CURLOPT_XFERINFOFUNCTION, meteredProgress) ||
                           !TK_REQUEST_OPTION(h, CURLOPT_XFERINFODATA, static_cast<void *>(&progress)))) {
    return VXEC_GENERAL;
  }

  tkKvList *const headersBefore = headers != nullptr ? lastItem(*headers) : nullptr;
  CURLcode rc = tkQuitRaised(ctx->quit) ? CURLE_ABORTED_BY_CALLBACK : cpPerform(lent.get(), h);
  /* After a send error a request without a body goes again: it changes
   * nothing at the server; so it does after a receive error on a reused
   * connection before any answer. One with a body goes again after a send
   * error only when the body was not read to its end, and after such a
   * receive error only when not a byte of it left (the server reset the
   * connection after the head, as one that waits for "100 Continue"):
   * either way the server cannot have taken it. */
  const bool bodyWentOut = form != nullptr && (form->rewindRefused || (form->readWhole() && sentWhole(h)));
  const bool bodyStayed = form == nullptr || (!form->rewindRefused && form->readNothing() && sentNothing(h));
  bool again = false;
  if (rc == CURLE_SEND_ERROR && bodyWentOut) {
    VU_LOG(VU_LOG_INFO, "the connection failed after the whole request to %s was sent; it is not sent again", url);
    rc = CURLE_GOT_NOTHING;
  } else if (rc == CURLE_SEND_ERROR && !tkQuitRaised(ctx->quit)) {
    VU_LOG(VU_LOG_VERB, "retry curl call");
    again = true;
  } else if (rc == CURLE_RECV_ERROR && bodyStayed && diedUnanswered(h) && !tkQuitRaised(ctx->quit)) {
    /* A reused connection that the server reset: libcurl repeats on a
     * fresh connection by itself, but not past its fifth time on one
     * handle; then it reports the receive error instead. */
    VU_LOG(VU_LOG_VERB, "retry curl call: the reused connection to %s failed before a byte of the answer", url);
    again = true;
  }
  if (again) {
    /* The request could not be sent whole, so the server cannot have
     * taken it, or it has no body and changes nothing there; it goes again
     * with its body made afresh (the first one refuses to be read twice),
     * on a fresh handle with this request's options. The caller gets what
     * the second attempt received, nothing of the first. */
    CurlPtr next(cpTransferHandle(lent.get(), h));
    if (next == nullptr) return params != nullptr ? vexanoFromCurlError(CURLE_USE_SSL_FAILED) : VXEC_GENERAL;
    transfer = std::move(next);
    h = transfer.get();
    if (params != nullptr) {
      if (RequestOutcome built = setForm(ctx, h, params, &form); built.rc != VXEC_OK) return built;
    }
    target.restart(target.data);
    dropHeadersAfter(headers, headersBefore);
    rc = cpPerform(lent.get(), h);
  }
  if (rc != CURLE_OK && form != nullptr) {
    if (form->readFailed) rc = CURLE_READ_ERROR;
    /* libcurl found the reused connection closed or reset without a byte
     * of answer after the request went out: the server may have carried it
     * out, so it is not sent again. Past its fifth repeat on one handle
     * libcurl asks for no rewind and reports the reset as it came. */
    const bool resetUnanswered = rc == CURLE_RECV_ERROR && diedUnanswered(h) &&
                                 (form->rewindRefused || (form->readWhole() && sentWhole(h)));
    if ((rc == CURLE_SEND_FAIL_REWIND && form->rewindRefused) || resetUnanswered) {
      VU_LOG(VU_LOG_INFO, "the connection closed without an answer after the request to %s was sent; "
             "it is not sent again", url);
      rc = CURLE_GOT_NOTHING;
    }
  }
  const bool paceStopped = paced.stopped || (form != nullptr && form->stopped);
  if ((rc == CURLE_ABORTED_BY_CALLBACK || paceStopped) && tkQuitRaised(ctx->quit)) {
    TK_SET_ERROR("Request to %s stopped: the instance quits", url);
    return VXEC_USER_ABORT;
  }
  if (rc != CURLE_OK) {
    TK_SET_ERROR("Error during perform Curl ec: %d - %s", static_cast<int>(rc), curl_easy_strerror(rc));
    if (const int32_t trust = tkTrustSettingFailure(rc, ctx->certPath); trust != VXEC_OK) return trust;
    LocalFailure local = localFailure(rc, params);
    return local.code != VXEC_OK ? RequestOutcome(std::move(local)) : RequestOutcome(vexanoFromCurlError(rc));
  }
  if (httpStatus != nullptr) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    *httpStatus = status;
    VU_LOG(VU_LOG_DBUG, "set response code to: %ld", status);
  }
  return VXEC_OK;
}

/* The arguments both requests check first: 0, or the code to return. */
int32_t checkRequestArguments(tkctx *ctx, trans_chars url, const tkKvList *params) {
  if (ctx == nullptr || url == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (getTkCtx(ctx) == nullptr) return VXEC_INVALID_PARAMETER;
  if (params != nullptr && params->type != TK_TYPE_KV_LIST) {
    TK_SET_ERROR("postdate type:%x", static_cast<unsigned>(params->type));
    return VXEC_INVALID_PARAMETER;
  }
  return VXEC_OK;
}

/* libcurl write callback of a sink: the piece goes where the sink's length
 * ends, then to its onBytes. */
size_t sinkWriter(char *data, size_t size, size_t count, void *user) {
  auto *sink = static_cast<tkBodySink *>(user);
  const size_t bytes = size * count;
  if (data == nullptr || sink == nullptr || bytes == 0) return 0;
  if (bytes > sink->capacity - sink->length) {
    sink->overflow = 1;
    return 0;
  }
  const size_t offset = sink->length;
  memcpy(sink->buffer + offset, data, bytes);
  sink->length += bytes;
  if (sink->onBytes != nullptr && sink->onBytes(sink->user, sink->buffer + offset, offset, bytes) != 0) return 0;
  return bytes;
}

void restartSink(void *user) {
  auto *sink = static_cast<tkBodySink *>(user);
  sink->length = 0;
  sink->overflow = 0;
}

}  // namespace

/* doRequestWithHeaders without its boundary; see below. */
static int32_t doRequestWithHeadersUnsettled(tkctx *ctx, proxy *prx, trans_chars url, const tkKvList *params,
                                             alloc_chars *result, vusize *resultLen, tkKvList **headers,
                                             alloc_chars *errorText, long *httpStatus,
                                             const tkSendMeter *meter = nullptr) {
  tLocalFailure = {};
  if (result == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (const int32_t rc = checkRequestArguments(ctx, url, params); rc != VXEC_OK) return rc;

  struct StringDeleter {
    void operator()(vuString s) const { vuStringFree(s, false); }
  };
  std::unique_ptr<struct String, StringDeleter> body;
  auto makeTarget = [&body] {
    body.reset(vuStringNewn("", kBodyRoom));
    return BodyTarget{responseWriter, static_cast<void *>(body.get()),
                      [](void *string) { vuStringReset(static_cast<vuString>(string)); }};
  };
  RequestOutcome out = performRequest(ctx, prx, url, params, makeTarget, headers, errorText, httpStatus, meter);
  tLocalFailure = std::move(out.local);
  /* The body goes to the caller once the transfer was started, whatever
   * came of it. */
  if (body != nullptr) {
    if (resultLen != nullptr) *resultLen = vuStringLen(body.get(), nullptr);
    *result = const_cast<char *>(vuStringGetCString(body.get()));
    vuStringFree(body.release(), true);
  }
  return out.rc;
}

int32_t doRequestWithHeaders(tkctx *ctx, proxy *prx, trans_chars url, const tkKvList *params,
                             alloc_chars *result, vusize *resultLen, tkKvList **headers, alloc_chars *errorText,
                             long *httpStatus) {
  TK_BOUNDARY("request");
  return tkBoundary.settle(
      doRequestWithHeadersUnsettled(ctx, prx, url, params, result, resultLen, headers, errorText, httpStatus));
}

/* doRequestIntoSink without its boundary; see below. */
static int32_t doRequestIntoSinkUnsettled(tkctx *ctx, proxy *prx, trans_chars url, const tkKvList *params,
                                          tkBodySink *sink, tkKvList **headers, alloc_chars *errorText,
                                          long *httpStatus) {
  tLocalFailure = {};
  if (sink == nullptr || sink->buffer == nullptr) return VXEC_PARAMETER_NOT_SET;
  sink->length = 0;
  sink->overflow = 0;
  if (const int32_t rc = checkRequestArguments(ctx, url, params); rc != VXEC_OK) return rc;
  auto makeTarget = [sink] { return BodyTarget{sinkWriter, static_cast<void *>(sink), restartSink}; };
  RequestOutcome out = performRequest(ctx, prx, url, params, makeTarget, headers, errorText, httpStatus);
  if (out.rc == VXEC_CANT_WRITE && sink->overflow != 0) {
    /* The server's answer, not this machine's failure. */
    TK_SET_ERROR("The answer of %s is longer than the %zu bytes expected", url, sink->capacity);
    out = RequestOutcome(VXEC_PROTOCOL_ERROR);
  }
  tLocalFailure = std::move(out.local);
  return out.rc;
}

int32_t doRequestIntoSink(tkctx *ctx, proxy *prx, trans_chars url, const tkKvList *params, tkBodySink *sink,
                          tkKvList **headers, alloc_chars *errorText, long *httpStatus) {
  TK_BOUNDARY("request");
  return tkBoundary.settle(doRequestIntoSinkUnsettled(ctx, prx, url, params, sink, headers, errorText, httpStatus));
}

/* doRequest without its boundary; see below. */
static int32_t doRequestUnsettled(tkctx *ctx, trans_chars url, const tkKvList *params, alloc_chars *result,
                                  vusize *resultLen) {
  if (ctx == nullptr || url == nullptr || result == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (getTkCtx(ctx) == nullptr) return VXEC_INVALID_PARAMETER;
  return doRequestWithHeaders(ctx, ctx->prx, url, params, result, resultLen, nullptr, nullptr, nullptr);
}

int32_t doRequest(tkctx *ctx, trans_chars url, const tkKvList *params, alloc_chars *result, vusize *resultLen) {
  TK_BOUNDARY("request");
  return tkBoundary.settle(doRequestUnsettled(ctx, url, params, result, resultLen));
}

int32_t doRequestMetered(tkctx *ctx, trans_chars url, const tkKvList *params, alloc_chars *result,
                         vusize *resultLen, const tkSendMeter *meter) {
  TK_BOUNDARY("request");
  if (ctx == nullptr || url == nullptr || result == nullptr) return tkBoundary.settle(VXEC_PARAMETER_NOT_SET);
  if (getTkCtx(ctx) == nullptr) return tkBoundary.settle(VXEC_INVALID_PARAMETER);
  return tkBoundary.settle(doRequestWithHeadersUnsettled(ctx, ctx->prx, url, params, result, resultLen, nullptr,
                                                         nullptr, nullptr, meter));
}

size_t responseWriter(char *data, size_t size, size_t count, void *string) {
  const size_t bytes = size * count;
  if (data == nullptr || string == nullptr || bytes == 0) return 0;
  if (vuStringAppendn(static_cast<vuString>(string), data, bytes) != VXEC_OK) return 0;
  return bytes;
}

size_t headerWriter(char *data, size_t size, size_t count, void *headerList) {
  const size_t bytes = size * count;
  if (data == nullptr || headerList == nullptr || bytes == 0) return 0;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) return bytes;  // a status line
  trans_chars key = nullptr;
  trans_chars value = nullptr;
  vusize keyLen = 0;
  vusize valueLen = 0;
  if (!vuStrFindKeyVal(data, bytes, ":", &key, &keyLen, &value, &valueLen)) return bytes;
  auto **list = static_cast<tkKvList **>(headerList);
  const char *keyText = key == nullptr ? "" : key;
  const char *valueText = value == nullptr ? "" : value;
  const int32_t rc = *list == nullptr
                         ? newKvListN(list, keyText, static_cast<int64_t>(keyLen), valueText, static_cast<int64_t>(valueLen))
                         : addKvN(*list, keyText, static_cast<int64_t>(keyLen), valueText, static_cast<int64_t>(valueLen));
  return rc == VXEC_OK ? bytes : 0;
}

int debug_callback(CURL *handle, curl_infotype type, char *data, size_t size, void *userData) {
  static constexpr const char *kTypeNames[] = {"TEXT", "HEADER IN", "HEADER OUT", "DATA IN", "DATA OUT"};
  if (handle == nullptr || data == nullptr || size == 0) return 0;
  if (type < CURLINFO_TEXT || type > CURLINFO_DATA_OUT) return 0;
  const char *name = kTypeNames[type];
  if (!vuDoesLog(VU_LOG_DBUG)) return 0;
  const std::string_view text(data, size);
  for (const unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c >= 0x80) {
      VU_LOG(VU_LOG_DBUG, "CURL %s: %ld bytes of binary data", name, static_cast<long>(size));
      return 0;
    }
  }
  const bool outgoing = type == CURLINFO_HEADER_OUT;
  const bool smtp = outgoing && isSmtpTrace(handle, userData);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::string redacted;
    if (outgoing) {
      redacted = redactOutgoing(line, smtp);
      line = redacted;
    }
    if (line.size() > kTraceLineMax) {
      VU_LOG(VU_LOG_DBUG, "CURL %s: %.*s...more", name, static_cast<int>(kTraceLineMax), line.data());
    } else {
      VU_LOG(VU_LOG_DBUG, "CURL %s: %.*s", name, static_cast<int>(line.size()), line.data());
    }
  }
  return 0;
}
