#pragma once
// The fourth-order zero-phase low-pass run on several sequences side by side,
// one per lane of a pack V: two lanes in filter.cpp, four in a copy for wider
// registers (filter_avx512.cpp, which includes this after choosing its target).
// Private to the signal sources.
//
// V is a pack of V::kLanes doubles with +, - and * lane by lane, V(double)
// for the same value in every lane, V::load(p) / v.store(p) for kLanes
// consecutive doubles and V::gather(rows, i) for rows[l][i] in lane l. Every
// lane sees exactly the operations of the one-sequence recursion, in its
// order, so each lane's results are those bits whatever the width.
#include <cstddef>
#include <vector>

#include "average3_chain.hpp"
#include "lowpass_lanes.hpp"

namespace vantrel::signal::detail {

// Normalised coefficients (b, a: five each) and the steady-state vector
// (zi: four) of each lane's filter.
template <class V>
struct PackFilter {
    V b[5], a[5], zi[4];
};

// The filters of V::kLanes lanes, lane l's from lanes[l].
template <class V>
PackFilter<V> pack(const LaneFilter* lanes) {
    PackFilter<V> c;
    double v[V::kLanes];
    const auto gather = [&](auto field, std::size_t j) {
        for (std::size_t l = 0; l < V::kLanes; ++l) v[l] = field(lanes[l])[j];
        return V::load(v);
    };
    for (std::size_t j = 0; j < 5; ++j) {
        c.b[j] = gather([](const LaneFilter& f) { return f.b; }, j);
        c.a[j] = gather([](const LaneFilter& f) { return f.a; }, j);
    }
    for (std::size_t j = 0; j < 4; ++j) c.zi[j] = gather([](const LaneFilter& f) { return f.zi; }, j);
    return c;
}

// The direct-form II transposed recursion of every lane: sample k
// (k = 0 .. len - 1) comes from load(k) and goes to sink(k, y), so a caller
// can read the odd extension without storing it and use each output as soon
// as it exists.
template <class V, class Load, class Sink>
void run_df2t_lanes(const PackFilter<V>& c, std::size_t len, V* z, Load load, Sink sink) {
    constexpr std::size_t N = 5;
    V s[N - 1];
    for (std::size_t j = 0; j + 1 < N; ++j) s[j] = z[j];
    for (std::size_t k = 0; k < len; ++k) {
        const V xn = load(k);
        const V yn = s[0] + c.b[0] * xn;
        for (std::size_t j = 0; j + 2 < N; ++j) s[j] = (s[j + 1] + xn * c.b[j + 1]) - yn * c.a[j + 1];
        s[N - 2] = xn * c.b[N - 1] - yn * c.a[N - 1];
        sink(k, yn);
    }
    for (std::size_t j = 0; j + 1 < N; ++j) z[j] = s[j];
}

// filtfilt of the lanes' sequences rows[l][0..n) (n > edge), edge samples of
// odd extension at each end. The forward run reads the extension straight
// from the inputs and leaves its output interleaved in `work`; the backward
// run hands output sample i of every lane, i = n - 1 down to 0, to
// emit(n - 1 - i, lanes) as it produces it.
template <class V, class Emit>
void filtfilt_lanes(const double* const* rows, std::size_t n, std::size_t edge, const PackFilter<V>& c,
                    std::vector<double>& work, Emit emit) {
    constexpr std::size_t L = V::kLanes;
    // Forward over the odd extension (as odd_extend builds it), from the
    // steady state of its first sample. The backward run never reads the
    // outputs of the left extension.
    const std::size_t len = n + 2 * edge;
    if (work.size() < L * len) work.resize(L * len);  // every sample read below is written first
    double* const fwd = work.data();
    const auto at = [rows](std::size_t i) { return V::gather(rows, i); };
    const V first = at(0), last = at(n - 1), two(2.0);
    const auto store = [fwd](std::size_t k, V v) { v.store(fwd + L * k); };
    V z[4];
    const V ext0 = two * first - at(edge);
    for (std::size_t i = 0; i < 4; ++i) z[i] = c.zi[i] * ext0;
    run_df2t_lanes(c, edge, z, [&](std::size_t k) { return two * first - at(edge - k); }, [](std::size_t, V) {});
    run_df2t_lanes(c, n, z, at, [&](std::size_t k, V v) { store(edge + k, v); });
    run_df2t_lanes(c, edge, z, [&](std::size_t k) { return two * last - at(n - 2 - k); },
                   [&](std::size_t k, V v) { store(edge + n + k, v); });

    // Backward from the steady state of the last forward output, walking the
    // buffer from its end; the right extension's outputs are not kept.
    const V end = V::load(fwd + L * (len - 1));
    for (std::size_t i = 0; i < 4; ++i) z[i] = c.zi[i] * end;
    const auto back = [fwd, len](std::size_t k) { return V::load(fwd + L * (len - 1 - k)); };
    run_df2t_lanes(c, edge, z, back, [](std::size_t, V) {});
    run_df2t_lanes(c, n, z, [&](std::size_t k) { return back(edge + k); }, emit);
}

// filtfilt_lanes whose outputs pass through P (0 to 3) three-sample moving
// averages as they are produced: the first `skip` outputs of the backward
// run (samples past m that lengthened a short input) are dropped, and
// store(i, lanes) receives averaged sample i (i = m - 1 down to 0; m >= 2).
template <class V, int P, class Store>
void filtfilt_average3_lanes(const double* const* rows, std::size_t n, std::size_t edge, std::size_t m,
                             const PackFilter<V>& c, std::vector<double>& work, Store store) {
    const std::size_t skip = n - m;
    const auto by_index = [store, m](std::size_t pos, V v) { store(m - 1 - pos, v); };
    filtfilt_lanes(rows, n, edge, c, work,
                   [chain = Average3Chain<P, V, decltype(by_index), true>{by_index, m - 1}, skip](
                       std::size_t k, V v) mutable {
                       if (k >= skip) [[likely]] chain.template feed<0>(k - skip, v);
                   });
}

// run.template operator()<P>() with P the pass count `passes` (0 to 3),
// known at run time only: run calls filtfilt_average3_lanes<V, P>. Always
// inlined, so that each caller's code is what it was with the choice
// written out in place (a call of its own shifted the registers of the
// whole run inlined below it).
template <class Run>
[[gnu::always_inline]] inline void with_passes(int passes, const Run& run) {
    switch (passes) {
        case 0: return run.template operator()<0>();
        case 1: return run.template operator()<1>();
        case 2: return run.template operator()<2>();
        default: return run.template operator()<3>();
    }
}

}  // namespace vantrel::signal::detail
