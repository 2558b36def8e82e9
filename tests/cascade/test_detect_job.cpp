// Detection jobs: the admission table, hits of vantiroSingleDetect against a
// brute-force walk of the cascade, regions of interest, window steps, job
// costs, refusals, and row ranges that join into the whole scan.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core/core_c.h>
#include <opencv2/core.hpp>

#include "cascade/classifier.h"
#include "cascade/detect_job.h"
#include "cascade/lbp_batch.h"
#include "cascade/pyramid.h"
#include "toolkit/base/error.h"
#include "test_detect_job_cascade.h"

using namespace orbel;
using orbel_test::Hit;
using orbel_test::RandomCascade;

namespace {

struct Pyr {
    noctil_pyramid_t* p = vantiroPyramidCalloc();
    ~Pyr() { vantiroPyramidFree(&p); }
};

struct Storage {
    CvMemStorage* s = cvCreateMemStorage(0);
    ~Storage() { cvReleaseMemStorage(&s); }
};

cv::Mat Noise(int w, int h, unsigned seed) {
    cv::Mat m(h, w, CV_8U);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

std::vector<Hit> ToHits(CvSeq* seq) {
    std::vector<Hit> out;
    for (int i = 0; i < seq->total; ++i) {
        const noctil_hit_t* h = reinterpret_cast<const noctil_hit_t*>(cvGetSeqElem(seq, i));
        out.push_back({h->x, h->y, h->width, h->height, h->weight, h->level});
    }
    return out;
}

// Every window position walked with the cascade itself: rows and columns
// every `step` pixels, one further step after a first-stage rejection,
// windows passing every stage reported at position and size times the
// scale, rounded halves to even.
std::vector<Hit> BruteForce(RandomCascade& c, const cv::Mat& img, double scale) {
    std::vector<Hit> out;
    const cv::Size win = c.getOriginalWindowSize();
    if (!c.setImage(img)) return out;
    cv::Ptr<FeatureEvaluator> ev = c.featureEvaluator;
    const int step = scale > 2.0 ? 1 : 2;
    const int stages = static_cast<int>(c.data.stages.size());
    for (int y = 0; y + win.height <= img.rows; y += step) {
        for (int x = 0; x + win.width <= img.cols; x += step) {
            double weight = 0;
            const int r = c.runAt(ev, cv::Point(x, y), weight);
            if (r == 1) {
                out.push_back({static_cast<int>(std::nearbyint(x * scale)),
                               static_cast<int>(std::nearbyint(y * scale)),
                               static_cast<int>(std::nearbyint(win.width * scale)),
                               static_cast<int>(std::nearbyint(win.height * scale)),
                               static_cast<float>(weight), stages});
            }
            if (r == 0) x += step;
        }
    }
    return out;
}

TEST(Admission, WindowSizeStepAndFit) {
    cv::Mat frame = Noise(640, 480, 1);
    IplImage ipl = cvIplImage(frame);
    Pyr pyr;
    ASSERT_EQ(vantiroBuildPyramid(&ipl, 1.2, 4, 0.f, pyr.p), 0);
    CascadeClassifier det;
    det.data.origWinSize = cv::Size(24, 20);
    // Level 5 (scale 1.2^5, about 2.488): the window is 60 x 50 frame pixels.
    struct Case {
        const char* what;
        int level, minSize, maxSize;
        double step;
        int mirrored, transposed, want;
    } cases[] = {
        {"inside the bounds", 5, 40, 200, 1.2, 0, 0, 1},
        {"width above the maximum", 5, 40, 55, 1.2, 0, 0, 0},
        {"height below the minimum", 5, 51, 200, 1.2, 0, 0, 0},
        {"width exactly the maximum", 5, 40, 60, 1.2, 1, 0, 1},
        {"height exactly the minimum", 5, 50, 200, 1.2, 0, 1, 1},
        {"step 1.44, level 2", 2, 0, 10000, 1.44, 0, 0, 1},
        {"step 1.44, level 3 (ratio 1.5)", 3, 0, 10000, 1.44, 0, 0, 0},
        {"step 1.44, level 4", 4, 0, 10000, 1.44, 1, 1, 1},
        {"step 1.2^3, level 6", 6, 0, 10000, 1.728, 0, 0, 1},
        {"step 1.2^3, level 4", 4, 0, 10000, 1.728, 0, 0, 0},
        {"level 0 with any step", 0, 0, 10000, 1.3, 0, 0, 1},
        {"step 1: ratio not finite", 3, 0, 10000, 1.0, 0, 0, 0},
        {"step 1 at level 0: 0 / 0", 0, 0, 10000, 1.0, 0, 0, 0},
        {"step NaN", 3, 0, 10000, std::nan(""), 0, 0, 0},
        {"level 21 (14 x 10) smaller than the window", 21, 0, 10000, 1.2, 0, 0, 0},
        {"level index past the end", 22, 0, 10000, 1.2, 0, 0, 0},
        {"negative level index", -1, 0, 10000, 1.2, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vantiroProcessAtThisLevel(&det, pyr.p, c.level, c.minSize, c.maxSize, c.step,
                                            c.mirrored, c.transposed),
                  c.want);
    }
    EXPECT_EQ(vantiroProcessAtThisLevel(nullptr, pyr.p, 0, 0, 10000, 1.2, 0, 0), 0);
    EXPECT_EQ(vantiroProcessAtThisLevel(&det, nullptr, 0, 0, 10000, 1.2, 0, 0), 0);
}

// The fit test uses the variant's own axes: a level 30 wide and 22 high
// fits a 24 x 20 window upright but not turned.
TEST(Admission, FitFollowsTheVariant) {
    cv::Mat frame = Noise(30, 22, 2);
    IplImage ipl = cvIplImage(frame);
    Pyr pyr;
    ASSERT_EQ(vantiroBuildPyramid(&ipl, 1.2, 1, 0.f, pyr.p), 0);
    ASSERT_GE(GetPyramidDepth(pyr.p), 1);
    CascadeClassifier det;
    det.data.origWinSize = cv::Size(24, 20);
    EXPECT_EQ(vantiroProcessAtThisLevel(&det, pyr.p, 0, 0, 10000, 1.2, 0, 0), 1);
    EXPECT_EQ(vantiroProcessAtThisLevel(&det, pyr.p, 0, 0, 10000, 1.2, 1, 0), 1);
    EXPECT_EQ(vantiroProcessAtThisLevel(&det, pyr.p, 0, 0, 10000, 1.2, 0, 1), 0);
    EXPECT_EQ(vantiroProcessAtThisLevel(&det, pyr.p, 0, 0, 10000, 1.2, 1, 1), 0);
}

// A level held back by the pixel cap is allocated by the admission test.
TEST(Admission, AllocatesCappedLevels) {
    cv::Mat frame = Noise(1280, 720, 3);
    IplImage ipl = cvIplImage(frame);
    Pyr pyr;
    ASSERT_EQ(vantiroBuildPyramid(&ipl, 1.2, 2, 0.f, pyr.p), 0);
    double s;
    ASSERT_EQ(GetPyramidLevel(pyr.p, 1, &s, 0, 1), nullptr);
    CascadeClassifier det;
    det.data.origWinSize = cv::Size(18, 20);
    EXPECT_EQ(vantiroProcessAtThisLevel(&det, pyr.p, 1, 0, 10000, 1.2, 0, 1), 1);
    IplImage* img = GetPyramidLevel(pyr.p, 1, &s, 0, 1);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->width, 600);
    EXPECT_EQ(img->height, 1067);
    EXPECT_EQ(GetPyramidLevel(pyr.p, 0, &s, 0, 0), nullptr);  // untouched
}

TEST(JobCosts, StoredPerLevelAndSlot) {
    cv::Mat frame = Noise(320, 240, 4);
    IplImage ipl = cvIplImage(frame);
    Pyr pyr;
    ASSERT_EQ(vantiroBuildPyramid(&ipl, 1.2, 3, 0.f, pyr.p), 0);
    for (int k = 0; k < GetPyramidDepth(pyr.p); ++k) {
        for (int d = 0; d < 3; ++d) EXPECT_EQ(vantiroGetJobCost(pyr.p, k, d), 0.f);
    }
    EXPECT_EQ(vantiroSetJobCost(pyr.p, 4, 2, 1200.5f), 0);
    EXPECT_EQ(vantiroSetJobCost(pyr.p, 4, 1, -1.f), 0);
    EXPECT_EQ(vantiroGetJobCost(pyr.p, 4, 2), 1200.5f);
    EXPECT_EQ(vantiroGetJobCost(pyr.p, 4, 1), -1.f);
    EXPECT_EQ(vantiroGetJobCost(pyr.p, 3, 2), 0.f);
    // Outside the pyramid: -1 and 1, nothing stored.
    struct Bad {
        int level, slot;
    } bad[] = {{-1, 0}, {GetPyramidDepth(pyr.p), 0}, {0, 3}, {0, -1}};
    for (const Bad& b : bad) {
        EXPECT_EQ(vantiroGetJobCost(pyr.p, b.level, b.slot), -1.f);
        EXPECT_EQ(vantiroSetJobCost(pyr.p, b.level, b.slot, 7.f), 1);
    }
    EXPECT_EQ(vantiroGetJobCost(nullptr, 0, 0), -1.f);
    EXPECT_EQ(vantiroSetJobCost(nullptr, 0, 0, 7.f), 1);
    // No cost arrays at all (no detectors).
    Pyr none;
    ASSERT_EQ(vantiroBuildPyramid(&ipl, 1.2, 0, 0.f, none.p), 0);
    EXPECT_EQ(vantiroGetJobCost(none.p, 0, 0), -1.f);
    EXPECT_EQ(vantiroSetJobCost(none.p, 0, 0, 7.f), 1);
    Pyr empty;
    EXPECT_EQ(vantiroGetJobCost(empty.p, 0, 0), -1.f);
}

// Hits on real pyramid levels, all four variants, at scales on both sides
// of 2, against the brute-force walk.
TEST(SingleDetect, HitsMatchBruteForceWalk) {
    cv::Mat frame = Noise(320, 240, 5);
    IplImage ipl = cvIplImage(frame);
    Pyr pyr;
    ASSERT_EQ(vantiroBuildPyramid(&ipl, 1.2, 1, 0.f, pyr.p), 0);
    for (int k = 0; k < GetPyramidDepth(pyr.p); ++k) {
        for (int code = 0; code < 4; ++code) ReqBuildLevel(pyr.p, k, code & 1, code >> 1);
    }
    ASSERT_EQ(vantiroUpdatePyramidLevels(&ipl, pyr.p), 0);
    RandomCascade det(cv::Size(19, 18), 77, 2, -0.4f), ref(cv::Size(19, 18), 77, 2, -0.4f);
    Storage st;
    size_t total = 0;
    for (int k : {0, 2, 3, 4, 5, 8}) {
        for (int code = 0; code < 4; ++code) {
            SCOPED_TRACE(testing::Message() << "level " << k << " code " << code);
            double scale;
            IplImage* img = GetPyramidLevel(pyr.p, k, &scale, code & 1, code >> 1);
            ASSERT_NE(img, nullptr);
            CvSeq* seq = vantiroSingleDetect(&det, img, st.s, scale);
            ASSERT_NE(seq, nullptr);
            EXPECT_EQ(seq->elem_size, static_cast<int>(sizeof(noctil_hit_t)));
            const std::vector<Hit> got = ToHits(seq);
            EXPECT_EQ(got, BruteForce(ref, cv::cvarrToMat(img), scale));
            for (const Hit& h : got) EXPECT_EQ(h.level, 2);
            total += got.size();
        }
    }
    EXPECT_GT(total, 50u);  // the comparison saw hits
}

TEST(SingleDetect, RegionOfInterestLimitsScanAndIsOrigin) {
    cv::Mat img = Noise(160, 120, 6);
    IplImage ipl = cvIplImage(img);
    const cv::Rect roi(13, 7, 100, 80);
    cvSetImageROI(&ipl, cvRect(roi.x, roi.y, roi.width, roi.height));
    RandomCascade det(cv::Size(18, 20), 9, 2, -0.4f), ref(cv::Size(18, 20), 9, 2, -0.4f);
    Storage st;
    const double scale = 1.44;
    CvSeq* seq = vantiroSingleDetect(&det, &ipl, st.s, scale);
    ASSERT_NE(seq, nullptr);
    const std::vector<Hit> got = ToHits(seq);
    ASSERT_FALSE(got.empty());
    cv::Mat cut = img(roi).clone();
    EXPECT_EQ(got, BruteForce(ref, cut, scale));
    for (const Hit& h : got) {
        EXPECT_LE(h.x + h.w, std::nearbyint(roi.width * scale) + 1);
        EXPECT_LE(h.y + h.h, std::nearbyint(roi.height * scale) + 1);
    }
    cvResetImageROI(&ipl);  // frees the header's region record
    // A region outside the image, or with a channel of interest, is refused.
    IplROI outside = {0, 100, 50, 80, 80};
    IplImage bad = cvIplImage(img);
    bad.roi = &outside;
    EXPECT_EQ(vantiroSingleDetect(&det, &bad, st.s, scale), nullptr);
    IplROI coi = {1, 0, 0, 40, 40};
    bad.roi = &coi;
    EXPECT_EQ(vantiroSingleDetect(&det, &bad, st.s, scale), nullptr);
}

// With a cascade that accepts every window the hit count shows the window
// step: every second pixel up to scale 2, every pixel above it.
TEST(SingleDetect, WindowStepAndSingleWindow) {
    RandomCascade all(cv::Size(24, 20), 3, 1, -10.f);
    Storage st;
    cv::Mat img = Noise(30, 30, 7);  // 7 x 11 window positions
    IplImage ipl = cvIplImage(img);
    struct Case {
        double scale;
        int hits;
    } cases[] = {{1.0, 4 * 6}, {2.0, 4 * 6}, {2.0736, 7 * 11}, {1.2 * 1.2 * 1.2 * 1.2 * 1.2, 77}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        CvSeq* seq = vantiroSingleDetect(&all, &ipl, st.s, c.scale);
        ASSERT_NE(seq, nullptr);
        EXPECT_EQ(seq->total, c.hits);
    }
    // An image exactly the window's size: one window, at (0, 0).
    cv::Mat exact = Noise(24, 20, 8);
    IplImage ie = cvIplImage(exact);
    CvSeq* one = vantiroSingleDetect(&all, &ie, st.s, 1.5);
    ASSERT_NE(one, nullptr);
    ASSERT_EQ(one->total, 1);
    const std::vector<Hit> h = ToHits(one);
    EXPECT_EQ(h[0].x, 0);
    EXPECT_EQ(h[0].y, 0);
    EXPECT_EQ(h[0].w, 36);
    EXPECT_EQ(h[0].h, 30);
    EXPECT_EQ(h[0].level, 1);
    // Smaller than the window, or a cascade that rejects everything: an
    // empty sequence, not null.
    cv::Mat small = Noise(23, 20, 9);
    IplImage is = cvIplImage(small);
    CvSeq* none = vantiroSingleDetect(&all, &is, st.s, 1.0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->total, 0);
    RandomCascade nothing(cv::Size(24, 20), 3, 1, 10.f);
    CvSeq* rejected = vantiroSingleDetect(&nothing, &ipl, st.s, 1.0);
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->total, 0);
}

