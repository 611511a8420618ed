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

// The per-grid-value records (rss, a, b, c) of the scan, for inspection.
struct ScanRecord {
    double rss, a, b, c;
};
ScanRecord solve_at(std::span<const double> x, std::span<const double> y, double w);

struct GroupLassoResult {
    std::string status;          // "optimal", "optimal_inaccurate" or "solver_error"
    std::vector<double> beta_cos;
    std::vector<double> beta_sin;
    double offset = 0.0;
    double objective = 0.0;
    double gap = 0.0;            // final duality gap
    int iterations = 0;
};

// minimise ||y - C p - S q - c||^2 + lambda * sum_j ||(p_j, q_j)||_2
// with C[:, j] = cos(w_j x), S[:, j] = sin(w_j x).
GroupLassoResult group_lasso(std::span<const double> x, std::span<const double> y,
                             std::span<const double> grid, double lambda,
                             int max_iter = 500, double tol = 1e-8);

}  // namespace vantrel::fit
