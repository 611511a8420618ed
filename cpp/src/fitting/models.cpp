/*
 * Evaluates the decay and oscillation models over a trace and reduces them to residuals or a sum
 * of squared errors. The public functions check parameter counts and lengths where they promise
 * to, then pass through thin wrappers into one templated routine, which fills argument arrays,
 * runs the vector exp and cos kernels and writes the result in a last pass. Intermediate arrays
 * live in a scratch object per thread. residuals_into and sse_unchecked skip the checks because
 * solvers call them repeatedly, so a checked call with the same sizes has to come first.
 */
#include "vantrel/fitting/models.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/common/vmath.hpp"
#include "vantrel/fitting/prep.hpp"

namespace vantrel::fitting {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

void check(Model model, std::span<const double> p) {
    const std::size_t want = parameter_count(model);
    if (p.size() > want) throw ValueError("too many values to unpack (expected " + std::to_string(want) + ")");
    if (p.size() < want)
        throw ValueError("not enough values to unpack (expected " + std::to_string(want) + ", got " +
                         std::to_string(p.size()) + ")");
}

}  // namespace

// check compares against these counts, so each must cover the highest index of p that model_value
// and values_as read. A new model needs an entry in all three.
std::size_t parameter_count(Model model) {
    switch (model) {
        case Model::exp: return 3;
        case Model::exp_gauss: return 4;
        case Model::cos: return 4;
        case Model::t1: return 3;
        case Model::t2: return 6;
        case Model::t2_envelope: return 4;
        case Model::rabi: return 5;
    }
    return 0;
}

// Evaluates one x at a time and reads p unchecked, so p must hold parameter_count entries. For
// Model::exp with p = 2, 0.5, 0.1 and x = 10 the result is 2 e^-1 + 0.5, about 1.236.
double model_value(Model model, std::span<const double> p, double x, double b_lim) {
    switch (model) {
        case Model::exp: return p[0] * std::exp((-x) * p[2]) + p[1];
        case Model::exp_gauss: return p[0] * std::exp((-p[3]) * (x * x) - x * p[2]) + p[1];
        case Model::cos: return p[0] * std::cos(two_pi * p[2] * x + p[3]) + p[1];
        case Model::t1: return p[0] * std::exp((-x) / p[1]) + p[2] * b_lim;
        case Model::t2: {
            const double r = x / p[3];
            return p[0] * std::exp(-(r * r) - x / p[2] / 2.0) * std::cos(two_pi * p[4] * x + p[5]) + p[1];
        }
        case Model::t2_envelope: {
            const double r = x / p[3];
            return p[0] * std::exp(-(r * r) - x / p[2] / 2.0) + p[1];
        }
        case Model::rabi: return p[0] * std::exp((-x) / p[2]) * std::cos(two_pi * p[3] * x + p[4]) + p[1];
    }
    return 0.0;
}

namespace {

void check_lengths(std::size_t a, std::size_t b) {
    if (a != b)
        throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(a) + ",) (" +
                         std::to_string(b) + ",)");
}

// Scratch arrays of the array evaluation, kept per thread: objectives run
// hundreds of thousands of times per fit and must not allocate each time.
// Arguments and values are separate arrays: the vector kernels then write
// straight into place rather than through a copy.
struct Scratch {
    std::vector<double> ea, e, ca, c, f;
    // Only grows, and tests e alone because all five arrays are resized together. After a long
    // trace they stay longer than a later n, so users must keep to the first n entries.
    void fit(std::size_t n) {
        if (e.size() < n)
            for (auto* v : {&ea, &e, &ca, &c, &f}) v->resize(n);
    }
};

// Each call on a thread returns the same object. Its contents last only until the next evaluation
// there, and a larger n may move the arrays, so pointers into it must be taken after this call.
Scratch& scratch(std::size_t n) {
    thread_local Scratch s;
    s.fit(n);
    return s;
}

