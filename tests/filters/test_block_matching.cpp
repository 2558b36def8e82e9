// Block matching on blurred random texture moved by known sub-pixel shifts
// and scales with cv::warpAffine, integer shifts against the minimum of
// cv::matchTemplate, the luminance factor on a brightened copy, masks over an
// occluder, and the guarded edge cases of the cost and the estimate window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "toolkit/base/error.h"
#include "toolkit/filters/block_matching.h"

using namespace orbel;

namespace {

const int kW = 200, kH = 160;

// Smooth texture with grey levels 30..120 (so that doubling stays unsaturated).
cv::Mat Texture(uint32_t seed) {
    cv::Mat noise(kH, kW, CV_32F);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 3.0);
    cv::normalize(noise, noise, 30.0, 120.0, cv::NORM_MINMAX);
    return noise;
}

cv::Mat Warp(const cv::Mat& src, double s, double cx, double cy, double tx, double ty) {
    const cv::Mat m = (cv::Mat_<double>(2, 3) << s, 0, cx * (1 - s) + tx, 0, s, cy * (1 - s) + ty);
    cv::Mat out;
    cv::warpAffine(src, out, m, src.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
    return out;
}

cv::Mat To8(const cv::Mat& f) {
    cv::Mat out;
    f.convertTo(out, CV_8U);
    return out;
}

// A 40 x 40 block at (80, 60), the geometry rectangle on the same pixels.
Morva_BmaSetup Job(const cv::Mat& ref, const cv::Mat& target) {
    Morva_BmaSetup job = {};
    job.block = {80, 60, 119, 99};
    job.left = 80;
    job.top = 60;
    job.right = 119;
    job.bottom = 99;
    job.step = 1;
    job.aspect = 1.0f;
    job.width = kW;
    job.height = kH;
    job.reference = ref.data;
    job.target = target.data;
    job.luminance_tolerance = 0.005f;
    job.subdivision = 2;
    return job;
}

}  // namespace

TEST(BlockMatching, RecoversSubPixelShiftsAndScales) {
    const cv::Mat texture = Texture(1);
    const cv::Mat ref = To8(texture);
    struct Case {
        double tx, ty, scale;
    };
    const Case cases[] = {{0.0, 0.0, 1.0},  {0.3, -0.6, 1.0}, {2.5, 1.25, 1.0}, {-3.7, 0.8, 1.0},
                          {1.2, -2.4, 1.0}, {0.0, 0.0, 1.05}, {0.6, -0.4, 0.96}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shift " << c.tx << "," << c.ty << " scale " << c.scale);
        // The matcher scales about (left + fw / 2, top + fh / 2).
        const cv::Mat target = To8(Warp(texture, c.scale, 100.0, 80.0, c.tx, c.ty));
        const float want_ds = static_cast<float>((c.scale - 1.0) * 40.0);

        // Brightness is unchanged: no compensation, as the panel library does.
        Morva_BmaSetup job = Job(ref, target);
        job.subdivision = 0;
        float p[3] = {0, 0, 0};
        const float steps[3] = {2, 2, 2};
        float cost = -1;
        const int32_t it = Morva_SimplexBMA(p, steps, &cost, &job);
        EXPECT_GE(it, 1);
        EXPECT_LE(it, 100);
        EXPECT_NEAR(p[0], c.tx, 0.1);
        EXPECT_NEAR(p[1], c.ty, 0.1);
        EXPECT_NEAR(p[2], want_ds, 0.25);
        EXPECT_LT(cost, 0.02f);
        EXPECT_EQ(job.luminance_factor, 1.0f);

        if (c.scale != 1.0) continue;
        Morva_BmaSetup light = Job(ref, target);
        float q[3] = {0, 0, 123.0f};
        float light_cost = -1;
        EXPECT_GE(Morva_SimplexBMA_Light(q, steps, 2, &light_cost, &light), 1);
        EXPECT_NEAR(q[0], c.tx, 0.1);
        EXPECT_NEAR(q[1], c.ty, 0.1);
        EXPECT_EQ(q[2], 123.0f);  // never varied nor written with two parameters
        EXPECT_LT(light_cost, 1.5f);
    }
}

