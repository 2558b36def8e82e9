// Shared helpers of the panel library's tests: a started worker pool and
// rendered or random test images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "planar/pool.h"

namespace orbel {
namespace planar_test {

// A pool of `n` workers for the test's lifetime.
class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(Brenn_SetupThreads(workers()), 0); }
    void TearDown() override { EXPECT_EQ(Brenn_DestroyThreads(), 0); }
    virtual int workers() const { return 4; }
};

// A grey image with smooth shading, bright and dark blobs and noise: every
// branch of the threshold (below 20, above 200, in between) occurs.
inline cv::Mat TestScene(int w, int h, uint64_t seed) {
    cv::RNG rng(seed);
    cv::Mat coarse(std::max(2, h / 40), std::max(2, w / 40), CV_32F), img;
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 255);
    cv::resize(coarse, img, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
    cv::Mat noise(h, w, CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0, 25);
    img += noise;
    cv::Mat out;
    img.convertTo(out, CV_8U);
    for (int i = 0; i < w * h / 2000 + 3; ++i) {
        const cv::Point c(rng.uniform(0, w), rng.uniform(0, h));
        cv::circle(out, c, rng.uniform(1, 12), cv::Scalar(rng.uniform(0, 2) ? 250 : 5), cv::FILLED);
    }
    return out;
}

}  // namespace planar_test
}  // namespace orbel
