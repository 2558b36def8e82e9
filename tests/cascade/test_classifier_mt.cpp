// The scan's strip body run on several threads at once over disjoint strip
// ranges, each on its own evaluator clone: the same windows as one serial
// run, and every hit's three entries appended together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <tuple>

#include "support/opencv_cascade.h"

namespace orbel {
namespace {

TEST(ClassifierInvokerThreads, ConcurrentStripsGiveTheSerialWindows) {
    testing::XmlCascade model;
    ASSERT_TRUE(testing::readXmlCascade(testing::cascadePath("lbpcascade_frontalface.xml"), model));
    testing::lowerStageThresholds(model, 2.0);
    model = testing::liftStumps(model, 3);
    CascadeClassifier cc;
    testing::fillClassifier(model, cc);

    // Smooth waves plus a little seeded noise; made without OpenCV's own
    // thread pool, which the thread checker cannot see into.
    cv::Mat img(160, 200, CV_8UC1);
    cv::RNG noise(12);
    for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x)
            img.at<uchar>(y, x) = cv::saturate_cast<uchar>(
                128 + 60 * std::sin(x * 0.21) * std::cos(y * 0.17) + noise.uniform(-20, 20));
    const cv::Size win = cc.getOriginalWindowSize();
    const cv::Size proc(img.cols - win.width + 1, img.rows - win.height + 1);

    std::vector<cv::Rect> serial;
    std::vector<int> serialLevels;
    std::vector<double> serialWeights;
    ASSERT_TRUE(cc.detectSingleScale(img, 1, proc, proc.height, 1, 1.25, serial, serialLevels,
                                     serialWeights, true));
    ASSERT_GT(serial.size(), 20u);

    // The scan's own setImage has run; now strips of 8 rows on 4 threads.
    const int stripSize = 8;
    const int strips = (proc.height + stripSize - 1) / stripSize;
    std::vector<cv::Rect> rects;
    std::vector<int> levels;
    std::vector<double> weights;
    cv::Mutex mutex;
    cv::Mat noMask;
    CascadeClassifierInvoker body(cc, proc, stripSize, 1, 1.25, rects, &levels, &weights, noMask,
                                  &mutex);
    std::vector<std::thread> threads;
    const int nthreads = 4;
    for (int t = 0; t < nthreads; ++t) {
        threads.emplace_back([&, t] {
            for (int s = t; s < strips; s += nthreads) body(cv::Range(s, s + 1));
        });
    }
    for (std::thread& th : threads) th.join();

    ASSERT_EQ(rects.size(), serial.size());
    ASSERT_EQ(levels.size(), rects.size());
    ASSERT_EQ(weights.size(), rects.size());
    typedef std::tuple<int, int, int, double> Hit;
    std::vector<Hit> a, b;
    for (size_t i = 0; i < serial.size(); ++i) {
        a.emplace_back(serial[i].y, serial[i].x, serialLevels[i], serialWeights[i]);
        b.emplace_back(rects[i].y, rects[i].x, levels[i], weights[i]);
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace orbel
