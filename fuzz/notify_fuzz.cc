/*
 * The notification messages. Input: texts separated by NUL bytes; each but
 * the last is one received message, the last the reason of the close frame
 * that ends the connection. The messages are parsed and acted upon as the
 * notification thread does (the box queued for a pull when an update names
 * ids it has not pulled), and the close is handled as the I/O thread does.
 *
 * Properties: every object handed over is valid and of one kind (kx_wsio.h);
 * the same text parsed again hands over the same number of objects; a
 * message too long is not parsed at all; a close whose reason says
 * "invalid" asks for a new subscription.
 */
#include <string.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "fuzz_input.h"
#include "kx_notify.h"
#include "kx_ws.h"
#include "kx_wsio.h"
#include "notify_fixture.h"
#include "vu_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::EngineFixture &f = fuzz::engine();
  fuzz::resetBox(f);
  std::unique_ptr<fuzz::Notify> n = fuzz::freshNotify(f);
  std::vector<std::string> texts = fuzz::fields(data, size, 1);
  const std::string reason = texts.back();
  texts.pop_back();

  for (const std::string &text : texts) {
    const int once = kx::parseWsJson(n->pc.get(), text, fuzz::checkObject);
    const int again = kx::parseWsJson(n->pc.get(), text, fuzz::checkObject);
    FUZZ_CHECK(once == again, "the same text handed over " + std::to_string(once) + " then " + std::to_string(again));
    if (text.size() > kx::kWsMaxParse) FUZZ_CHECK(once == 0, "a message too long was parsed");
    std::lock_guard lock(n->pc->qMux);
    n->pc->wsin.push_back(text);
  }
  fuzz::parseWaiting(*n);

  /* The close: status 1000 and the reason. */
  const std::string payload = std::string("\x03\xE8", 2) + reason;
  f.ctx->e->updateRequest.store(false);
  kx::wsioCb(payload.data(), payload.size(), kx::kWsClose, true, n->pc.get());
  FUZZ_CHECK(n->pc->connectedAt.load() == 0, "the connection still counts as open after its close");
  int32_t rc = 0;
  vu::UniqueJson parsed(vuJsonParseLimited(reason.c_str(), kx::kWsMaxParse, &rc));
  const char *status = parsed == nullptr ? nullptr : vuJsonKeyStr(parsed.get(), "status", &rc);
  if (status != nullptr && strcmp(status, "invalid") == 0) {
    FUZZ_CHECK(f.ctx->e->updateRequest.load(), "an invalid subscription asks for no new one");
  }
  return 0;
}
