#pragma once
// Small objectives with known answers that the optimiser tests run
// without Python. Built only into the test programs.
#include <span>
#include <vector>

namespace vantrel::optim::problems {

// Rosenbrock's banana function, any dimension >= 2; minimum 0 at (1, ..., 1).
double rosenbrock(std::span<const double> x);

// y = A * exp(-t / T) * cos(2 pi W t + phi) + B with p = (A, B, T, W, phi).
void damped_cosine(std::span<const double> t, std::span<const double> p, std::span<double> out);

// Residuals model - y, and their sum of squares.
void damped_cosine_residuals(std::span<const double> p, std::span<const double> t, std::span<const double> y,
                             std::span<double> out);
double damped_cosine_sse(std::span<const double> p, std::span<const double> t, std::span<const double> y);

}  // namespace vantrel::optim::problems
