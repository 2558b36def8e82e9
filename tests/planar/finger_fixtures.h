// Synthetic fingers for the fingertip tests: bright round-capped bars
// reaching into an image from its lower edge, with their true tips.
#pragma once

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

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
        const cv::Point2f end = tip - dir * (f.width / 2);          // centre of the round cap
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

}  // namespace finger_test
}  // namespace orbel
