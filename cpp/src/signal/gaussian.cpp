#include "vantrel/signal/gaussian.hpp"

#include <cmath>
#include <functional>
#include <numeric>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/stats.hpp"

namespace vantrel::signal {

namespace {

// Sample index for position i of a line of n samples extended by mirroring
// about its half-sample edges; the extension has period 2n.
std::size_t reflect_index(std::ptrdiff_t i, std::ptrdiff_t n) {
    const std::ptrdiff_t period = 2 * n;
    std::ptrdiff_t m = i % period;
    if (m < 0) m += period;
    return static_cast<std::size_t>(m < n ? m : period - 1 - m);
}

double store_value(double v, GaussianStore store) {
    switch (store) {
        case GaussianStore::float32:
            return static_cast<double>(static_cast<float>(v));
        case GaussianStore::truncate_to_integer:
            return std::isfinite(v) ? std::trunc(v) : v;
        case GaussianStore::float64:
            break;
    }
    return v;
}

// One pass along an axis of extent n whose consecutive samples lie `stride`
// apart; `lines` counts the lines and `line_start` gives each one's offset.
void filter_axis(std::vector<double>& a, std::size_t n, std::size_t stride,
                 std::span<const double> w, GaussianStore store,
                 const std::function<std::size_t(std::size_t)>& line_start, std::size_t lines) {
    const std::size_t r = w.size() / 2;
    const double* centre = w.data() + r;
    const auto sn = static_cast<std::ptrdiff_t>(n);
    const auto sr = static_cast<std::ptrdiff_t>(r);
    std::vector<double> ext(n + 2 * r);
    for (std::size_t line = 0; line < lines; ++line) {
        const std::size_t base = line_start(line);
        for (std::ptrdiff_t i = -sr; i < sn + sr; ++i)
            ext[static_cast<std::size_t>(i + sr)] = a[base + reflect_index(i, sn) * stride];
        const double* x = ext.data() + r;
        for (std::size_t i = 0; i < n; ++i) {
            // Outermost pair first, as the symmetric correlation accumulates.
            double acc = x[i] * centre[0];
            for (std::ptrdiff_t j = sr; j >= 1; --j) {
                const auto ii = static_cast<std::ptrdiff_t>(i);
                acc += (x[ii - j] + x[ii + j]) * centre[-j];
            }
            a[base + i * stride] = store_value(acc, store);
        }
    }
}

}  // namespace

std::size_t gaussian_radius(double sigma, double truncate) {
    if (!std::isfinite(sigma) || !std::isfinite(truncate))
        throw ValueError("sigma and truncate must be finite");
    const double lw = truncate * sigma + 0.5;
    // 2^26 weights already take half a gigabyte; no real smoothing asks for it.
    if (lw >= 67108864.0) throw ValueError("sigma is too large for a Gaussian kernel");
    return lw <= 0.0 ? 0 : static_cast<std::size_t>(lw);
}

std::vector<double> gaussian_kernel1d(double sigma, std::size_t radius) {
    const double scale = -0.5 / (sigma * sigma);
    std::vector<double> phi(2 * radius + 1);
    const auto r = static_cast<std::ptrdiff_t>(radius);
    for (std::ptrdiff_t x = -r; x <= r; ++x)
        phi[static_cast<std::size_t>(x + r)] = std::exp(scale * static_cast<double>(x * x));
    const double total = pairwise_sum(phi);
    for (double& v : phi) v /= total;
    return phi;
}

std::vector<double> gaussian_filter(std::span<const double> data, std::span<const std::size_t> shape,
                                    double sigma, double truncate, GaussianStore store) {
    const std::size_t size =
        std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
    if (size != data.size()) throw ValueError("data size does not match the shape");
    std::vector<double> a(data.begin(), data.end());
    if (!(sigma > 1e-15) || size == 0) return a;
    const std::size_t radius = gaussian_radius(sigma, truncate);
    const std::vector<double> w = gaussian_kernel1d(sigma, radius);

    std::size_t inner = size;  // elements per step of the current axis, times its extent
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        const std::size_t n = shape[axis];
        inner /= n;  // product of the extents after this axis = the axis stride
        const std::size_t stride = inner;
        const std::size_t outer = size / (n * stride);
        filter_axis(
            a, n, stride, w, store,
            [n, stride](std::size_t line) { return (line / stride) * n * stride + line % stride; },
            outer * stride);
    }
    return a;
}

}  // namespace vantrel::signal