TEST(SingleDetect, RefusesBadArguments) {
    RandomCascade det(cv::Size(24, 20), 3, 1, -10.f);
    Storage st;
    cv::Mat grey = Noise(64, 48, 1);
    cv::Mat rgb(48, 64, CV_8UC3, cv::Scalar::all(9)), deep(48, 64, CV_16U, cv::Scalar(9));
    IplImage ig = cvIplImage(grey), ic = cvIplImage(rgb), id = cvIplImage(deep);
    EXPECT_EQ(vantiroSingleDetect(&det, &ic, st.s, 1.0), nullptr);
    EXPECT_EQ(vantiroSingleDetect(&det, &id, st.s, 1.0), nullptr);
    EXPECT_EQ(vantiroSingleDetect(nullptr, &ig, st.s, 1.0), nullptr);
    EXPECT_EQ(vantiroSingleDetect(&det, nullptr, st.s, 1.0), nullptr);
    EXPECT_EQ(vantiroSingleDetect(&det, &ig, nullptr, 1.0), nullptr);
    for (double s : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
        EXPECT_EQ(vantiroSingleDetect(&det, &ig, st.s, s), nullptr) << s;
    }
}

// Consecutive row ranges, joined in order, give the whole scan's hits, bit
// for bit, whether the cuts fall on the scan's row grid or between its rows,
// with and without a region of interest, at both row steps.
TEST(SingleDetectRows, ConsecutiveRangesJoinIntoTheWholeScan) {
    cv::Mat img = Noise(150, 130, 21);
    RandomCascade det(cv::Size(19, 18), 77, 2, -0.4f);
    Storage st;
    struct Case {
        double scale;
        cv::Rect roi;  // empty: none
        std::vector<int> cuts;  // range boundaries after 0; the last range runs on
    } cases[] = {
        {1.44, {}, {2, 4, 40, 41, 90}},   // step 2, a cut off the grid (41)
        {2.48, {}, {1, 2, 3, 57, 111}},   // step 1, a cut past the last row
        {1.2, {11, 6, 120, 101}, {7, 30, 31, 60}},
        {1.0, {}, {200}},                 // the whole scan in the first range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " roi " << c.roi);
        IplImage ipl = cvIplImage(img);
        if (!c.roi.empty())
            cvSetImageROI(&ipl, cvRect(c.roi.x, c.roi.y, c.roi.width, c.roi.height));
        int32_t status = 1;
        CvSeq* whole_seq = vantiroSingleDetect(&det, &ipl, st.s, c.scale, &status);
        ASSERT_NE(whole_seq, nullptr);
        EXPECT_EQ(status, 0);
        const std::vector<Hit> whole = ToHits(whole_seq);
        ASSERT_GT(whole.size(), 10u);
        std::vector<Hit> joined;
        int begin = 0;
        std::vector<int> ends = c.cuts;
        ends.push_back(INT32_MAX);
        for (int end : ends) {
            status = 1;
            CvSeq* part = vantiroSingleDetectRows(&det, &ipl, st.s, c.scale, begin, end, &status);
            ASSERT_NE(part, nullptr) << begin << ".." << end;
            EXPECT_EQ(status, 0);
            const std::vector<Hit> h = ToHits(part);
            joined.insert(joined.end(), h.begin(), h.end());
            begin = end;
        }
        EXPECT_EQ(joined, whole);
        // An empty range and a range past the image: empty sequences.
        CvSeq* none = vantiroSingleDetectRows(&det, &ipl, st.s, c.scale, 9, 9, &status);
        ASSERT_NE(none, nullptr);
        EXPECT_EQ(none->total, 0);
        none = vantiroSingleDetectRows(&det, &ipl, st.s, c.scale, 5000, 6000, &status);
        ASSERT_NE(none, nullptr);
        EXPECT_EQ(none->total, 0);
        if (!c.roi.empty()) cvResetImageROI(&ipl);
    }
    // A negative start or a range ending before its start is refused.
    IplImage ipl = cvIplImage(img);
    for (const cv::Vec2i& r : {cv::Vec2i(-2, 10), cv::Vec2i(10, 4)}) {
        int32_t status = 0;
        EXPECT_EQ(vantiroSingleDetectRows(&det, &ipl, st.s, 1.0, r[0], r[1], &status), nullptr);
        EXPECT_EQ(status, MORVA_INVALID_ARGUMENT);
    }
    int32_t status = 0;
    EXPECT_EQ(vantiroSingleDetect(&det, &ipl, nullptr, 1.0, &status), nullptr);
    EXPECT_EQ(status, MORVA_INVALID_ARGUMENT);
}

