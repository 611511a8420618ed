/*
 * Keeps one deadline per thread: start turns a span in seconds into an absolute nanosecond time,
 * stop zeroes it, and passed throws with the span last set.
 */
#include "vantrel/common/timebound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vantrel/common/errors.hpp"

namespace vantrel::timebound {

namespace detail {

thread_local constinit std::int64_t deadline_ns = 0;

namespace {
thread_local constinit double bound_seconds = 0.0;
}

void passed() { throw TimeBoundPassed{bound_seconds}; }

}  // namespace detail

void start(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds))
        throw ValueError("a time bound is a finite number of seconds greater than zero");
    constexpr auto kLatest = std::numeric_limits<std::int64_t>::max();
    const std::int64_t now = detail::now_ns();
    const double room = static_cast<double>(kLatest - now);
    const double span = seconds * 1e9;
    // 1e-12 s truncates to 0 ns, so at least 1 is added; a span beyond the remaining range gives
    // kLatest, as casting or adding it could overflow.
    detail::deadline_ns = span < room ? now + std::max<std::int64_t>(1, static_cast<std::int64_t>(span)) : kLatest;
    detail::bound_seconds = seconds;
}

void stop() {
    detail::deadline_ns = 0;
    detail::bound_seconds = 0.0;
}

}  // namespace vantrel::timebound