TEST(BlockMatching, PriorShiftCarriesTheDisplacement) {
    const cv::Mat texture = Texture(2);
    const cv::Mat ref = To8(texture);
    const cv::Mat target = To8(Warp(texture, 1.0, 0, 0, 3.0, -2.0));
    Morva_BmaSetup job = Job(ref, target);
    job.prior_x = 3.0f;
    job.prior_y = -2.0f;
    float p[3] = {0, 0, 0};
    const float steps[3] = {2, 2, 2};
    float cost = -1;
    Morva_SimplexBMA(p, steps, &cost, &job);
    EXPECT_NEAR(p[0], 0.0, 0.1);
    EXPECT_NEAR(p[1], 0.0, 0.1);
    EXPECT_LT(cost, 0.01f);
}

TEST(BlockMatching, IntegerShiftsAgreeWithMatchTemplate) {
    const cv::Mat texture = Texture(3);
    const cv::Mat ref = To8(texture);
    const int shifts[][2] = {{3, -2}, {-4, 1}, {0, 5}, {2, 2}};
    for (const auto& s : shifts) {
        SCOPED_TRACE(testing::Message() << s[0] << "," << s[1]);
        const cv::Mat target = To8(Warp(texture, 1.0, 0, 0, s[0], s[1]));
        cv::Mat response;
        cv::matchTemplate(target, ref(cv::Rect(80, 60, 40, 40)), response, cv::TM_SQDIFF);
        cv::Point best;
        cv::minMaxLoc(response, nullptr, nullptr, &best);
        Morva_BmaSetup job = Job(ref, target);
        float p[3] = {0, 0, 0};
        const float steps[3] = {2, 2, 2};
        float cost = -1;
        Morva_SimplexBMA_Light(p, steps, 2, &cost, &job);
        EXPECT_EQ(std::lround(p[0]), best.x - 80);
        EXPECT_EQ(std::lround(p[1]), best.y - 60);
        EXPECT_LT(cost, 0.01f);
    }
}

TEST(BlockMatching, LuminanceFactorCompensatesBrightness) {
    const cv::Mat texture = Texture(4);
    const cv::Mat ref = To8(texture);
    const cv::Mat bright = To8(Warp(texture * 2.0, 1.0, 0, 0, 1.5, -0.5));
    const float steps[3] = {2, 2, 2};

    Morva_BmaSetup job = Job(ref, bright);
    float p[3] = {0, 0, 0};
    float cost = -1;
    Morva_SimplexBMA(p, steps, &cost, &job);
    EXPECT_NEAR(job.luminance_factor, 0.5f, 0.02f);
    EXPECT_GT(job.normaliser, 30.0f);
    EXPECT_LT(job.normaliser, 120.0f);
    EXPECT_NEAR(p[0], 1.5, 0.1);
    EXPECT_NEAR(p[1], -0.5, 0.1);
    EXPECT_LT(cost, 0.02f);

    // Without compensation the factor stays 1 and the cost stays large.
    Morva_BmaSetup off = Job(ref, bright);
    off.subdivision = 0;
    float q[3] = {0, 0, 0};
    float off_cost = -1;
    Morva_SimplexBMA(q, steps, &off_cost, &off);
    EXPECT_EQ(off.luminance_factor, 1.0f);
    EXPECT_EQ(off.subdivision, 1);
    EXPECT_GT(off_cost, 0.3f);

    // A change of 0.3 % lies inside the dead band of 0.005.
    const cv::Mat dim = To8(texture * 1.003);
    Morva_BmaSetup small = Job(ref, dim);
    GetLuminanceFactor(&small);
    EXPECT_EQ(small.luminance_factor, 1.0f);
}

