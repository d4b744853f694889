/*
 * The event entry and the handler registry. The engine gets a registry key
 * as its callback's user data instead of a pointer to a host object, so a
 * key removed by Stop or by a newer SetEventCallback simply finds nothing
 * and the event is dropped. The registry's lock guards the map only; the
 * handler runs after it is released, because a handler may call back into
 * the binding or wait for the main thread while the main thread waits for
 * the registry in Stop.
 */
#include <inttypes.h>

#include <exception>
#include <mutex>
#include <random>
#include <unordered_map>

#include "koravel.h"

namespace vx::koravel {

namespace {

/* Process-wide by design: keys travel through the engine, whose callbacks
 * may outlive any one instance. */
struct Registry {
  std::mutex mux;
  std::unique_ptr<std::unordered_map<uint32_t, std::shared_ptr<const Cb>>> map;  // made on the first add
  std::mt19937 random{std::random_device{}()};
};

Registry &registry() {
  static Registry *reg = new Registry();  // never destroyed: the dispatch thread may run during exit
  return *reg;
}

}  // namespace

uint32_t addCbPtr(std::shared_ptr<const Cb> entry) {
  Registry &reg = registry();
  std::lock_guard lock(reg.mux);
  if (!reg.map) reg.map = std::make_unique<std::unordered_map<uint32_t, std::shared_ptr<const Cb>>>();
  uint32_t key = 0;
  do {
    key = static_cast<uint32_t>(reg.random());
  } while (key == 0 || reg.map->contains(key));
  reg.map->emplace(key, std::move(entry));
  return key;
}

std::shared_ptr<const Cb> getCbPtr(uint32_t key) {
  Registry &reg = registry();
  {
    std::lock_guard lock(reg.mux);
    if (reg.map) {
      auto hit = reg.map->find(key);
      return hit == reg.map->end() ? nullptr : hit->second;
    }
  }
  Log()->Verb("getCbPtr no map!");
  return nullptr;
}

void delCbPtr(uint32_t key) {
  Registry &reg = registry();
  std::lock_guard lock(reg.mux);
  if (reg.map) reg.map->erase(key);
}

void koravelEvCb(int32_t code, int64_t number, const char *text, void *userData) noexcept {
  try {
    const std::string copy = text != nullptr ? text : "";
    const auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userData));
    if (key == 0) {
      Log()->Verbf("no key for type:%d stuff:%" PRId64 " gStr:%s", code, number, copy);
      return;
    }
    const std::shared_ptr<const Cb> entry = getCbPtr(key);
    if (!entry || !entry->callBack) {
      Log()->Verbf("no callback for type:%d stuff:%" PRId64 " gStr:%s key:%x", code, number, copy, key);
      return;
    }
    entry->callBack(static_cast<EventField>(code), number, copy, entry->userData);
  } catch (const std::exception &e) {
    try {
      Log()->Critf("event handler failed for type:%d stuff:%" PRId64 ": %s", code, number, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      Log()->Critf("event handler failed for type:%d stuff:%" PRId64 ": unknown exception", code, number);
    } catch (...) {
    }
  }
}

}  // namespace vx::koravel

extern "C" void cEvCb(int32_t code, int64_t number, const char *text, void *userData) {
  vx::koravel::koravelEvCb(code, number, text, userData);
}
