#include "vantrel/signal/smooth.hpp"

#include "vantrel/common/errors.hpp"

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
// output is the sum the pass-by-pass loop forms, in its order.
template <int P>
struct Average3Chain {
    static constexpr double weight = 1.0 / 3.0;
    double* out;
    std::size_t last;  // n - 1
    double w[P > 0 ? P : 1][3] = {};  // per stage: samples j - 2, j - 1, j

    static double mean3(double a, double b, double c) { return ((0.0 + a * weight) + b * weight) + c * weight; }

    template <int L>
    void feed(std::size_t j, double v) {
        if constexpr (L == P) {
            out[j] = v;
        } else {
            double* s = w[L];
            s[0] = s[1];
            s[1] = s[2];
            s[2] = v;
            if (j >= 2) [[likely]] feed<L + 1>(j - 1, mean3(s[0], s[1], s[2]));
            else if (j == 1) feed<L + 1>(0, mean3(s[2], s[1], s[2]));
            if (j == last) [[unlikely]] feed<L + 1>(j, mean3(s[1], s[2], s[1]));
        }
    }
};

template <int P>
void average3_chain(const double* x, std::size_t stride, std::size_t n, double* out) {
    Average3Chain<P> chain{out, n - 1};
    for (std::size_t j = 0; j < n; ++j) chain.template feed<0>(j, x[j * stride]);
}

}  // namespace

void moving_average3_into(const double* x, std::size_t stride, std::size_t n, int passes, double* out) {
    if (n == 0) return;
    if (passes <= 0) return average3_chain<0>(x, stride, n, out);
    if (n == 1) {
        // Reflection of one sample repeats it.
        double v = x[0];
        for (int pass = 0; pass < passes; ++pass)
            v = ((0.0 + v * Average3Chain<1>::weight) + v * Average3Chain<1>::weight) + v * Average3Chain<1>::weight;
        out[0] = v;
        return;
    }
    switch (passes) {
        case 1: return average3_chain<1>(x, stride, n, out);
        case 2: return average3_chain<2>(x, stride, n, out);
        case 3: return average3_chain<3>(x, stride, n, out);
        default: break;
    }
    // Longer chains: three passes at a time, the rest through a buffer.
    std::vector<double> tmp(n);
    average3_chain<3>(x, stride, n, tmp.data());
    moving_average3_into(tmp.data(), 1, n, passes - 3, out);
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
