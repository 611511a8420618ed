#include "vantrel/signal/smooth.hpp"

#include "vantrel/common/errors.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::signal {

std::vector<double> pad_reflect(std::span<const double> x, std::size_t pad) {
    const std::size_t n = x.size();
    if (pad == 0) return std::vector<double>(x.begin(), x.end());
    if (n == 0) throw ValueError("can't extend empty axis 0 using modes other than 'constant' or 'empty'");
    std::vector<double> out;
    out.reserve(n + 2 * pad);
    if (n == 1) {
        out.assign(n + 2 * pad, x[0]);
        return out;
    }
    if (pad < n) {
        for (std::size_t j = pad; j >= 1; --j) out.push_back(x[j]);
        out.insert(out.end(), x.begin(), x.end());
        for (std::size_t j = 1; j <= pad; ++j) out.push_back(x[n - 1 - j]);
        return out;
    }
    // Reflection without repeating the edge is periodic with period 2(n-1).
    const long long period = 2 * static_cast<long long>(n - 1);
    const long long lo = -static_cast<long long>(pad);
    const long long hi = static_cast<long long>(n + pad);
    for (long long i = lo; i < hi; ++i) {
        long long j = i % period;
        if (j < 0) j += period;
        if (j >= static_cast<long long>(n)) j = period - j;
        out.push_back(x[static_cast<std::size_t>(j)]);
    }
    return out;
}

namespace {

// The passes of a three-sample moving average as a chain of stages: stage L
// receives the samples of pass L's input in order and hands each output
// sample to stage L + 1 as soon as its right neighbour has arrived (the
// reflected edge samples are the second and the second-to-last ones). Every
// output is the sum the pass-by-pass loop forms, in its order. T is a double
// or two of them side by side (Lanes), each lane seeing the same operations.
template <class T>
T mean3(T a, T b, T c) {
    const double weight = 1.0 / 3.0;
    return ((T(0.0) + a * weight) + b * weight) + c * weight;
}

template <int P, class T, class Store>
struct Average3Chain {
    Store store;
    std::size_t last;  // n - 1
    T w[P > 0 ? P : 1][3] = {};  // per stage: samples j - 2, j - 1, j

    template <int L>
    void feed(std::size_t j, T v) {
        if constexpr (L == P) {
            store(j, v);
        } else {
            T* s = w[L];
            s[0] = s[1];
            s[1] = s[2];
            s[2] = v;
            if (j >= 2) [[likely]] feed<L + 1>(j - 1, mean3(s[0], s[1], s[2]));
            else if (j == 1) feed<L + 1>(0, mean3(s[2], s[1], s[2]));
            if (j == last) [[unlikely]] feed<L + 1>(j, mean3(s[1], s[2], s[1]));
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

#if defined(__SSE2__)
struct Lanes {
    __m128d v;
    Lanes() : v(_mm_setzero_pd()) {}
    explicit Lanes(double a) : v(_mm_set1_pd(a)) {}
    explicit Lanes(__m128d a) : v(a) {}
    friend Lanes operator+(Lanes a, Lanes b) { return Lanes(_mm_add_pd(a.v, b.v)); }
    friend Lanes operator*(Lanes a, double b) { return Lanes(_mm_mul_pd(a.v, _mm_set1_pd(b))); }
};
#endif

}  // namespace

void moving_average3_into(const double* x, std::size_t stride, std::size_t n, int passes, double* out) {
    if (n == 0) return;
    if (n == 1) {
        out[0] = average3_alone(x[0], passes);
        return;
    }
    average3_passes<double>([x, stride](std::size_t j) { return x[j * stride]; }, n, passes,
                            [out](std::size_t j, double v) { out[j] = v; });
}

void moving_average3_pair_into(const double* xy, std::size_t n, int passes, double* out0, double* out1) {
#if defined(__SSE2__)
    const auto load = [xy](std::size_t j) { return Lanes(_mm_loadu_pd(xy + 2 * j)); };
    const auto store = [out0, out1](std::size_t j, Lanes v) {
        _mm_storel_pd(out0 + j, v.v);
        _mm_storeh_pd(out1 + j, v.v);
    };
    if (n == 0) return;
    if (n == 1) return store(0, average3_alone(load(0), passes));
    average3_passes<Lanes>(load, n, passes, store);
#else
    moving_average3_into(xy, 2, n, passes, out0);
    moving_average3_into(xy + 1, 2, n, passes, out1);
#endif
}

std::vector<double> moving_average_reflect(std::span<const double> x, int window, int passes) {
    if (window < 1) throw ValueError("smooth_window must be at least 1");
    if (x.empty()) throw ValueError("can't extend empty axis 0 using modes other than 'constant' or 'empty'");
    const std::size_t w = static_cast<std::size_t>(window);
    const double weight = 1.0 / static_cast<double>(window);
    const std::size_t n = x.size();
    if (w == 3 && passes >= 0) {
        std::vector<double> out(n);
        moving_average3_into(x.data(), 1, n, passes, out.data());
        return out;
    }
    std::vector<double> cur(x.begin(), x.end()), padded;
    for (int pass = 0; pass < passes; ++pass) {
        padded = pad_reflect(cur, w / 2);
        cur.resize(padded.size() - w + 1);
        const double* pp = padded.data();
        for (std::size_t i = 0; i < cur.size(); ++i) {
            double acc = 0.0;
            for (std::size_t k = 0; k < w; ++k) acc += pp[i + k] * weight;
            cur[i] = acc;
        }
    }
    return cur;
}

}  // namespace vantrel::signal
