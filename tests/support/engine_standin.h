/*
 * Stand-ins for the box engine's services, for the toolkit's own tests: an
 * option table, an event queue that records, a table of secrets with their
 * scheduled removal, and the provider versions noted, handed to a test's
 * context as one table (standinServices). One process-wide set of recorded
 * state, reset by standinReset.
 */
#ifndef VX_TESTS_SUPPORT_ENGINE_STANDIN_H
#define VX_TESTS_SUPPORT_ENGINE_STANDIN_H

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine_services.h"

/* The table to hand to a context (tkSetEngineServices). */
const tkEngineServices *standinServices();
/* The fatal-stop delay the table hands out, in milliseconds (1000 at start). */
extern std::atomic<int32_t> deathDelay;

struct StandinEvent {
  int32_t code;
  int64_t number;
  std::string text;
};

/* Forgets everything; `secretsTable` says whether the engine keeps a table of
 * secrets (registerToClean answers false without one). */
void standinReset(bool secretsTable = true);
void standinSetOption(int32_t id, std::optional<std::string> value);
std::vector<StandinEvent> standinEvents();
/* Secret -> scheduled removal time. */
std::map<std::string, sec_t> standinSecrets();
std::map<std::string, std::string> standinProviderVersions();

#endif
