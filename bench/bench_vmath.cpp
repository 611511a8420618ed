// Time of the array exp and cos (both compiled copies) against a loop over
// the C library's, on arguments like those the fit models produce.
// Run by hand after a C++ build (never in CI):
//   cmake -S . -B build/cpp -G Ninja && cmake --build build/cpp -j2
//   c++ -O2 -std=c++20 -Icpp/include bench/bench_vmath.cpp build/cpp/libvantrel_core.a -o build/bench_vmath
//   build/bench_vmath
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <span>
#include <vector>

#include "vantrel/common/vmath.hpp"

namespace vmath = vantrel::vmath;
using vmath::detail::Isa;

namespace {

volatile double sink;

// Best of several repeats, in nanoseconds per element.
template <class F>
double time_per_element(F&& f, std::size_t n) {
    const std::size_t reps = std::max<std::size_t>(1, 2000000 / n);
    double best = 1e300;
    for (int trial = 0; trial < 7; ++trial) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t r = 0; r < reps; ++r) f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / double(reps * n));
    }
    return best;
}

void row(const char* name, const std::vector<double>& x, double (*libm)(double),
         void (*with)(Isa, std::span<const double>, std::span<double>)) {
    const std::size_t n = x.size();
    std::vector<double> out(n);
    const double t_libm = time_per_element(
        [&] {
            for (std::size_t i = 0; i < n; ++i) out[i] = libm(x[i]);
            sink = out[n / 2];
        },
        n);
    const double t_base = time_per_element(
        [&] {
            with(Isa::baseline, x, out);
            sink = out[n / 2];
        },
        n);
    double t_avx2 = 0.0;
    if (vmath::detail::has_avx2())
        t_avx2 = time_per_element(
            [&] {
                with(Isa::avx2, x, out);
                sink = out[n / 2];
            },
            n);
    std::printf("%-26s n=%-7zu libm %6.2f ns  baseline %6.2f ns (%4.1fx)  avx2 %6.2f ns (%4.1fx)\n", name, n, t_libm,
                t_base, t_libm / t_base, t_avx2, t_avx2 > 0 ? t_libm / t_avx2 : 0.0);
}

std::vector<double> uniform(double lo, double hi, std::size_t n) {
    std::mt19937_64 g(1);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> x(n);
    for (auto& v : x) v = u(g);
    return x;
}

double libm_exp(double v) { return std::exp(v); }
double libm_cos(double v) { return std::cos(v); }

}  // namespace

int main() {
    for (std::size_t n : {200u, 1000u, 100000u}) {
        row("exp [-50, 1]", uniform(-50.0, 1.0, n), libm_exp, vmath::detail::exp_with);
        row("cos [-100, 100]", uniform(-100.0, 100.0, n), libm_cos, vmath::detail::cos_with);
    }
    row("exp [-700, 700]", uniform(-700.0, 700.0, 1000), libm_exp, vmath::detail::exp_with);
    row("cos [-1e5, 1e5]", uniform(-1e5, 1e5, 1000), libm_cos, vmath::detail::cos_with);
    return 0;
}
