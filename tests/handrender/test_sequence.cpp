// Rendered sequences: the truth box lies on the rendered hand in every frame,
// the hand moves right, poses follow the list, and the same seed gives the
// same frames.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/handrender/compose.h"
#include "tools/handrender/sequence.h"

using namespace orbel::handrender;

namespace {

// Grey pixels that the hand changed against the bare background.
cv::Mat HandMask(const cv::Mat& grey, const cv::Mat& background_grey) {
    cv::Mat diff;
    cv::absdiff(grey, background_grey, diff);
    return diff > 12;
}

}  // namespace

TEST(HandSequence, TruthLiesOnTheHandAsItMovesRight) {
    const uint64_t seed = 41;
    std::vector<int> poses(10, 7);
    poses.resize(20, 12);
    const std::vector<SequenceFrame> frames = RenderSequence(poses, seed, nullptr);
    ASSERT_EQ(frames.size(), poses.size());

    // The sequence's background is the first draw of its seed.
    Rng rng(seed);
    const cv::Mat bare =
        EngineGrey(ApplyCamera(Backgrounds::Synthetic(cv::Size(320, 240), rng), CameraEffects{}));
    float last_x = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const SequenceFrame& f = frames[i];
        ASSERT_EQ(f.grey.type(), CV_8UC1);
        ASSERT_EQ(f.grey.size(), cv::Size(320, 240));
        EXPECT_EQ(f.pose, poses[i]);
        const cv::Rect2f& t = f.truth;
        // Sized for the engine's default search (a third of the shorter side).
        if (i == 0) {
            EXPECT_NEAR(t.height, SequenceOptions().box_height * 240, 2);
        }
        EXPECT_GT(t.height, 80);
        EXPECT_LT(t.height, 160);
        EXPECT_GE(t.x, 0);
        EXPECT_LE(t.x + t.width, 320);
        const float cx = t.x + t.width / 2;
        if (i == 0 || f.pose == frames[i - 1].pose) {
            EXPECT_GT(cx, last_x);
        }
        last_x = cx;

        // The box (the pose's window on the hand, which need not hold the
        // whole hand and arm) lies on the hand and is mostly filled by it.
        const cv::Mat mask = HandMask(f.grey, bare);
        const cv::Rect inside = cv::Rect(t) & cv::Rect(0, 0, 320, 240);
        ASSERT_GT(cv::countNonZero(mask), 500);
        EXPECT_GT(cv::countNonZero(mask(inside)), 0.25 * inside.area());
        EXPECT_TRUE(cv::boundingRect(mask).contains(cv::Point(cx, t.y + t.height / 2)));
    }
}

// Every pose's box stays inside the frame in every frame and moves right:
// a hand cut by the frame's edge has a truth box no detector can match.
TEST(HandSequence, BoxesStayInsideTheFrame) {
    for (int pose : {7, 8, 10, 11, 12, 13, 14, 21, 40, 41}) {
        for (uint64_t seed : {1000, 3000}) {
            SCOPED_TRACE(testing::Message() << "pose " << pose << " seed " << seed);
            const std::vector<SequenceFrame> frames =
                RenderSequence(std::vector<int>(5, pose), seed + pose, nullptr);
            ASSERT_EQ(frames.size(), 5u);
            EXPECT_NEAR(frames[0].truth.height, SequenceOptions().box_height * 240, 2);
            for (const SequenceFrame& f : frames) {
                const cv::Rect2f& t = f.truth;
                EXPECT_GT(t.x, 1);
                EXPECT_GT(t.y, 1);
                EXPECT_LT(t.x + t.width, 319);
                EXPECT_LT(t.y + t.height, 239);
            }
            EXPECT_GT(frames.back().truth.x, frames[0].truth.x);
        }
    }
}

TEST(HandSequence, SameSeedSameFramesOtherSeedOtherFrames) {
    const std::vector<int> poses(3, 8);
    const auto a = RenderSequence(poses, 5, nullptr), b = RenderSequence(poses, 5, nullptr),
               c = RenderSequence(poses, 6, nullptr);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(c.size(), 3u);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(cv::norm(a[i].grey, b[i].grey, cv::NORM_INF), 0);
        EXPECT_EQ(a[i].truth, b[i].truth);
        EXPECT_GT(cv::norm(a[i].grey, c[i].grey, cv::NORM_L1), 0);
    }
}

TEST(HandSequence, RefusesWhatItCannotRender) {
    EXPECT_TRUE(RenderSequence({}, 1, nullptr).empty());
    EXPECT_TRUE(RenderSequence({7, 999}, 1, nullptr).empty());  // no such pose
    SequenceOptions tiny;
    tiny.size = cv::Size(8, 8);
    EXPECT_TRUE(RenderSequence({7}, 1, nullptr, tiny).empty());
    SequenceOptions nan_focal;
    nan_focal.focal = std::nanf("");
    EXPECT_TRUE(RenderSequence({7}, 1, nullptr, nan_focal).empty());
    SequenceOptions whole_frame;
    whole_frame.box_height = 1.5f;
    EXPECT_TRUE(RenderSequence({7}, 1, nullptr, whole_frame).empty());
}
