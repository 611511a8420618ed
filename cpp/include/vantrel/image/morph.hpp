#pragma once
// Binary-image helpers over OpenCV: morphology with upright rectangles and
// outer contours. Images are 8-bit, single channel, row-major.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vantrel::image {

struct Mask {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<std::uint8_t> data;  // rows * cols values
};

// Erosion and dilation with a width x height rectangle, centred anchor, one
// pass, OpenCV's default border (pixels outside the image never decide).
// Throws ValueError when the mask's buffer does not match its shape.
Mask erode_rect(const Mask& src, int width, int height);
Mask dilate_rect(const Mask& src, int width, int height);

// Outer borders of the white regions, each a sequence of (column, row)
// vertices with straight horizontal, vertical and diagonal runs reduced to
// their ends, in OpenCV's order.
using Contour = std::vector<std::pair<int, int>>;
std::vector<Contour> external_contours(const Mask& src);

}  // namespace vantrel::image