// What the last pass over the model values writes: the values, the
// residuals against y, or the squared residuals. Folding the residual into
// that pass saves the objective a sweep over the trace on every evaluation;
// each form is the same rounded value the separate passes would give.
enum class Finish { value, residual, square };

// F is a template argument, so the form is chosen at compile time and the loops carry no branch
// for it. For Finish::value y is not read and may be null.
template <Finish F>
[[gnu::always_inline]] inline void put(double* __restrict out, const double* __restrict y, std::size_t i, double v) {
    if constexpr (F == Finish::value) {
        out[i] = v;
    } else if constexpr (F == Finish::residual) {
        out[i] = v - y[i];
    } else {
        const double d = v - y[i];
        out[i] = d * d;
    }
}

// Model values over x into out, written as array passes so that the
// exponentials and cosines run through the vector kernels. Each expression
// keeps model_value's order of operations (loop-invariant factors such as
// 2 pi w are the same products hoisted), so both agree up to the last bit of
// exp and cos.
template <Finish F>
[[gnu::always_inline]] inline void values_as(Model model, std::span<const double> p, std::span<const double> x,
                                             double b_lim, double* __restrict out, const double* __restrict y,
                                             Scratch& s) {
    const std::size_t n = x.size();
    double* ea = s.ea.data();
    double* ca = s.ca.data();
    const double* e = s.e.data();
    const double* c = s.c.data();
    // Cut to n because the scratch arrays may be longer. The lengths of out and y are not visible
    // here; out must hold n values, and so must y unless only values are written.
    const std::span<double> es(s.e.data(), n), cs(s.c.data(), n);
    const std::span<const double> eas(ea, n), cas(ca, n);
    const double* xs = x.data();
    switch (model) {
        case Model::exp: {
            const double a = p[0], b = p[1], k = p[2];
            for (std::size_t i = 0; i < n; ++i) ea[i] = (-xs[i]) * k;
            vmath::exp(eas, es);
            for (std::size_t i = 0; i < n; ++i) put<F>(out, y, i, a * e[i] + b);
            return;
        }
        case Model::exp_gauss: {
            const double a = p[0], b = p[1], k1 = p[2], nk2 = -p[3];
            for (std::size_t i = 0; i < n; ++i) ea[i] = nk2 * (xs[i] * xs[i]) - xs[i] * k1;
            vmath::exp(eas, es);
            for (std::size_t i = 0; i < n; ++i) put<F>(out, y, i, a * e[i] + b);
            return;
        }
        case Model::cos: {
            const double a = p[0], b = p[1], w = two_pi * p[2], phi = p[3];
            for (std::size_t i = 0; i < n; ++i) ca[i] = w * xs[i] + phi;
            vmath::cos(cas, cs);
            for (std::size_t i = 0; i < n; ++i) put<F>(out, y, i, a * c[i] + b);
            return;
        }
        case Model::t1: {
            const double a = p[0], t1 = p[1], base = p[2] * b_lim;
            for (std::size_t i = 0; i < n; ++i) ea[i] = (-xs[i]) / t1;
            vmath::exp(eas, es);
            for (std::size_t i = 0; i < n; ++i) put<F>(out, y, i, a * e[i] + base);
            return;
        }
        case Model::t2:
        case Model::t2_envelope: {
            const double a = p[0], b = p[1], t1 = p[2], t2 = p[3];
            // The linear term is halved, as T1 enters as x/(2 T1): with x, T1 and T2 all 50 the
            // exponent is -1 - 0.5 = -1.5.
            for (std::size_t i = 0; i < n; ++i) {
                const double r = xs[i] / t2;
                ea[i] = -(r * r) - xs[i] / t1 / 2.0;
            }
            vmath::exp(eas, es);
            if (model == Model::t2_envelope) {
                for (std::size_t i = 0; i < n; ++i) put<F>(out, y, i, a * e[i] + b);
                return;
            }
            // Read only after the envelope case has returned: its p has four entries, so p[4] and
            // p[5] would lie past the end.
            const double w = two_pi * p[4], phi = p[5];
            for (std::size_t i = 0; i < n; ++i) ca[i] = w * xs[i] + phi;
            vmath::cos(cas, cs);
            for (std::size_t i = 0; i < n; ++i) put<F>(out, y, i, a * e[i] * c[i] + b);
            return;
        }
        case Model::rabi: {
            const double a = p[0], b = p[1], t1 = p[2], w = two_pi * p[3], phi = p[4];
            for (std::size_t i = 0; i < n; ++i) {
                ea[i] = (-xs[i]) / t1;
                ca[i] = w * xs[i] + phi;
            }
            vmath::exp(eas, es);
            vmath::cos(cas, cs);
            for (std::size_t i = 0; i < n; ++i) put<F>(out, y, i, a * e[i] * c[i] + b);
            return;
        }
    }
}

