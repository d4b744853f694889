/*
 * What the notification fuzz targets share: the state of the notification
 * thread for the engine fixture's box, with one provider connection (never
 * opened) whose received messages are parsed and acted upon as the thread
 * does, and the checks every parsed object must pass.
 */
#ifndef VX_FUZZ_NOTIFY_FIXTURE_H
#define VX_FUZZ_NOTIFY_FIXTURE_H

#include <memory>
#include <string>

#include "engine_fixture.h"
#include "fuzz_input.h"
#include "kx_notify.h"
#include "kx_wsio.h"

namespace fuzz {

/* The notification state with box alpha registered on a fresh connection
 * that counts as open. */
struct Notify {
  kx::NotifyState ns;
  std::shared_ptr<kx::providerCon> pc;
  std::shared_ptr<kx::boxStat> bs;
};

inline std::unique_ptr<Notify> freshNotify(EngineFixture &f) {
  auto n = std::make_unique<Notify>();
  n->ns.ctx = f.ctx;
  n->ns.db = kx::threadDb(f.ctx);
  n->pc = kx::pcNew(f.ctx, kProviderUrl);
  if (n->pc == nullptr) fail("no connection state");
  n->pc->connectedAt.store(1);
  n->pc->boxSet.insert(f.uid);
  n->pc->boxCount.store(1);
  n->bs = kx::bsNew(f.uid, kMe, "AC-fuzz-0001", kServerBoxId, 1);
  n->bs->pc = n->pc;
  n->bs->lastRequest.store(kx::kWmRegister);
  n->ns.providerMap[kProviderUrl] = n->pc;
  n->ns.boxMap[f.uid] = n->bs;
  return n;
}

/* What every object handed over by the parser must be. */
inline void checkObject(const kx::wsResponse &r) {
  FUZZ_CHECK(r.code == 0, "an object handed over with code " + std::to_string(r.code));
  const bool lists = r.events || r.files || r.users || r.versions;
  if (r.type == kx::rtStatus) FUZZ_CHECK(!lists && r.status != kx::rsNone, "a status object with lists");
  if (r.type == kx::rtUpdate) FUZZ_CHECK(r.status == kx::rsNone, "an update object with a status");
  if (r.type == kx::rtUnknown) FUZZ_CHECK(!lists && r.status == kx::rsNone, "an object of no type with content");
}

/* Parses the messages waiting on the connection, each object checked and
 * then acted upon as the notification thread does. The number of objects. */
inline int parseWaiting(Notify &n) {
  std::deque<std::string> texts;
  {
    std::lock_guard lock(n.pc->qMux);
    texts.swap(n.pc->wsin);
  }
  int objects = 0;
  for (const std::string &text : texts) {
    FUZZ_CHECK(text.size() <= kx::kWsMaxMessage, "a message of " + std::to_string(text.size()) + " bytes");
    objects += kx::parseWsJson(n.pc.get(), text, [&](const kx::wsResponse &r) {
      checkObject(r);
      kx::parseTraffic(n.ns, r);
    });
  }
  return objects;
}

}  // namespace fuzz

#endif
