/*
 * Causes told once: a map from cause to the second it was last met, under
 * its own lock, hung on the context.
 */
#include "tk_notice.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

// Keeps one map entry per told cause: a first meeting inserts it, later ones only move its time
// forward, and ending it erases the entry. The transparent comparator lets lookups take a
// string_view without building a string.
struct tkNotices {
  std::mutex mux;
  std::map<std::string, sec_t, std::less<>> lastMet;
};

tkNotices *tkNoticesNew() { return new tkNotices; }

void tkNoticesFree(tkNotices *notices) { delete notices; }

bool tkNoticeBegins(tkctx *ctx, std::string_view cause, sec_t now, sec_t quiet) {
  if (ctx == nullptr || ctx->notices == nullptr) return false;
  tkNotices *notices = ctx->notices;
  std::lock_guard lock(notices->mux);
  const auto found = notices->lastMet.find(cause);
  if (found == notices->lastMet.end()) {
    notices->lastMet.emplace(std::string(cause), now);
    return true;
  }
  // With a quiet of 60 and a last meeting at 100, second 160 gives false and 161 gives true.
  const bool begins = quiet > 0 && now - found->second > quiet;
  // A clock that stepped back cannot lower the stored time.
  found->second = std::max(found->second, now);
  return begins;
}

bool tkNoticeEnd(tkctx *ctx, std::string_view cause) {
  if (ctx == nullptr || ctx->notices == nullptr) return false;
  tkNotices *notices = ctx->notices;
  std::lock_guard lock(notices->mux);
  const auto found = notices->lastMet.find(cause);
  if (found == notices->lastMet.end()) return false;
  notices->lastMet.erase(found);
  return true;
}