// values_as is forced inline, so its loops are compiled inside each of these three wrappers, with
// the Finish form fixed, and come under the attributes given to the wrapper.
VANTREL_VECTOR_CLONES
void values(Model model, std::span<const double> p, std::span<const double> x, double b_lim, double* out,
            Scratch& s) {
    values_as<Finish::value>(model, p, x, b_lim, out, nullptr, s);
}

VANTREL_VECTOR_CLONES
void residual_values(Model model, std::span<const double> p, std::span<const double> x, const double* y,
                     double b_lim, double* out, Scratch& s) {
    values_as<Finish::residual>(model, p, x, b_lim, out, y, s);
}

VANTREL_VECTOR_CLONES
void squared_residuals(Model model, std::span<const double> p, std::span<const double> x, const double* y,
                       double b_lim, double* out, Scratch& s) {
    values_as<Finish::square>(model, p, x, b_lim, out, y, s);
}

}  // namespace

std::vector<double> evaluate(Model model, std::span<const double> p, std::span<const double> x, double b_lim) {
    check(model, p);
    std::vector<double> out(x.size());
    values(model, p, x, b_lim, out.data(), scratch(x.size()));
    return out;
}

std::vector<double> residuals(Model model, std::span<const double> p, std::span<const double> x,
                              std::span<const double> y, double b_lim) {
    check(model, p);
    check_lengths(x.size(), y.size());
    std::vector<double> out(x.size());
    residuals_into(model, p, x, y, out, b_lim);
    return out;
}

// Requires that p has the model's count and that y and out hold at least x.size() values; nothing
// here tests it. residuals makes those checks first, and fit_cos relies on the checked sse in hop.
void residuals_into(Model model, std::span<const double> p, std::span<const double> x, std::span<const double> y,
                    std::span<double> out, double b_lim) {
    residual_values(model, p, x, y.data(), b_lim, out.data(), scratch(x.size()));
}

double sse(Model model, std::span<const double> p, std::span<const double> x, std::span<const double> y,
           double b_lim) {
    check(model, p);
    check_lengths(x.size(), y.size());
    return sse_unchecked(model, p, x, y, b_lim);
}

double sse_unchecked(Model model, std::span<const double> p, std::span<const double> x, std::span<const double> y,
                     double b_lim) {
    const std::size_t n = x.size();
    Scratch& s = scratch(n);
    double* f = s.f.data();
    squared_residuals(model, p, x, y.data(), b_lim, f, s);
    // Pairwise summation gathers less rounding error than a running sum on long traces. The span
    // stops at n, since f may hold leftovers of a longer trace beyond it.
    return pairwise_sum({f, n});
}

// Gives the error of model values that are already computed. It uses a vector of its own and
// leaves the thread's scratch alone. For f = 1, 2 and y = 1.5, 1 the result is 0.25 + 1 = 1.25.
double sse_of(std::span<const double> f, std::span<const double> y) {
    check_lengths(f.size(), y.size());
    std::vector<double> r(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        const double d = f[i] - y[i];
        r[i] = d * d;
    }
    return pairwise_sum(r);
}

}  // namespace vantrel::fitting
