// Synthetic fingers for the fingertip tests: bright round-capped bars
// reaching into an image from its lower edge, with their true tips.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "planar/fingertips.h"
#include "toolkit/regions/contours.h"
#include "toolkit/regions/labelling.h"

namespace orbel {
namespace finger_test {

struct Finger {
    float base_x;     // where the finger's axis crosses the lower edge
    float angle_deg;  // from straight up, positive to the right
    float width;      // pixels
    float length;     // from the lower edge to the tip
};

inline cv::Point2f TipOf(const Finger& f, int height) {
    const float a = f.angle_deg * float(CV_PI) / 180.0f;
    return {f.base_x + f.length * std::sin(a), float(height - 1) - f.length * std::cos(a)};
}

// 0/1 mask of the fingers (drawn with 16x subpixel precision).
inline cv::Mat FingerMask(int width, int height, const std::vector<Finger>& fingers) {
    cv::Mat m(height, width, CV_8U, cv::Scalar(0));
    for (const Finger& f : fingers) {
        const float a = f.angle_deg * float(CV_PI) / 180.0f;
        const cv::Point2f dir(std::sin(a), -std::cos(a));
        const cv::Point2f tip = TipOf(f, height);
        const cv::Point2f end = tip - dir * (f.width / 2);           // centre of the round cap
        const cv::Point2f start = end - dir * (f.length + f.width);  // well below the edge
        const int shift = 4;
        auto fix = [&](cv::Point2f p) { return cv::Point(cvRound(p.x * 16), cvRound(p.y * 16)); };
        cv::line(m, fix(start), fix(end), cv::Scalar(1), int(std::lround(f.width)), cv::LINE_8,
                 shift);
    }
    return m;
}

// Grey view of a mask: bright fingers on a darker card, lightly blurred.
inline cv::Mat GreyView(const cv::Mat& mask, int background = 60, int finger = 200) {
    cv::Mat g(mask.size(), CV_8U, cv::Scalar(background));
    g.setTo(cv::Scalar(finger), mask);
    cv::GaussianBlur(g, g, cv::Size(5, 5), 1.0);
    return g;
}

// A panel record whose finger image is the camera image itself: identity
// homographies, scale 1, area corner (0, 0), a wide interaction area.
struct Scene {
    cv::Mat mask, grey;
    std::vector<int32_t> labels;
    int32_t label_count = 0;
    std::vector<PlanarRecord> panel{1};
    DetectionFrame frame{};
    float area[4] = {-1e6f, -1e6f, 1e6f, 1e6f};
    Morva_Rect rect{0, 0, 0, 0};

    explicit Scene(const cv::Mat& m) : mask(m), grey(GreyView(m)) {
        std::memset(panel.data(), 0, sizeof(PlanarRecord));
        for (int i = 0; i < 9; ++i) panel[0].image_to_metric.H[i] = (i % 4 == 0) ? 1.0f : 0.0f;
        frame.width = grey.cols;
        frame.height = grey.rows;
        frame.image = grey.data;
        rect = {0, 0, grey.cols - 1, grey.rows - 1};
        labels.assign(size_t(m.cols) * m.rows, 0);
        EXPECT_EQ(Morva_RegionLabeling8(m.data, labels.data(), m.cols, m.rows, m.cols, nullptr,
                                        kFingerMinBlob, 100000000, &label_count),
                  0);
    }

    // Candidates of every blob, rejected ones removed; polygon: the area's
    // outline in image pixels, or null.
    void Find(const Morva_Point2f* polygon = nullptr) {
        std::vector<Morva_Point> outline(size_t(mask.cols) * mask.rows / 4 + 2);
        for (int32_t l = 1; l <= label_count; ++l) {
            const int32_t n = std::abs(
                Morva_ContourExtraction32(labels.data(), mask.cols, mask.rows, nullptr, nullptr, l,
                                          outline.data(), int32_t(outline.size())));
            ASSERT_EQ(FindFingerCandidates(outline.data(), n, labels.data(), mask.cols, mask.rows,
                                           l, &panel[0], 1.0f, &rect, area, &frame, polygon),
                      0);
        }
        CleanupFingers(&panel[0]);
    }
};

}  // namespace finger_test
}  // namespace orbel
