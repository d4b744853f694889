/*
 * The per-thread error JSON and the message texts of result codes. The
 * object is a compact writer of the utility library with its top-level map
 * open; it lives in a thread-local owner, so a thread that ends without
 * eJsnFree still releases it.
 */
#include "kx_strings.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "kx_api_instance.h"
#include "kx_fatal.h"
#include "kx_settings.h"
#include "vu_json.h"
#include "vu_memory.h"
#include "vu_unicode.h"
#include "vxec.h"

namespace kx {

namespace {

struct WriterFree {
  void operator()(json *writer) const { vuJsonFree(writer); }
};

/* The calling thread's error JSON: the open writer and, once closed, the
 * text it handed out (owned by the writer). */
struct ErrorJson {
  std::unique_ptr<json, WriterFree> writer;
  bool closed = false;
  const char *text = nullptr;
};

thread_local ErrorJson tlError;

/* The thread's last error as it stands, to be put back after steps that
 * would overwrite it. */
class LastErrorKeeper {
 public:
  LastErrorKeeper() {
    const char *now = vuLastError();
    had_ = now != nullptr && *now != '\0';
    if (had_) text_ = now;
  }
  ~LastErrorKeeper() {
    if (had_) {
      vuSetError("%s", text_.c_str());
    } else {
      vuClearError();
    }
  }
  LastErrorKeeper(const LastErrorKeeper &) = delete;
  LastErrorKeeper &operator=(const LastErrorKeeper &) = delete;

 private:
  bool had_ = false;
  std::string text_;
};

/* `text` with malformed UTF-8 substituted by the converter; nullopt when it
 * cannot be converted at all. */
std::optional<std::string> substitutedUtf8(const char *text) {
  std::unique_ptr<char16_t, vu::FreeDeleter> units(vuStrToUtf16(text));
  if (units == nullptr) return std::nullopt;
  return vu::takeText(vuStrFromUtf16(units.get()));
}

const char *localeOf(settings *ctx) {
  return ctx == nullptr ? nullptr : getConfig(ctx, KXB_conf_Locale, nullptr);
}

}  // namespace

void eJsnNew() {
  eJsnFree();
  tlError.writer.reset(vuJsonStart(true));
}

int32_t eJsnStr(settings *ctx, const char *key, const char *val) {
  if (tlError.writer == nullptr) {
    fatalStop(ctx, "Error JSON for k: '%s' v: '%s' not started", key == nullptr ? "(null)" : key,
              val == nullptr ? "(null)" : val);
  }
  if (tlError.closed) return VXEC_INVALID_PARAMETER;
  const LastErrorKeeper keep;
  int32_t rc = vuJsonSetKeyStr(tlError.writer.get(), key, val);
  if (rc == VXEC_INVALID_PARAMETER && val != nullptr) {
    /* The writer takes UTF-8 only; a local name need not be. */
    const std::optional<std::string> substituted = substitutedUtf8(val);
    if (substituted) rc = vuJsonSetKeyStr(tlError.writer.get(), key, substituted->c_str());
  }
  return rc;
}

const char *eJsnOut() {
  if (tlError.writer == nullptr || tlError.closed) return nullptr;
  tlError.closed = true;
  const LastErrorKeeper keep;
  const char *text = nullptr;
  if (vuJsonWrite(tlError.writer.get(), &text) != VXEC_OK) return nullptr;
  tlError.text = text;
  return text;
}

void eJsnFree() {
  tlError.writer.reset();
  tlError.closed = false;
  tlError.text = nullptr;
}

std::string detailJson(const std::vector<std::pair<const char *, std::string>> &fields) {
  vu::UniqueJson json(vuJsonStart(true));
  int32_t rc = json == nullptr ? VXEC_OUT_OF_MEMORY : VXEC_OK;
  for (const auto &[key, value] : fields) {
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), key, value.c_str());
  }
  perm_chars text = nullptr;
  if (rc == VXEC_OK) rc = vuJsonWrite(json.get(), &text);
  return rc == VXEC_OK && text != nullptr ? text : "{}";
}

const char *getErrorMsg(settings *ctx, int32_t code) { return errorMsg(localeOf(ctx), code); }

const char *getErrorDesc(settings *ctx, int32_t code) { return errorDesc(localeOf(ctx), code); }

}  // namespace kx

const char *kxErrorJson(void) { return kx::eJsnOut(); }
