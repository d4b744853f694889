/*
 * The engine's services to the provider toolkit: options, events, provider
 * versions, the table of secrets whose removal from the log cleaner is due,
 * and the fatal-stop delay, handed to each instance's toolkit context as one
 * table when the instance is made.
 */
#ifndef KX_SERVICES_H
#define KX_SERVICES_H

#include <string>

#include "vu_base.h"

struct settings;
struct tkEngineServices;

namespace kx {

/* The table (static, valid for the life of the process). */
const tkEngineServices *engineServices();

/* Notes the version a provider (URL with trailing "/") reports: a changed
 * version is written to every box of that provider (boxes.providerVersion,
 * on the calling thread's connection) and kept in the instance's map; an
 * empty version only forgets it in the map. */
void noteProviderVersion(settings *ctx, const char *providerUrl, const char *version);
/* The version of a provider: the map's, else the first non-empty one stored
 * with its boxes (then kept in the map); "" when none is known. */
std::string getProviderVersion(settings *ctx, const std::string &providerUrl);
/* Schedules the removal of `secret` from the log cleaner at `expiry`. */
bool registerToClean(settings *ctx, const char *secret, sec_t expiry);
/* Cancels a scheduled removal. */
void unCleaner(settings *ctx, const char *secret);

}  // namespace kx

#endif
