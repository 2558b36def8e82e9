// A single-scale scan that runs out of memory says so: every allocation of
// the scan failing in turn gives null with status -12 (never a shorter list
// of hits reported as the level's result), and a scan whose allocations all
// succeed gives the full hits.
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core/core_c.h>
#include <opencv2/core.hpp>

#include "cascade/detect_job.h"
#include "test_detect_job_cascade.h"

#include "tests/common/failing_new.h"

namespace {

using namespace orbel;

TEST(SingleDetectOutOfMemory, EveryFailedAllocationFailsTheScan) {
    cv::Mat img(90, 120, CV_8U);
    cv::RNG rng(5);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    IplImage ipl = cvIplImage(img);
    orbel_test::RandomCascade det(cv::Size(19, 18), 77, 2, -0.4f);
    CvMemStorage* storage = cvCreateMemStorage(0);
    ASSERT_NE(storage, nullptr);

    allocations = 0;
    fail_at = 1L << 40;
    int32_t status = 1;
    CvSeq* full = vantiroSingleDetect(&det, &ipl, storage, 1.44, &status);
    const long made = allocations;
    fail_at = -1;
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(status, 0);
    const int expected = full->total;
    ASSERT_GT(expected, 10);
    ASSERT_GT(made, 2) << "the scan allocates nothing through new: nothing to fail";

    for (long k = 0; k < made + 2; ++k) {
        cvClearMemStorage(storage);
        allocations = 0;
        failed = false;
        fail_at = k;
        status = 1;
        CvSeq* hits = vantiroSingleDetect(&det, &ipl, storage, 1.44, &status);
        fail_at = -1;
        if (failed) {
            EXPECT_EQ(hits, nullptr) << "allocation " << k;
            EXPECT_EQ(status, -12) << "allocation " << k;
        } else {
            ASSERT_NE(hits, nullptr) << "allocation " << k;
            EXPECT_EQ(status, 0);
            EXPECT_EQ(hits->total, expected);
        }
    }
    cvReleaseMemStorage(&storage);
}

}  // namespace
