// Several threads, each with its own classifier instance and storage, scan
// the same pyramid level variants side by side and get the serial hits.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <opencv2/core/core_c.h>
#include <opencv2/core.hpp>

#include "cascade/detect_job.h"
#include "cascade/pyramid.h"
#include "test_detect_job_cascade.h"

using namespace orbel;
using orbel_test::Hit;
using orbel_test::RandomCascade;

namespace {

// Runs one scan with its own storage and returns the hits by value. A refused scan (null sequence)
// comes back as an empty list, just like a scan without hits.
std::vector<Hit> Scan(RandomCascade& det, const IplImage* img, double scale) {
    std::vector<Hit> out;
    CvMemStorage* storage = cvCreateMemStorage(0);
    CvSeq* seq = vantiroSingleDetect(&det, img, storage, scale);
    if (seq) {
        for (int i = 0; i < seq->total; ++i) {
            const noctil_hit_t* h = reinterpret_cast<const noctil_hit_t*>(cvGetSeqElem(seq, i));
            out.push_back({h->x, h->y, h->width, h->height, h->weight, h->level});
        }
    }
    // The sequence lives in this storage, so the hits must be copied out before the release.
    cvReleaseMemStorage(&storage);
    return out;
}

TEST(SingleDetectThreads, OwnInstancesGiveSerialHits) {
    cv::Mat frame(240, 320, CV_8U);
    cv::RNG(21).fill(frame, cv::RNG::UNIFORM, 0, 256);
    IplImage ipl = cvIplImage(frame);
    noctil_pyramid_t* pyr = vantiroPyramidCalloc();
    ASSERT_EQ(vantiroBuildPyramid(&ipl, 1.2, 1, 0.f, pyr), 0);
    const int levels[] = {0, 1, 3, 6};
    for (int k : levels) {
        // Bit 0 of the code selects mirroring and bit 1 transposition: code 2 is transposed but
        // not mirrored.
        for (int code = 0; code < 4; ++code) ReqBuildLevel(pyr, k, code & 1, code >> 1);
    }
    ASSERT_EQ(vantiroUpdatePyramidLevels(&ipl, pyr), 0);

    const cv::Size window(18, 20);
    RandomCascade serialDet(window, 5, 2, -0.4f);
    // One entry per job, levels outermost: entry 4 * i + code, so entry 6 is level 1, code 2.
    std::vector<std::vector<Hit>> expected;
    for (int k : levels) {
        for (int code = 0; code < 4; ++code) {
            double s;
            const IplImage* img = GetPyramidLevel(pyr, k, &s, code & 1, code >> 1);
            expected.push_back(Scan(serialDet, img, s));
        }
    }

    constexpr int kThreads = 4;
    // Sized before the threads start, so each thread fills only its own element and needs no lock.
    std::vector<std::vector<std::vector<Hit>>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The same seed and parameters as the serial cascade draw the same features, trees and
            // leaves, so the hits must be equal.
            RandomCascade det(window, 5, 2, -0.4f);  // this thread's own instance
            for (int round = 0; round < 3; ++round) {
                // Only the last round's hits are compared; the earlier rounds lengthen the overlap
                // between threads.
                got[t].clear();
                for (int k : levels) {
                    for (int code = 0; code < 4; ++code) {
                        double s;
                        const IplImage* img = GetPyramidLevel(pyr, k, &s, code & 1, code >> 1);
                        got[t].push_back(Scan(det, img, s));
                    }
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    size_t hits = 0;
    for (const auto& e : expected) hits += e.size();
    // Without this, scans that all came back empty would still compare equal.
    EXPECT_GT(hits, 20u);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(got[t].size(), expected.size());
        for (size_t j = 0; j < expected.size(); ++j) {
            EXPECT_TRUE(got[t][j] == expected[j])
                << "thread " << t << " job " << j << ": " << got[t][j].size() << " hits, serial "
                << expected[j].size();
        }
    }
    vantiroPyramidFree(&pyr);
}

}  // namespace