TEST(BlockMatching, MaskOverAnOccluderRestoresTheMatch) {
    // The left half of the block is covered in the target by an unrelated
    // texture moving the other way.
    const cv::Mat texture = Texture(5);
    const cv::Mat ref = To8(texture);
    cv::Mat target = To8(Warp(texture, 1.0, 0, 0, 2.0, 1.0));
    const cv::Mat other = To8(Warp(Texture(6), 1.0, 0, 0, -5.0, 4.0));
    const cv::Rect occluder(70, 50, 32, 60);
    other(occluder).copyTo(target(occluder));
    const float steps[3] = {2, 2, 2};

    // The luminance estimate ignores the mask and would see the occluder.
    Morva_BmaSetup bare = Job(ref, target);
    bare.subdivision = 0;
    float p[3] = {0, 0, 0};
    float bare_cost = -1;
    Morva_SimplexBMA(p, steps, &bare_cost, &bare);

    // Mask the block pixels whose match lands on the occluder.
    std::vector<uint8_t> mask(40 * 40, 0);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            mask[y * 40 + x] = occluder.contains(cv::Point(80 + x + 2, 60 + y + 1)) ? 1 : 0;
    Morva_BmaSetup masked = Job(ref, target);
    masked.subdivision = 0;
    masked.mask = mask.data();
    float q[3] = {0, 0, 0};
    float masked_cost = -1;
    Morva_SimplexBMA(q, steps, &masked_cost, &masked);
    EXPECT_NEAR(q[0], 2.0, 0.1);
    EXPECT_NEAR(q[1], 1.0, 0.1);
    EXPECT_LT(masked_cost, 0.02f);
    // Unmasked, the occluder pulls the match away and leaves a clear residue.
    EXPECT_GT(bare_cost, 0.03f);
    EXPECT_GT(bare_cost, 5 * masked_cost);
    EXPECT_LT(std::hypot(q[0] - 2.0f, q[1] - 1.0f), std::hypot(p[0] - 2.0f, p[1] - 1.0f));

    // Every byte masked: no sample, 200 divided by the normaliser.
    std::vector<uint8_t> all(40 * 40, 1);
    masked.mask = all.data();
    const float trial[3] = {0.5f, 0.5f, 0.0f};
    EXPECT_FLOAT_EQ(SimplexBMAFunc(trial, &masked), 200.0f / masked.normaliser);
    EXPECT_FLOAT_EQ(SimplexBMAFuncLight(trial, &masked), 200.0f);
}

TEST(BlockMatching, EstimateWindowOfASubdividedBlock) {
    // 20 x 10 block at (100, 50), subdivision 2: columns 105..115, rows 52..57.
    cv::Mat ref(kH, kW, CV_8U);
    cv::RNG rng(9);
    rng.fill(ref, cv::RNG::UNIFORM, 100, 111);
    Morva_BmaSetup job = Job(ref, ref);
    job.block = {100, 50, 119, 59};
    job.left = 100;
    job.top = 50;
    job.right = 119;
    job.bottom = 59;
    GetLuminanceFactor(&job);
    double sum = 0;
    for (int y = 52; y <= 57; ++y)
        for (int x = 105; x <= 115; ++x) sum += ref.at<uint8_t>(y, x);
    EXPECT_FLOAT_EQ(job.normaliser, static_cast<float>(sum / (11 * 6)));
    EXPECT_EQ(job.luminance_factor, 1.0f);
}

TEST(BlockMatching, PriorShiftBeyondTheImageLeavesTheEstimateAlone) {
    // Shifted by the prior, the window would start left of the target; the
    // estimate is skipped instead of reading outside the image.
    const cv::Mat ref = To8(Texture(7));
    for (float prior : {250.0f, -250.0f, 1e9f}) {
        SCOPED_TRACE(prior);
        Morva_BmaSetup job = Job(ref, ref);
        job.block = {150, 60, 189, 99};
        job.left = 150;
        job.right = 189;
        job.prior_x = prior;
        job.prior_y = -prior;
        job.normaliser = 42.0f;
        job.luminance_factor = 7.0f;
        GetLuminanceFactor(&job);
        EXPECT_EQ(job.luminance_factor, 1.0f);
        EXPECT_EQ(job.normaliser, 42.0f);
        float p[3] = {0, 0, 0};
        const float steps[3] = {2, 2, 2};
        float cost = -1;
        EXPECT_GE(Morva_SimplexBMA(p, steps, &cost, &job), 0);
        EXPECT_FLOAT_EQ(cost, 200.0f / 42.0f);
    }
}

TEST(BlockMatching, BlackWindowNeverDividesByZero) {
    // A black reference gives no estimate; the caller's normaliser 0 stays,
    // and the full cost is then the plain mean.
    const cv::Mat black(kH, kW, CV_8U, cv::Scalar(0));
    const cv::Mat target = To8(Texture(8));
    Morva_BmaSetup job = Job(black, target);
    float p[3] = {0, 0, 0};
    const float steps[3] = {2, 2, 2};
    float cost = -1;
    Morva_SimplexBMA(p, steps, &cost, &job);
    EXPECT_EQ(job.normaliser, 0.0f);
    EXPECT_TRUE(std::isfinite(cost));
    EXPECT_FLOAT_EQ(cost, SimplexBMAFuncLight(p, &job));
}

