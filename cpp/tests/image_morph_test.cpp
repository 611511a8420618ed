#include <gtest/gtest.h>

#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/image/morph.hpp"

namespace img = vantrel::image;

namespace {

img::Mask column(std::size_t rows, std::size_t cols, std::size_t c, std::size_t r0, std::size_t r1) {
    img::Mask m{rows, cols, std::vector<std::uint8_t>(rows * cols, 0)};
    for (std::size_t r = r0; r < r1; ++r) m.data[r * cols + c] = 255;
    return m;
}

}  // namespace

TEST(ImageMorph, VerticalErodeAndDilate) {
    // A run of rows 2..5 in column 1: erosion by 1x3 keeps rows 3..4,
    // dilation by 1x5 spreads rows 1..6; a lone pixel vanishes.
    img::Mask m = column(8, 3, 1, 2, 6);
    m.data[0 * 3 + 0] = 255;
    const img::Mask e = img::erode_rect(m, 1, 3);
    EXPECT_EQ(e.data, column(8, 3, 1, 3, 5).data);
    const img::Mask d = img::dilate_rect(e, 1, 5);
    EXPECT_EQ(d.data, column(8, 3, 1, 1, 7).data);
    // Pixels outside the image never erode a run touching the border.
    EXPECT_EQ(img::erode_rect(column(4, 1, 0, 0, 4), 1, 3).data, column(4, 1, 0, 0, 4).data);
    img::Mask bad{2, 2, {0, 0, 0}};
    EXPECT_THROW(img::erode_rect(bad, 1, 3), vantrel::ValueError);
}

TEST(ImageMorph, OuterContoursReduceStraightRuns) {
    img::Mask m{6, 6, std::vector<std::uint8_t>(36, 0)};
    for (std::size_t r = 1; r < 5; ++r)
        for (std::size_t c = 1; c < 4; ++c) m.data[r * 6 + c] = 255;
    const auto contours = img::external_contours(m);
    ASSERT_EQ(contours.size(), 1u);
    EXPECT_EQ(contours[0].size(), 4u);  // an upright rectangle keeps its corners
    EXPECT_EQ(img::external_contours(column(5, 3, 1, 0, 5))[0].size(), 2u);  // a one-pixel run
    EXPECT_TRUE(img::external_contours(img::Mask{0, 0, {}}).empty());
}
