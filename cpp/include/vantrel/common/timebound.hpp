#pragma once
// The time bound of the analysis running on the calling thread.
//
// The long loops of an analysis (basin-hopping hops, the Nelder-Mead,
// least-squares and Levenberg-Marquardt iterations, the multiscale peak
// finder's scales, the flux band searches) call check(), which throws
// TimeBoundPassed once the thread's deadline has passed. Without a deadline
// (the default, and whatever a library caller does not ask for) check() reads
// one thread-local word and never the clock.
//
// Why a thread-local deadline rather than an argument: those loops are reached
// through some thirty fit, search and detector functions and their bindings,
// none of which has any other use for it, and the bound spans several core
// calls of one qubit's analysis. Analyses run one per thread (the service's
// worker threads call the kernels with the interpreter lock released), so the
// deadline of the thread is that of the analysis it runs and nothing is shared
// between threads. The binding layer sets it at the start of each qubit and
// clears it after; a core loop over several qubits would restart it per
// qubit with start() (no such loop reaches a check today).
#include <chrono>
#include <cstdint>
#include <ctime>

namespace vantrel::timebound {

// Thrown by check() once the deadline has passed. Deliberately not a
// std::exception: a step that counts any failure as "no result" and goes on
// (catch (const std::exception&)) must not turn a stop into an answer.
struct TimeBoundPassed {
    double seconds;  // the bound that was given to start()
};

namespace detail {
// Steady-clock nanoseconds after which check() throws; 0 when unbounded.
extern thread_local constinit std::int64_t deadline_ns;
[[noreturn]] void passed();

// A steady clock. Where there is one, the coarse monotonic clock: it ticks
// every few milliseconds, plenty for a bound of seconds, and is read in a
// fifth of the time of the fine one, so even a loop whose steps take about a
// microsecond can look at it on every step.
inline std::int64_t now_ns() {
#if defined(CLOCK_MONOTONIC_COARSE)
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
#else
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}
}  // namespace detail

// Bounds what runs on this thread from now on to `seconds` (finite and
// positive, else ValueError; bounds past the clock's range never pass).
void start(double seconds);
// Lifts the bound of this thread.
void stop();
// Whether this thread has a bound.
inline bool bounded() { return detail::deadline_ns != 0; }

// Throws TimeBoundPassed when this thread's deadline has passed.
inline void check() {
    const std::int64_t deadline = detail::deadline_ns;
    if (deadline != 0 && detail::now_ns() >= deadline) [[unlikely]]
        detail::passed();
}

}  // namespace vantrel::timebound