// The scan takes its first stages eight windows at a time: every row length
// (batches and the tail of a row), both row steps and cascades shorter and
// longer than the batch give the hits of the window-by-window walk, with the
// batch and without it.
TEST(SingleDetect, EightWindowBatchesMatchTheWalk) {
    Storage st;
    size_t total = 0;
    for (int stages : {1, 2, 3, 5}) {
        for (double scale : {1.3, 2.2}) {
            RandomCascade det(cv::Size(20, 19), 40 + stages, stages, -0.5f);
            RandomCascade ref(cv::Size(20, 19), 40 + stages, stages, -0.5f);
            for (int width : {20, 27, 28, 35, 36, 37, 44, 61, 97}) {
                SCOPED_TRACE(testing::Message() << stages << " stages, scale " << scale
                                                << ", width " << width);
                cv::Mat img = Noise(width, 41, unsigned(width * 7 + stages));
                IplImage ipl = cvIplImage(img);
                const std::vector<Hit> expected = BruteForce(ref, img, scale);
                for (bool batch : {true, false}) {
                    SetLbpBatchEnabled(batch);
                    CvSeq* seq = vantiroSingleDetect(&det, &ipl, st.s, scale);
                    SetLbpBatchEnabled(true);
                    ASSERT_NE(seq, nullptr);
                    EXPECT_EQ(ToHits(seq), expected) << (batch ? "batch" : "walk");
                }
                total += expected.size();
            }
        }
    }
    EXPECT_GT(total, 200u);  // the comparison saw hits
}

}  // namespace
