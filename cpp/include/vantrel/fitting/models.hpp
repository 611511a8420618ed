#pragma once
// Model functions and sum-of-squares objectives of the fitting library.
// Parameter orders:
//   exponential  A, B, k1 [, k2]   A*exp(-k2*x^2 - x*k1) + B   (k2 in the "gauss" form)
//   cosine       A, C, W, phi      A*cos(2*pi*W*x + phi) + C
//   T1           A, T1, B          A*exp(-x/T1) + B*b_lim
//   T2           A, B, T1, T2, w, phi   A*exp(-(x/T2)^2 - x/T1/2)*cos(2*pi*w*x + phi) + B
//   T2 envelope  A, B, T1, T2      A*exp(-(x/T2)^2 - x/T1/2) + B
//   Rabi         A, B, T1, w, phi  A*exp(-x/T1)*cos(2*pi*w*x + phi) + B
#include <cstddef>
#include <span>
#include <vector>

namespace vantrel::fitting {

enum class Model { exp, exp_gauss, cos, t1, t2, t2_envelope, rabi };

// Number of parameters a model takes.
std::size_t parameter_count(Model model);

// One model value (C library exp and cos). `b_lim` is read by the T1 model
// only.
double model_value(Model model, std::span<const double> p, double x, double b_lim = 0.0);

// Model values over x (vector exp and cos, within an ulp of model_value's).
// Throws ValueError when p has the wrong length.
std::vector<double> evaluate(Model model, std::span<const double> p, std::span<const double> x, double b_lim = 0.0);

// Residuals model - y and their sum of squares (summed pairwise, as NumPy).
std::vector<double> residuals(Model model, std::span<const double> p, std::span<const double> x,
                              std::span<const double> y, double b_lim = 0.0);
double sse(Model model, std::span<const double> p, std::span<const double> x, std::span<const double> y,
           double b_lim = 0.0);

// The same without the checks, for objectives that checked p, x and y once
// before a search: residuals into `out` (length len(x)) and the sum of squares.
void residuals_into(Model model, std::span<const double> p, std::span<const double> x, std::span<const double> y,
                    std::span<double> out, double b_lim = 0.0);
double sse_unchecked(Model model, std::span<const double> p, std::span<const double> x, std::span<const double> y,
                     double b_lim = 0.0);

// Sum of squares of (f - y) for externally computed model values.
double sse_of(std::span<const double> f, std::span<const double> y);

}  // namespace vantrel::fitting
