// Our single-scale scan side by side with OpenCV's cascade classifier, window
// by window: OpenCV's own cascade files (stage thresholds lowered so that many
// windows pass) converted into our layout, as stumps and lifted to 7-node
// trees, scanned on a real photo and on seeded synthetic frames at one level.
// OpenCV is made to scan exactly that level (minimum = maximum object size)
// and both sides get the same level image and step.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <tuple>

#include <opencv2/core/ocl.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "support/opencv_cascade.h"

namespace orbel {
namespace {

using testing::XmlCascade;

const char* kPhoto = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// Smooth shading, random boxes and ellipses, mild noise: plenty of both flat
// and textured windows.
cv::Mat syntheticFrame(cv::Size size, uint64_t seed) {
    cv::RNG rng(seed);
    cv::Mat img(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            img.at<uchar>(y, x) =
                cv::saturate_cast<uchar>(60 + 80.0 * x / size.width + 40.0 * y / size.height);
    for (int i = 0; i < 40; ++i) {
        const cv::Point c(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const int v = rng.uniform(0, 256);
        if (i % 2)
            cv::rectangle(img, cv::Rect(c, cv::Size(rng.uniform(4, 60), rng.uniform(4, 60))), v,
                          cv::FILLED);
        else
            cv::ellipse(img, c, cv::Size(rng.uniform(3, 30), rng.uniform(3, 30)),
                        rng.uniform(0, 180), 0, 360, v, cv::FILLED);
    }
    cv::Mat noise(size, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 12);
    img += noise;
    cv::GaussianBlur(img, img, cv::Size(3, 3), 0.8);
    return img;
}

struct Hit {
    int level;
    double weight;
};
typedef std::map<std::tuple<int, int, int, int>, Hit> HitMap;

std::tuple<int, int, int, int> key(const cv::Rect& r) {
    return std::make_tuple(r.x, r.y, r.width, r.height);
}

// OpenCV refuses Haar windows whose pixels (inside the normalisation
// rectangle) have a standard deviation of 10 or less: area / sqrt(area * Q -
// S^2) >= 0.1, or no variance at all.
bool flatForOpenCv(const cv::Mat& level, cv::Point p, cv::Size win) {
    double s = 0, q = 0;
    for (int y = 1; y < win.height - 1; ++y)
        for (int x = 1; x < win.width - 1; ++x) {
            const double v = level.at<uchar>(p.y + y, p.x + x);
            s += v;
            q += v * v;
        }
    const double area = double(win.width - 2) * (win.height - 2);
    const double n = area * q - s * s;
    return n <= 0 || area / std::sqrt(n) >= 0.1;
}

// What OpenCV's scan of one level gives, written with our runAt and the
// places where OpenCV behaves otherwise: its Haar evaluator refuses flat
// windows (a refusal, unlike a first-stage rejection, skips no position), and
// it clips the reported rectangles to the frame. Whether it tries the last
// row of positions depends on the image size (its strip arithmetic); that
// row is left out of the comparison.
struct Emulated {
    std::vector<cv::Rect> rects;
    std::vector<int> levels;
    std::vector<double> weights;
    int flatRefusals = 0;
};

Emulated emulateScan(CascadeClassifier& cc, const cv::Mat& level, double factor, cv::Size frame,
                     bool openCvRules) {
    Emulated e;
    const cv::Size w = cc.getOriginalWindowSize();
    const int step = factor > 2.0 ? 1 : 2;
    const int nstages = int(cc.data.stages.size());
    const bool haarRules = openCvRules && cc.data.featureType == 0;
    EXPECT_TRUE(cc.setImage(level));
    for (int y = 0; y <= level.rows - w.height; y += step) {
        for (int x = 0; x <= level.cols - w.width; x += step) {
            double weight = 0;
            int result;
            if (haarRules && flatForOpenCv(level, {x, y}, w)) {
                result = -1;
                e.flatRefusals++;
            } else {
                result = cc.runAt(cc.featureEvaluator, {x, y}, weight);
            }
            if (result == 1) result = -nstages;
            if (nstages + result == 0) {
                cv::Rect r(cvRound(x * factor), cvRound(y * factor), cvRound(w.width * factor),
                           cvRound(w.height * factor));
                if (openCvRules) r &= cv::Rect(cv::Point(), frame);
                e.rects.push_back(r);
                e.levels.push_back(-result);
                e.weights.push_back(weight);
            }
            if (result == 0) x += step;
        }
    }
    return e;
}

struct Case {
    const char* name;
    const char* file;
    bool lift;
    double lower;   // subtracted from every stage threshold
    double factor;  // level scale
    int minHits;    // windows OpenCV must accept, so that the comparison means something
};

class VersusOpenCv : public ::testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() {
        cv::ocl::setUseOpenCL(false);
        cv::setNumThreads(1);
    }
};

TEST_P(VersusOpenCv, SameWindowsLevelsAndWeights) {
    const Case& c = GetParam();
    XmlCascade x;
    ASSERT_TRUE(testing::readXmlCascade(testing::cascadePath(c.file), x)) << c.file;
    testing::lowerStageThresholds(x, c.lower);
    if (c.lift) {
        ASSERT_TRUE(x.stumps());
        x = testing::liftStumps(x, 99);
        ASSERT_FALSE(x.stumps());
    }
    cv::CascadeClassifier peer;
    ASSERT_TRUE(testing::loadOpenCv(testing::writeXmlCascade(x), peer));
    CascadeClassifier ours;
    testing::fillClassifier(x, ours);
    const cv::Size win = x.window;
    const int nstages = int(x.stages.size());

    cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(photo.empty()) << kPhoto;
    const cv::Mat frames[] = {photo, syntheticFrame({241, 187}, 7), syntheticFrame({320, 240}, 8)};
    int compared = 0, differing = 0, flat = 0, last = 0;
    for (const cv::Mat& frame : frames) {
        cv::Mat level = frame;
        if (c.factor != 1.0)
            cv::resize(frame, level,
                       cv::Size(cvRound(frame.cols / c.factor), cvRound(frame.rows / c.factor)), 0,
                       0, cv::INTER_LINEAR_EXACT);

        // Our scan, as the runtime calls it, is exactly the plain emulation.
        const cv::Size proc(level.cols - win.width + 1, level.rows - win.height + 1);
        std::vector<cv::Rect> rects;
        std::vector<int> levels;
        std::vector<double> weights;
        ASSERT_TRUE(ours.detectSingleScale(level, 1, proc, proc.height, c.factor > 2.0 ? 1 : 2,
                                           c.factor, rects, levels, weights, true));
        const Emulated plain = emulateScan(ours, level, c.factor, frame.size(), false);
        ASSERT_EQ(rects, plain.rects) << frame.size();
        ASSERT_EQ(levels, plain.levels);
        ASSERT_EQ(weights, plain.weights);

        // OpenCV's scan of the same level is the emulation under its rules,
        // window for window.
        const cv::Size big(cvRound(win.width * c.factor), cvRound(win.height * c.factor));
        std::vector<cv::Rect> pr;
        std::vector<int> pl;
        std::vector<double> pw;
        peer.detectMultiScale(frame, pr, pl, pw, c.factor > 1.0 ? c.factor : 1.1, 0, 0, big, big,
                              true);
        const Emulated rules = emulateScan(ours, level, c.factor, frame.size(), true);
        const int lastRowY = cvRound((level.rows - win.height) * c.factor);
        HitMap theirs, expected;
        int lastRowHits = 0;
        for (size_t i = 0; i < pr.size(); ++i) {
            if (pr[i].y == lastRowY) continue;
            theirs[key(pr[i])] = Hit{pl[i], pw[i]};
        }
        for (size_t i = 0; i < rules.rects.size(); ++i) {
            if (rules.rects[i].y == lastRowY) {
                ++lastRowHits;
                continue;
            }
            expected[key(rules.rects[i])] = Hit{rules.levels[i], rules.weights[i]};
        }
        last += lastRowHits;
        if (theirs.size() != expected.size()) {
            int n = 0;
            for (const auto& kv : theirs)
                if (!expected.count(kv.first) && n++ < 6)
                    std::cout << "  OpenCV only: " << std::get<0>(kv.first) << ","
                              << std::get<1>(kv.first) << " level " << level.size() << " frame "
                              << frame.size() << "\n";
            n = 0;
            for (const auto& kv : expected)
                if (!theirs.count(kv.first) && n++ < 6)
                    std::cout << "  expected only: " << std::get<0>(kv.first) << ","
                              << std::get<1>(kv.first) << " level " << level.size() << " frame "
                              << frame.size() << "\n";
        }
        ASSERT_EQ(theirs.size(), expected.size()) << frame.size();
        for (const auto& kv : theirs) {
            auto it = expected.find(kv.first);
            ASSERT_TRUE(it != expected.end())
                << "OpenCV only: " << std::get<0>(kv.first) << ", " << std::get<1>(kv.first) << " "
                << std::get<2>(kv.first) << "x" << std::get<3>(kv.first) << " frame "
                << frame.size();
            EXPECT_EQ(kv.second.level, nstages);
            EXPECT_EQ(it->second.level, kv.second.level);
            EXPECT_NEAR(it->second.weight, kv.second.weight, 1e-6);
        }
        compared += int(theirs.size());
        flat += rules.flatRefusals;
        HitMap mine;
        for (size_t i = 0; i < rects.size(); ++i) mine[key(rects[i])] = Hit{levels[i], weights[i]};
        for (const auto& kv : mine) differing += theirs.count(kv.first) == 0;
        for (const auto& kv : theirs) differing += mine.count(kv.first) == 0;
    }
    EXPECT_GE(compared, c.minHits);
    std::cout << "  " << c.name << ": " << compared << " windows as OpenCV's, " << differing
              << " differ from ours (clipped, on the last row, of which we accept " << last
              << ", or among the " << flat << " flat Haar windows OpenCV refuses)\n";
}

const Case kCases[] = {
    {"lbp_improved_stumps_1", "lbpcascade_frontalface_improved.xml", false, 1.5, 1.0, 1000},
    {"lbp_improved_stumps_1_5", "lbpcascade_frontalface_improved.xml", false, 1.5, 1.5, 300},
    {"lbp_improved_stumps_2_5", "lbpcascade_frontalface_improved.xml", false, 1.5, 2.5, 300},
    {"lbp_improved_lifted_1", "lbpcascade_frontalface_improved.xml", true, 1.5, 1.0, 1000},
    {"lbp_improved_lifted_2_5", "lbpcascade_frontalface_improved.xml", true, 1.5, 2.5, 300},
    {"lbp_frontal_stumps_1", "lbpcascade_frontalface.xml", false, 2.0, 1.0, 1000},
    {"lbp_frontal_lifted_1_5", "lbpcascade_frontalface.xml", true, 2.0, 1.5, 300},
    {"haar_default_stumps_1", "haarcascade_frontalface_default.xml", false, 3.0, 1.0, 50},
    {"haar_default_stumps_2_5", "haarcascade_frontalface_default.xml", false, 3.0, 2.5, 20},
    {"haar_eyeglasses_tilted_trees_1", "haarcascade_eye_tree_eyeglasses.xml", false, 2.0, 1.0, 500},
    {"haar_eyeglasses_tilted_trees_1_5", "haarcascade_eye_tree_eyeglasses.xml", false, 2.0, 1.5,
     200},
};

INSTANTIATE_TEST_SUITE_P(Cascades, VersusOpenCv, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace orbel
