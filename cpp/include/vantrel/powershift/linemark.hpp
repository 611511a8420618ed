#pragma once
// Image-based line detection on a power-shift map: the map's dips are marked
// by a horizontal high-pass, cleaned by vertical morphology, turned into
// contour candidates, merged into one line, and the line's two ends are
// located on columns that hold marked pixels. Then the line is classified,
// key points are picked and graded.
//
// Geometry is done in axis units: pixel (row r, column c) is the point
// (x[c], y[r]). Points are reported by pixel index so that callers can give
// back the axis values in the axes' own type.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vantrel/image/morph.hpp"

namespace vantrel::powershift {

// kernel_size weights at kernel_size evenly spaced positions from -h to +h
// (h = kernel_size / 2, integer part), Gaussian of width sigma, normalised
// to sum 1. sigma 0 gives NaN weights; size 0 an empty kernel.
std::vector<double> gaussian_kernel(long long kernel_size, double sigma);

// Row-wise weighted sums with an odd-length kernel (ValueError otherwise):
// output (i, j) is the sum of kernel[k] times the window of the row centred
// on j. A window cut at the row's start is padded at its end with its last
// sample, one cut at the row's end at its front with its first sample. Each
// sum is taken in double precision and stored in the element type.
template <class T>
std::vector<T> horizontal_filter(std::span<const T> data, std::size_t rows, std::size_t cols,
                                 std::span<const double> kernel);

// The Gaussian kernel the line search smooths with: an even size is raised
// by one.
std::vector<double> odd_gaussian_kernel(long long kernel_size, double sigma);

// The first candidate x (distinct values, tried by nearness to target_x,
// ties to the smaller, at most max_attempts of them; a negative count drops
// that many from the end of the order) within 1e-6 of a white x; else the
// white x nearest to target_x (first among ties). Nothing when either list
// is empty.
std::optional<double> closest_valid_x(double target_x, std::span<const double> candidate_x,
                                      std::span<const double> white_x, long long max_attempts);

struct Pixel {
    std::size_t row = 0;
    std::size_t col = 0;
};

// One end of the merged line.
struct LineEnd {
    std::optional<double> original;  // mean x of the end's points
    std::optional<double> adjusted;  // moved onto a column with white pixels
    std::vector<std::size_t> white;  // indices into the white pixel list on that column
    std::size_t count = 0;           // number of the end's points
};

struct LineSearch {
    std::vector<float> high_pass;  // rows x cols
    image::Mask morph;             // contour image; empty data in the early return
    bool flat = false;             // the high-pass has no positive pixel: early return
    std::vector<Pixel> white;      // thresholded pixels inside the axes, row-major
    std::vector<Pixel> line;       // merged line sorted by (x, y), near repeats dropped
    bool has_record = false;
    Pixel y_min_at, y_max_at;      // a point of the line at its smallest / largest y
    double y_min_threshold = 0, y_max_threshold = 0;
    LineEnd lower, upper;
};

struct LineSettings {
    long long min_line_length = 7;
    double edge_percent = 15;
    double nearby = 3;
    long long max_adjust_attempts = 10;
};

// Moves an end's mean x onto a column with white pixels; given the target,
// the end's points and the white pixels. Defaults to closest_valid_x.
using ClosestX =
    std::function<std::optional<double>(double, const std::vector<Pixel>&, const std::vector<Pixel>&)>;

// value is a rows x cols single-precision map and filtered its row-smoothed
// copy (horizontal_filter with odd_gaussian_kernel unless a caller smooths
// its own way). Throws ValueError for a map without pixels.
LineSearch detect_lines(std::span<const double> x, std::span<const double> y, std::span<const float> value,
                        std::span<const float> filtered, std::size_t rows, std::size_t cols,
                        const LineSettings& settings, const ClosestX& closest = {});

// Shape class of the line from its two adjusted ends. lower_y / upper_y are
// the y of the white pixels on the two end columns; y_extent is
// y_max - y_min of the line when the record has both, else nothing.
struct Classification {
    int class_num = 5;
    double mid_low = 0, mid_high = 0;   // middle band of the x range
    double x_range = 0;
    double x_min_ratio = 0, x_max_ratio = 0;
};
Classification classify(double x_min, double x_max, double x_minavg, double x_maxavg,
                        std::span<const double> lower_y, std::span<const double> upper_y,
                        std::optional<double> y_extent, double vertical_length_threshold);

// Key points of a class (1 to 4; anything else gives none) as references:
// kind 0 is [a, 0], kind 1 [a, y_max], kind 2 [b, y_max], kind 3 the line
// point of that index. Duplicates (both coordinates equal after rounding to
// 6 decimals) keep their first occurrence; sorted by x, stable.
struct KeyRef {
    int kind = 0;
    std::size_t index = 0;
};
std::vector<KeyRef> special_points(int class_num, double a, std::optional<double> b, double y_max,
                                   std::span<const double> line_x, std::span<const double> line_y);

// 1 - (mean over line points of the distance to the nearest segment of the
// polyline through the key points, taken from the highest y down) / (the
// diagonal of the points' bounding box), at least 0; segments shorter than
// 1e-6 are skipped (with none left every distance counts as 0). 0 for
// fewer than 2 key points or no line point; 1 when the points have no
// extent. Not rounded.
double line_confidence(std::span<const double> key_x, std::span<const double> key_y,
                       std::span<const double> line_x, std::span<const double> line_y);

}  // namespace vantrel::powershift
