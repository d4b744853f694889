/*
 * The transfer rate budgets: one booking clock per direction, drawn from by
 * every limited transfer of a context.
 */
#include "tk_rate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tk_http.h"

namespace {

using Clock = std::chrono::steady_clock;

/* How long a waiting draw sleeps at most before it looks at the quit flag. */
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

/* One direction's budget: the moment up to which the bytes booked so far are
 * paid at their rates. A draw books its bytes after the later of that moment
 * and now less the burst, and goes once the booking ends within the burst
 * from now. */
struct Budget {
  std::mutex mux;
  Clock::time_point paidUntil{};
};

}  // namespace

struct tkRates {
  Budget receive;
  Budget send;
};

tkRates *tkRatesNew() { return new tkRates; }

void tkRatesFree(tkRates *rates) { delete rates; }

bool tkRateDraw(tkctx *ctx, tkRateDirection direction, size_t bytes, long limit) {
  if (ctx == nullptr || ctx->rates == nullptr || limit <= 0 || bytes == 0) return true;
  Budget &budget = direction == tkRateDirection::kReceive ? ctx->rates->receive : ctx->rates->send;
  const auto burst = std::chrono::milliseconds(kRateBurstMs);
  const auto cost = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(limit)));
  Clock::time_point due;
  {
    std::lock_guard lock(budget.mux);
    const Clock::time_point start = std::max(budget.paidUntil, Clock::now() - burst);
    budget.paidUntil = start + cost;
    due = budget.paidUntil - burst;
  }
  for (Clock::time_point now = Clock::now(); now < due; now = Clock::now()) {
    if (tkQuitRaised(ctx->quit)) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kWaitSlice));
  }
  return true;
}
