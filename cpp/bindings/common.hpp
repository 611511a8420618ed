#pragma once
// Conversions shared by every binding file.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <Eigen/Dense>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace vantrel::py {

namespace nb = nanobind;

// A read-only float64 vector. nanobind converts other dtypes (float32,
// integers) and non-contiguous views to a float64 copy on the way in.
using Vec = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Mat = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using NpVec = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using NpMat = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using NpIdx = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;

inline std::span<const double> span(const Vec& v) { return {v.data(), v.shape(0)}; }

// Row-major view of a 2-D array as an Eigen matrix.
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
inline Eigen::Map<const RowMajor> mat(const Mat& m) {
    return {m.data(), static_cast<Eigen::Index>(m.shape(0)), static_cast<Eigen::Index>(m.shape(1))};
}

// Hands a std::vector to NumPy without copying; the array owns the buffer.
template <class T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> to_numpy(std::vector<T>&& v) {
    auto* heap = new std::vector<T>(std::move(v));
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<1>>(heap->data(), {heap->size()}, owner);
}

// Row-major 2-D NumPy array from a flat buffer of rows*cols values.
template <class T>
nb::ndarray<nb::numpy, T, nb::ndim<2>> to_numpy(std::vector<T>&& v, std::size_t rows, std::size_t cols) {
    auto* heap = new std::vector<T>(std::move(v));
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<2>>(heap->data(), {rows, cols}, owner);
}

inline NpVec to_numpy(const Eigen::VectorXd& v) {
    return to_numpy(std::vector<double>(v.data(), v.data() + v.size()));
}

}  // namespace vantrel::py
