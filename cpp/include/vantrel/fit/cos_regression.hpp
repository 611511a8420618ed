#pragma once
// Grid sine regression: fit y = A sin(w x + phi) + offset with w from a grid.
#include <span>
#include <string>
#include <vector>

namespace vantrel::fit {

// Coefficients of a*cos(w x) + b*sin(w x) + c at one grid value.
struct ScanBest {
    bool found = false;   // false when the grid is empty or every RSS is NaN
    double rss = 0.0;     // residual sum of squares of the winner
    double a = 0.0, b = 0.0, c = 0.0, w = 0.0;
};

// Least squares at every grid value, in grid order; the strictly smallest
// RSS wins, so ties keep the earlier grid value and NaN never wins. Each
// solve gives the minimum-norm solution with the usual singular-value cutoff
// (eps * max(n, 3) * largest singular value), as a rank-deficient grid needs.
ScanBest linear_scan(std::span<const double> x, std::span<const double> y,
                     std::span<const double> grid);

// The least-squares record (rss, a, b, c) at one grid value, solved exactly.
struct ScanRecord {
    double rss, a, b, c;
};
ScanRecord solve_at(std::span<const double> x, std::span<const double> y, double w);

struct GroupLassoResult {
    // "optimal": duality gap <= tol * objective, or, as conic solvers judge,
    // the gap of the unscaled dual point 2 r that small with its constraints
    // met to 1e-6 of lambda; "optimal_inaccurate": the same with 1e-5 for tol;
    // "solver_error": non-finite data, or no point that close within
    // max_iter; "unbounded": lambda < 0. Coefficients are zero unless the
    // status is one of the first two.
    std::string status;
    std::vector<double> beta_cos;
    std::vector<double> beta_sin;
    double offset = 0.0;
    double objective = 0.0;
    double gap = 0.0;            // certified (exact) duality gap of the returned point
    int iterations = 0;          // interior-point iterations taken
};

// minimise ||y - C p - S q - c||^2 + lambda * sum_j ||(p_j, q_j)||_2
// with C[:, j] = cos(w_j x), S[:, j] = sin(w_j x). Any n and grid length,
// including more coefficients than points and repeated grid values. A
// primal-dual interior point (typically 10 to 25 iterations, max_iter at
// most). With fewer points than coefficients an iteration costs
// O(n^2 M + n^3 + a^3), a the number of nonzero groups late on; otherwise
// O(M^3) after O(n M^2) once.
GroupLassoResult group_lasso(std::span<const double> x, std::span<const double> y,
                             std::span<const double> grid, double lambda,
                             int max_iter = 1000, double tol = 1e-8);

}  // namespace vantrel::fit
