// The depth-hand generator: depths along the rays, the valid circle, the
// ground truth of the tips against the rendered pixels, the sequences.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/depthgen/depthgen.h"

using namespace orbel::depthgen;

TEST(DepthGen, DepthsAreDistancesAlongTheRays) {
    Camera cam;
    cam.noise_mm = 0;
    Scene s;
    s.has_hand = false;
    s.wall_z = 400;  // a plane facing the camera
    const Frame f = Render(s, cam, 1);
    for (const cv::Point p : {cv::Point(224, 225), cv::Point(100, 300), cv::Point(300, 100)}) {
        const double dx = (p.x - cam.cx) / cam.fx, dy = (p.y - cam.cy) / cam.fy;
        EXPECT_NEAR(f.depth.at<uint16_t>(p), 400 * std::sqrt(1 + dx * dx + dy * dy), 0.51);
    }
    // Nothing outside the valid circle.
    EXPECT_EQ(f.depth.at<uint16_t>(0, 0), 0);
    EXPECT_EQ(f.depth.at<uint16_t>(225, 224 + 215), 0);
    EXPECT_GT(f.depth.at<uint16_t>(225, 224 + 212), 0);
    // The same seed gives the same noise; another seed another.
    cam.noise_mm = 1;
    const Frame a = Render(s, cam, 5), b = Render(s, cam, 5), c = Render(s, cam, 6);
    EXPECT_EQ(cv::countNonZero(a.depth != b.depth), 0);
    EXPECT_GT(cv::countNonZero(a.depth != c.depth), 1000);
    cv::Mat diff;
    cv::absdiff(a.depth, f.depth, diff);
    EXPECT_NEAR(cv::mean(diff, f.depth > 0)[0], 0.8, 0.25);  // about 1 mm of noise
}

// Each extended tip's pixel is at the end of its finger: rendered there,
// and nothing a few pixels further along the finger.
TEST(DepthGen, TipTruthMatchesTheRenderedFinger) {
    Camera cam;
    for (double depth : {215.0, 300.0, 450.0, 600.0}) {
        for (double roll : {0.0, 30.0, -35.0}) {
            Scene s;
            s.hand.depth = depth;
            s.hand.roll = roll;
            s.hand.extended = {{true, true, true, true, true}};
            const Frame f = Render(s, cam, 2);
            ASSERT_EQ(f.tips.size(), 5u) << depth << " " << roll;
            for (const TipTruth& t : f.tips) {
                const cv::Point2d dir(std::cos(t.angle), std::sin(t.angle));
                const cv::Point inside = t.pixel - dir * 1.5, beyond = t.pixel + dir * 2.5;
                EXPECT_GT(f.depth.at<uint16_t>(inside), 0) << depth << " " << t.finger;
                EXPECT_EQ(f.depth.at<uint16_t>(beyond), 0) << depth << " " << t.finger;
                const double d = f.depth.at<uint16_t>(t.pixel - dir * (8 * cam.fx / depth));
                EXPECT_NEAR(d, t.depth, 12) << depth << " " << t.finger;
                EXPECT_GT(t.length, 40);
                EXPECT_LT(t.length, 100);
            }
        }
    }
}

TEST(DepthGen, Sequences) {
    Camera cam;
    for (const std::string& n : SequenceNames()) {
        const Sequence q = MakeSequence(n, cam);
        ASSERT_FALSE(q.scenes.empty()) << n;
        ASSERT_EQ(q.scenes.size(), q.timestamps.size());
        for (size_t i = 1; i < q.timestamps.size(); ++i)
            EXPECT_NEAR(double(q.timestamps[i] - q.timestamps[i - 1]), 1e6 / 30, 1);
    }
    EXPECT_TRUE(MakeSequence("nothing", cam).scenes.empty());
    // The translation moves 6 px per frame.
    const std::vector<Frame> t = RenderSequence(MakeSequence("translation", cam), cam, 1);
    ASSERT_EQ(t.size(), 30u);
    for (size_t i = 1; i < t.size(); ++i) EXPECT_NEAR(t[i].palm.x - t[i - 1].palm.x, 6, 1e-6);
    // The extension: no tip, then the index finger from frame 10.
    const std::vector<Frame> e = RenderSequence(MakeSequence("extend", cam), cam, 1);
    for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].tips.size(), i >= 10 ? 1u : 0u);
    // The push profile on the tip's distance, the tip's pixel fixed.
    const Sequence c = MakeSequence("click", cam);
    const std::vector<Frame> cf = RenderSequence(c, cam, 1);
    ASSERT_EQ(cf[0].tips.size(), 1u);
    const double z0 = cv::norm(cf[0].tips[0].camera);
    const double profile[] = {0, 10, 25, 40, 40, 25, 10, 0};
    for (int k = 0; k < 8; ++k) {
        const TipTruth& tip = cf[size_t(12 + k)].tips.at(0);
        EXPECT_NEAR(cv::norm(tip.camera), z0 + profile[k], 1e-6);
        EXPECT_NEAR(tip.pixel.x, cf[0].tips[0].pixel.x, 1e-6);
    }
    // The far hand lies beyond 640 mm.
    EXPECT_GT(MakeSequence("far", cam).scenes[0].hand.depth, 640);
}
