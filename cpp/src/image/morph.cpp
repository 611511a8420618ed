/*
 * Erodes, dilates and outlines byte masks with OpenCV. Inputs are wrapped without copying, and
 * results are copied back into containers that own their data.
 */
#include "vantrel/image/morph.hpp"

#include <opencv2/imgproc.hpp>

#include "vantrel/common/errors.hpp"

namespace vantrel::image {

namespace {

// The returned matrix borrows the mask's buffer, so it must not outlive the mask.
cv::Mat view(const Mask& m) {
    if (m.data.size() != m.rows * m.cols) throw ValueError("mask buffer does not match its shape");
    // OpenCV only reads through this header.
    return cv::Mat(static_cast<int>(m.rows), static_cast<int>(m.cols), CV_8UC1,
                   const_cast<std::uint8_t*>(m.data.data()));
}

Mask from(const cv::Mat& m) {
    Mask out{static_cast<std::size_t>(m.rows), static_cast<std::size_t>(m.cols), {}};
    // Copying one block from datastart to dataend needs a matrix without row padding, which a
    // freshly allocated result is.
    out.data.assign(m.datastart, m.dataend);
    return out;
}

Mask morph(const Mask& src, int width, int height, int op) {
    // OpenCV fails on empty input, so an empty mask is returned as it is.
    if (src.rows == 0 || src.cols == 0) return src;
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(width, height));
    cv::Mat dst;
    if (op == cv::MORPH_ERODE)
        cv::erode(view(src), dst, kernel);
    else
        cv::dilate(view(src), dst, kernel);
    return from(dst);
}

}  // namespace

Mask erode_rect(const Mask& src, int width, int height) { return morph(src, width, height, cv::MORPH_ERODE); }

Mask dilate_rect(const Mask& src, int width, int height) { return morph(src, width, height, cv::MORPH_DILATE); }

std::vector<Contour> external_contours(const Mask& src) {
    std::vector<Contour> out;
    if (src.rows == 0 || src.cols == 0) return out;
    std::vector<std::vector<cv::Point>> contours;
    // Some OpenCV releases write to the input of findContours, so it gets its own copy.
    cv::Mat copy = view(src).clone();
    // Holes are ignored, and straight runs keep their end points only.
    cv::findContours(copy, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    out.reserve(contours.size());
    for (const auto& c : contours) {
        Contour v;
        v.reserve(c.size());
        for (const cv::Point& p : c) v.emplace_back(p.x, p.y);
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace vantrel::image