TEST(BlockMatching, PositionsJustAboveTheImageAreLeftOut) {
    // A one-row block on row 0 moved up by half a pixel samples row -0.5,
    // which lies outside: no sample, cost 200.
    const cv::Mat ref = To8(Texture(10));
    Morva_BmaSetup job = Job(ref, ref);
    job.block = {10, 0, 30, 0};
    job.left = 10;
    job.top = 0;
    job.right = 30;
    job.bottom = 0;
    const float up[3] = {0.0f, -0.5f, 0.0f};
    EXPECT_EQ(SimplexBMAFuncLight(up, &job), 200.0f);
    const float left_edge[3] = {-10.5f, 0.0f, 0.0f};
    job.block = {10, 5, 10, 5};
    job.left = job.right = 10;
    job.top = job.bottom = 5;
    EXPECT_EQ(SimplexBMAFuncLight(left_edge, &job), 200.0f);
    const float nan_trial[3] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f};
    EXPECT_EQ(SimplexBMAFuncLight(nan_trial, &job), 200.0f);
}

TEST(BlockMatching, RefusedJobsWriteNothing) {
    const cv::Mat ref = To8(Texture(11));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        void (*spoil)(Morva_BmaSetup&);
    };
    const Case cases[] = {
        {"block right of the image", [](Morva_BmaSetup& j) { j.block.x1 = kW; }},
        {"block upside down", [](Morva_BmaSetup& j) { j.block.y0 = j.block.y1 + 1; }},
        {"negative origin", [](Morva_BmaSetup& j) { j.block.x0 = -1; }},
        {"step 0", [](Morva_BmaSetup& j) { j.step = 0; }},
        {"no target", [](Morva_BmaSetup& j) { j.target = nullptr; }},
        {"no reference", [](Morva_BmaSetup& j) { j.reference = nullptr; }},
        {"zero width", [](Morva_BmaSetup& j) { j.width = 0; }},
        {"NaN prior",
         [](Morva_BmaSetup& j) { j.prior_x = std::numeric_limits<float>::quiet_NaN(); }},
        {"empty rectangle", [](Morva_BmaSetup& j) { j.right = j.left - 1; }},
        {"negative subdivision", [](Morva_BmaSetup& j) { j.subdivision = -1; }},
    };
    const float steps[3] = {2, 2, 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Morva_BmaSetup job = Job(ref, ref);
        job.normaliser = 5.0f;
        job.luminance_factor = 3.0f;
        c.spoil(job);
        const Morva_BmaSetup before = job;
        float p[3] = {1, 2, 3};
        float cost = -1;
        EXPECT_EQ(Morva_SimplexBMA(p, steps, &cost, &job), MORVA_INVALID_ARGUMENT);
        EXPECT_EQ(Morva_SimplexBMA_Light(p, steps, 3, &cost, &job), MORVA_INVALID_ARGUMENT);
        GetLuminanceFactor(&job);
        EXPECT_EQ(std::memcmp(&job, &before, sizeof job), 0);
        EXPECT_EQ(p[0], 1);
        EXPECT_EQ(p[2], 3);
        EXPECT_EQ(cost, -1);
    }
    // A bad parameter count is -1; NaN starts and steps are refused.
    Morva_BmaSetup job = Job(ref, ref);
    float p[3] = {1, 2, 3};
    float cost = -1;
    EXPECT_EQ(Morva_SimplexBMA_Light(p, steps, 4, &cost, &job), -1);
    EXPECT_EQ(Morva_SimplexBMA_Light(p, steps, 1, &cost, &job), -1);
    float bad[3] = {nan, 0, 0};
    EXPECT_EQ(Morva_SimplexBMA(bad, steps, &cost, &job), MORVA_INVALID_ARGUMENT);
    const float bad_steps[3] = {1, nan, 1};
    EXPECT_EQ(Morva_SimplexBMA(p, bad_steps, &cost, &job), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_SimplexBMA(p, steps, nullptr, &job), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_SimplexBMA(p, steps, &cost, nullptr), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(cost, -1);
    EXPECT_EQ(p[0], 1);
}
