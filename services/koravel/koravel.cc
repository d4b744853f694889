/*
 * The binding's instance, its configuration methods and the host logging
 * set-up. Each method follows the call pattern of koravel.h: trace, call the
 * engine on this thread with the code of that same call, copy what it lends,
 * and turn a code other than 0 into an error value with the method's
 * message.
 */
#include "koravel.h"

#include <inttypes.h>

#include <mutex>
#include <string_view>
#include <utility>

#include "kx_api_boxes.h"
#include "kx_diag.h"
#include "tk_misc.h"
#include "errors.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_time.h"
#include "vxec.h"

namespace vx::koravel {

using vx::vxerror::New;
using vx::vxerror::Newf;

/* --- Logging --------------------------------------------------------------------------------- */

namespace {

/* The binding's logger and the native file sink it writes through:
 * process-wide by design (there is one log file per process). */
struct LogState {
  std::mutex mux;
  std::shared_ptr<const logger::Conf> current = std::make_shared<const logger::Conf>();
  vuSinkCtx sinkCtx = nullptr;
};

LogState &logState() {
  static LogState *state = new LogState();  // never destroyed: threads may log during exit
  return *state;
}

}  // namespace

std::shared_ptr<const logger::Conf> Log() {
  LogState &state = logState();
  std::lock_guard lock(state.mux);
  return state.current;
}

void SetLogger(std::shared_ptr<const logger::Conf> conf, Koravel *instance) {
  LogState &state = logState();
  std::lock_guard lock(state.mux);
  const std::string oldPath = state.current->Path();
  state.current = conf ? std::move(conf) : std::make_shared<const logger::Conf>();
  const logger::Conf &now = *state.current;

  if (now.Path().empty() || now.Level() == logger::LogNone) {
    kxbCtx ctx = instance != nullptr ? instance->Ctx() : nullptr;
    // Either call drains and stops the logger that used the file sink, so
    // the sink can be released afterwards.
    if (ctx != nullptr) {
      kxSetWarnLogger(ctx);
    } else {
      vuStopLogger();
    }
    if (state.sinkCtx != nullptr) state.sinkCtx = vuSinkCtxFree(state.sinkCtx);
    return;
  }
  if (state.sinkCtx == nullptr) {
    state.sinkCtx = vuSinkCtxNew(now.Path().c_str(), nullptr, nullptr);
    vuSetLogger(vuFileLogSink, static_cast<uint32_t>(now.Level()), state.sinkCtx, true, true);
  } else if (!oldPath.empty() && oldPath != now.Path()) {
    vuSinkCtxPath(state.sinkCtx, now.Path().c_str());
  }
  if (static_cast<uint32_t>(now.Level()) != vuGetLogLevel()) vuSetLogLevel(static_cast<uint32_t>(now.Level()));
}

void LogClean(logger::LogLevel level, const std::string &line) {
  if (level <= logger::LogNone) return;
  vuRawLog(static_cast<uint32_t>(level), line.c_str());
}

void LogClose(Koravel *) {
  LogState &state = logState();
  std::lock_guard lock(state.mux);
  vuStopLogger();
  if (state.sinkCtx != nullptr) state.sinkCtx = vuSinkCtxFree(state.sinkCtx);
}

/* --- The instance ---------------------------------------------------------------------------- */

bool IsSecretConfig(ConfigField key) {
  return key == ConfigProxyPass || key == ConfigVexanoPass || key == ConfigSmtpPass;
}

std::string DefaultLocale() {
  vu::UniqueText language(vuGetLanguage());
  return textLocaleOf(language.get());
}

namespace {

/* The engine's reason for the failure of the call just made on this
 * thread: its error text, else its error JSON; empty when it left none.
 * Read before any other engine call, which would replace it. */
std::string lastReason() {
  const char *text = ytkLastError();
  if (text != nullptr && *text != '\0') return text;
  const char *json = kxErrorJson();
  return json != nullptr && std::string_view(json) != "{}" ? std::string(json) : std::string();
}

}  // namespace

vx::Result<std::unique_ptr<Koravel>> NewInstance(const std::string &folder) {
  kxbCtx ctx = nullptr;
  const int32_t rc = kxNewInstance(folder.c_str(), true, &ctx);
  if (rc != 0) return {nullptr, vx::VxError(rc, "New instance failed", lastReason())};
  return {std::unique_ptr<Koravel>(new Koravel(ctx)), std::nullopt};
}

void SetThreadName(const std::string &name) { kxSetThreadName(name.c_str()); }

void Koravel::SetTimeScale(int64_t scale) { kxSetTimeScale(ctx_.load(), scale); }

Koravel::~Koravel() {
  if (ctx_.load() != nullptr) Stop();
}

vx::Error Koravel::Start() {
  const int32_t rc = kxStart(ctx_.load());
  if (rc != 0) return vx::VxError(rc, "Failed to start the koravel SDK.", lastReason());
  return std::nullopt;
}

vx::Error Koravel::Stop() {
  // The key goes first, so that events the engine delivers while it stops
  // find no handler.
  const uint32_t key = cbKey_.exchange(0);
  if (key != 0) delCbPtr(key);
  const int32_t rc = kxStop(ctx_.exchange(nullptr));
  if (rc != 0) return New(rc, "Failed to stop the koravel SDK.");
  return std::nullopt;
}

vx::Result<std::string> Koravel::Diagnostics(const std::string &logPath) {
  const char *path = nullptr;
  const int32_t rc = kxDiagnostics(ctx_.load(), logPath.empty() ? nullptr : logPath.c_str(), &path);
  if (rc != 0) return {{}, Newf(rc, "Failed getting diagnostics with extra path %s.", logPath.c_str())};
  return {path != nullptr ? std::string(path) : std::string(), std::nullopt};
}

vx::Result<Metrics> Koravel::GetMetrics() {
  Log()->Verb("start");
  float current = 0;
  int32_t max = 0;
  const int32_t rc = kxGetMetrics(ctx_.load(), &current, &max);
  if (rc != 0) return {{}, New(rc, "Failed getting metrics.")};
  return {{current, static_cast<float>(max)}, std::nullopt};
}

vx::Result<std::string> Koravel::GetConfig(ConfigField key) {
  const auto log = Log();
  log->Verbf("key: %d", static_cast<int>(key));
  int32_t status = 0;
  const char *value = kxConfigStr(ctx_.load(), static_cast<kxbCtxOpt>(key), &status);
  if (status != 0) return {{}, Newf(status, "Failed getting config field %d.", static_cast<int>(key))};
  std::string copy = value != nullptr ? value : "";
  if (!IsSecretConfig(key)) log->Verbf("key: %d got val: '%s'", static_cast<int>(key), copy);
  return {std::move(copy), std::nullopt};
}

vx::Result<bool> Koravel::SetConfig(ConfigField key, const std::string &value) {
  bool changed = false;
  const int32_t rc = kxConfigSet(ctx_.load(), static_cast<kxbCtxOpt>(key), value.c_str(), &changed);
  const bool secret = IsSecretConfig(key);
  if (!secret) Log()->Verbf("done setting key: %u to: '%s'", static_cast<unsigned>(key), value);
  if (rc != 0) {
    return {false, Newf(rc, "Failed setting config field '%d' to '%s'.", static_cast<int>(key), secret ? "" : value.c_str())};
  }
  // Sticky: only a successful CheckConfig clears it.
  if (changed) dirty_.store(true);
  return {dirty_.load(), std::nullopt};
}

vx::Error Koravel::ResetConfig(bool keepLocal) {
  const int32_t rc = kxConfigReset(ctx_.load(), keepLocal);
  if (rc != 0) return New(rc, "Failed resetting configuration");
  return std::nullopt;
}

vx::Error Koravel::CheckConfig(const std::string &password) {
  const int32_t rc = kxValidatePassword(ctx_.load(), password.c_str());
  if (rc != 0) return New(rc, "Failed checking configuration");
  dirty_.store(false);
  return std::nullopt;
}

vx::Result<std::vector<uint8_t>> Koravel::GetResource(const std::string &name) {
  int32_t rc = VXEC_FILE_NOT_FOUND;
  const uint8_t *data = nullptr;
  uint32_t length = 0;
  if (name == "Logo.png") rc = kxConfigData(ctx_.load(), static_cast<kxbCtxOpt>(ConfigProviderLogo), &data, &length);
  if (rc != 0) return {{}, Newf(rc, "Failed getting resource %s.", name.c_str())};
  std::vector<uint8_t> bytes;
  if (data != nullptr) bytes.assign(data, data + length);
  return {std::move(bytes), std::nullopt};
}

vx::Error Koravel::SetEventCallback(EventHandler handler, std::any userData) {
  auto entry = std::make_shared<const Cb>(Cb{std::move(handler), std::move(userData)});
  const uint32_t old = cbKey_.load();
  if (old != 0) delCbPtr(old);
  const uint32_t key = addCbPtr(std::move(entry));
  cbKey_.store(key);
  const int32_t rc = kxSetEventCallback(ctx_.load(), cEvCb, reinterpret_cast<void *>(static_cast<uintptr_t>(key)));
  if (rc != 0) return New(rc, "Failed set event callback.");
  return std::nullopt;
}

}  // namespace vx::koravel
