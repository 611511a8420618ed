/*
 * Turns optimiser result structs into Python dicts, moving their vectors into NumPy arrays through
 * to_numpy. Each to_dict overload consumes its argument, so a caller must not read the struct
 * afterwards, and sizes needed for shaping are taken before the moves. make_rng supplies the
 * random generator that the fits take by reference.
 */
#pragma once
// Optimiser results as the dicts Python callers read (SciPy's field names),
// shared by the optimiser bindings and the fused fits.
#include <nanobind/stl/optional.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common.hpp"
#include "vantrel/optim/optim.hpp"

namespace vantrel::py {

inline nb::dict to_dict(optim::MinimizeResult&& r) {
    const std::size_t n = r.x.size();
    nb::dict d;
    d["x"] = to_numpy(std::move(r.x));
    d["fun"] = r.fun;
    d["success"] = r.success;
    d["status"] = r.status;
    d["message"] = r.message;
    d["nit"] = r.nit;
    d["nfev"] = r.nfev;
    // The simplex of n parameters has n + 1 vertices, so n = 2 gives six values shaped 3 x 2. The
    // key is left out when no simplex was recorded.
    if (n > 0 && !r.final_simplex.empty())
        d["final_simplex"] = nb::make_tuple(to_numpy(std::move(r.final_simplex), n + 1, n),
                                            to_numpy(std::move(r.final_simplex_fun)));
    return d;
}

inline nb::dict to_dict(optim::BasinhoppingResult&& r) {
    nb::dict d;
    d["x"] = to_numpy(std::move(r.x));
    d["fun"] = r.fun;
    d["success"] = r.success;
    // SciPy's basinhopping reports its message as a list of strings, hence the one-item list.
    nb::list message;
    message.append(r.message);
    d["message"] = message;
    d["nit"] = r.nit;
    d["nfev"] = r.nfev;
    d["minimization_failures"] = r.minimization_failures;
    d["lowest_optimization_result"] = to_dict(std::move(r.lowest_optimization_result));
    return d;
}

inline nb::dict to_dict(optim::LeastSquaresResult&& r) {
    // Both sizes must be read before x and fun are moved from, since they shape jac: 5 residuals
    // and 2 parameters give 5 x 2.
    const std::size_t n = r.x.size();
    const std::size_t m = r.fun.size();
    nb::dict d;
    d["x"] = to_numpy(std::move(r.x));
    d["cost"] = r.cost;
    d["fun"] = to_numpy(std::move(r.fun));
    d["jac"] = to_numpy(std::move(r.jac), m, n);
    d["grad"] = to_numpy(std::move(r.grad));
    d["optimality"] = r.optimality;
    d["active_mask"] = to_numpy(std::vector<std::int64_t>(r.active_mask.begin(), r.active_mask.end()));
    d["nfev"] = r.nfev;
    d["njev"] = r.njev;
    d["status"] = r.status;
    d["message"] = r.message;
    d["success"] = r.success;
    return d;
}

// A fixed seed reproduces a run; without one each call draws a fresh stream.
inline optim::RandomState make_rng(std::optional<std::uint32_t> seed) {
    return seed ? optim::RandomState(*seed) : optim::RandomState::from_entropy();
}

}  // namespace vantrel::py
