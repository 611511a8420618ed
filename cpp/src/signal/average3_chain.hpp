#pragma once
// The three-sample moving average as a chain of stages, shared by the
// moving averages (smooth.cpp) and the low-pass that averages its output as
// it produces it (filter.cpp). Private to the signal sources. Templates
// only: a source built for wider registers includes it after choosing its
// target, and no function it defines may be shared with the other sources.
#include <cstddef>
#include <vector>

namespace vantrel::signal::detail {

// The passes of a three-sample moving average as a chain of stages: stage L
// receives the samples of pass L's input in order and hands each output
// sample to stage L + 1 as soon as its other neighbour has arrived (the
// reflected edge samples are the second and the second-to-last ones). Every
// output is the sum the pass-by-pass loop forms, in its order. T is a double
// or several side by side (lane_pack.hpp), each lane seeing the same operations.
// With Reverse the samples arrive from the last to the first: positions
// count in arrival order and the store maps them back (index n - 1 - pos);
// each sum still adds the left neighbour first.
template <class T>
T mean3(T a, T b, T c) {
    const double weight = 1.0 / 3.0;
    return ((T(0.0) + a * weight) + b * weight) + c * weight;
}

template <int P, class T, class Store, bool Reverse = false>
struct Average3Chain {
    static constexpr double kWeight = 1.0 / 3.0;
    Store store;
    std::size_t last;  // n - 1
    // Per stage, for the samples at positions j - 2, j - 1, j: each weighted
    // (v / 3 as mean3 forms it) and that plus 0 (how mean3 starts a sum), so
    // a sample is weighted once rather than once per window it is in.
    T wt[P > 0 ? P : 1][3] = {}, first[P > 0 ? P : 1][3] = {};

    template <int L>
    void feed(std::size_t j, T v) {
        if constexpr (L == P) {
            store(j, v);
        } else {
            T* p = wt[L];
            T* q = first[L];
            p[0] = p[1];
            p[1] = p[2];
            p[2] = v * kWeight;
            q[0] = q[1];
            q[1] = q[2];
            q[2] = T(0.0) + p[2];
            // mean3(a, b, c) is (q(a) + p(b)) + p(c). Both edges reflect the
            // same way, so only the inner sum depends on the direction.
            if (j >= 2) [[likely]] feed<L + 1>(j - 1, Reverse ? (q[2] + p[1]) + p[0] : (q[0] + p[1]) + p[2]);
            else if (j == 1) feed<L + 1>(0, (q[2] + p[1]) + p[2]);
            if (j == last) [[unlikely]] feed<L + 1>(j, (q[1] + p[2]) + p[1]);
        }
    }
};

// P passes over n >= 2 samples load(0), ..., load(n - 1), each result to store(j, value).
template <int P, class T, class Load, class Store>
void average3_chain(Load load, std::size_t n, Store store) {
    if constexpr (P == 0) {
        for (std::size_t j = 0; j < n; ++j) store(j, load(j));
    } else {
        Average3Chain<P, T, Store> chain{store, n - 1};
        for (std::size_t j = 0; j < n; ++j) chain.template feed<0>(j, load(j));
    }
}

template <class T, class Load, class Store>
void average3_upto3(Load load, std::size_t n, int passes, Store store) {
    switch (passes) {
        case 1: return average3_chain<1, T>(load, n, store);
        case 2: return average3_chain<2, T>(load, n, store);
        case 3: return average3_chain<3, T>(load, n, store);
        default: return average3_chain<0, T>(load, n, store);
    }
}

// Any number of passes: up to three by the chain, more three at a time
// through buffers of T.
template <class T, class Load, class Store>
void average3_passes(Load load, std::size_t n, int passes, Store store) {
    if (passes <= 3) return average3_upto3<T>(load, n, passes, store);
    std::vector<T> cur(n), next(n);
    const auto into = [](std::vector<T>& v) { return [&v](std::size_t j, T x) { v[j] = x; }; };
    const auto from = [](const std::vector<T>& v) { return [&v](std::size_t j) { return v[j]; }; };
    average3_chain<3, T>(load, n, into(cur));
    for (passes -= 3; passes > 3; passes -= 3) {
        average3_chain<3, T>(from(cur), n, into(next));
        cur.swap(next);
    }
    average3_upto3<T>(from(cur), n, passes, store);
}

// One sample under every pass: reflecting one sample repeats it.
template <class T>
T average3_alone(T v, int passes) {
    for (int pass = 0; pass < passes; ++pass) v = mean3(v, v, v);
    return v;
}

}  // namespace vantrel::signal::detail
