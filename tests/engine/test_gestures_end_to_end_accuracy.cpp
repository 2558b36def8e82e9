// Swipes and transitions end to end through the public interface with the
// built-in models, on rendered sequences of an open hand travelling right
// (a fifth of the frame's width in one second) and of an open hand that
// becomes a V sign halfway: a registered swipe path and a registered
// transition each give exactly one event, and the same frames without
// their registration give none. Skipped while the built-in models are the
// placeholders that reject every window, and in builds without the renderer.
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#ifndef ORBEL_HAVE_HANDRENDER
TEST(GesturesEndToEnd, NeedsTheHandRenderer) {
    GTEST_SKIP() << "built without the hand renderer";
}
#else
#include "cascade/classifier.h"
#include "cascade/model_table.h"
#include "engine/orbel.h"
#include "tools/handrender/sequence.h"

namespace {

using namespace orbel;

constexpr int kFrames = 30;
constexpr uint64_t kFrameUs = 33333;
constexpr int kOpenHand = 7, kVSign = 12;
constexpr uint32_t kUpright = ORI_0 | ORI_0_MIRRORED;

bool PlaceholderModels() {
    std::unique_ptr<CascadeClassifier> c(_walkArr[0]());
    return !c || c->data.stages.size() <= 2;
}

struct Tally {
    int frames_with_hand = 0;
    int swipes[4] = {0, 0, 0, 0};  // by kind
    int transitions = 0;
    std::vector<Event> events;  // swipes and transitions
};

// Runs the engine over the frames from a fresh reset (no history, no
// frame-rate estimate); `registrations` registers what the case needs.
template <class Register>
Tally RunFrames(const std::vector<handrender::SequenceFrame>& frames, Register registrations) {
    Tally tally;
    if (orbel_init() != 0) return tally;
    registrations();
    for (size_t i = 0; i < frames.size(); ++i) {
        const cv::Mat& g = frames[i].grey;
        FrameInput in = {};
        in.timestamp = 1000000 + i * kFrameUs;
        in.width = static_cast<uint16_t>(g.cols);
        in.height = static_cast<uint16_t>(g.rows);
        in.fx = in.fy = 250;
        in.cx = 160, in.cy = 120;
        in.hfov = 2 * std::atan(160.0 / 250), in.vfov = 2 * std::atan(120.0 / 250);
        in.format = ORBEL_FORMAT_GREY;
        in.pixels = g.data;
        EventList list = {};
        if (orbel_detect(&in, &list) > 1) {
            bool hand = false;
            for (uint32_t e = 0; e < list.count; ++e) {
                const Event& ev = list.events[e];
                if (ev.type == EVENT_OBJECT) hand = true;
                if (ev.type == EVENT_SWIPE && ev.swipe_kind >= 1 && ev.swipe_kind <= 3)
                    ++tally.swipes[ev.swipe_kind];
                if (ev.type == EVENT_TRANSITION) ++tally.transitions;
                if (ev.type != EVENT_OBJECT) tally.events.push_back(ev);
            }
            tally.frames_with_hand += hand;
        }
        orbel_free_events(&list);
    }
    return tally;
}

class GesturesEndToEnd : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!PlaceholderModels()) started_ = orbel_init() == 0;
    }
    static void TearDownTestSuite() {
        if (started_) orbel_unload();
        started_ = false;
    }
    void SetUp() override {
        if (PlaceholderModels()) GTEST_SKIP() << "built-in models are placeholders";
        ASSERT_TRUE(started_);
    }
    void TearDown() override { orbel_set_swipe_sensitivity(0.3f, 0.3f); }
    static bool started_;
};
bool GesturesEndToEnd::started_ = false;

TEST_F(GesturesEndToEnd, RegisteredSwipeGivesOneEvent) {
    const auto frames =
        handrender::RenderSequence(std::vector<int>(kFrames, kOpenHand), 1000 + kOpenHand, nullptr);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    const float travel = (frames.back().truth.x + frames.back().truth.width / 2) -
                         (frames.front().truth.x + frames.front().truth.width / 2);
    // The sequence's hand travels about a fifth of the width: swipes of a
    // tenth of it.
    ASSERT_GT(travel, 0.15f * frames[0].grey.cols);
    const auto sensitive = [] { ASSERT_EQ(orbel_set_swipe_sensitivity(0.1f, 0.9f), 0); };

    const Tally registered = RunFrames(frames, [&] {
        sensitive();
        ASSERT_EQ(orbel_register(kOpenHand, kUpright, 1), 0);
        ASSERT_EQ(orbel_register_path(kOpenHand, kUpright, SWIPE_KIND_HORIZONTAL, 1), 0);
    });
    std::printf("swipe: hand in %d of %d frames; swipes h %d v %d d %d\n",
                registered.frames_with_hand, kFrames, registered.swipes[1], registered.swipes[2],
                registered.swipes[3]);
    EXPECT_GE(registered.frames_with_hand, 27);
    EXPECT_EQ(registered.swipes[SWIPE_KIND_HORIZONTAL], 1);
    EXPECT_EQ(registered.swipes[SWIPE_KIND_VERTICAL], 0);
    for (const Event& e : registered.events) {
        if (e.swipe_kind != SWIPE_KIND_HORIZONTAL) continue;
        EXPECT_EQ(e.item.pose, kOpenHand);
        EXPECT_GT(e.dx, 0.1f);  // rightwards
        EXPECT_EQ(e.item.id >> 8, e.from_item.id >> 8);
    }

    const Tally other_pose = RunFrames(frames, [&] {
        sensitive();
        ASSERT_EQ(orbel_register(kOpenHand, kUpright, 1), 0);
        ASSERT_EQ(orbel_register_path(kVSign, kUpright, SWIPE_KIND_HORIZONTAL, 1), 0);
    });
    const Tally unregistered = RunFrames(frames, [&] {
        sensitive();
        ASSERT_EQ(orbel_register(kOpenHand, kUpright, 1), 0);
    });
    for (const Tally* t : {&other_pose, &unregistered}) {
        EXPECT_EQ(t->swipes[1] + t->swipes[2] + t->swipes[3], 0);
        EXPECT_GE(t->frames_with_hand, 27);
    }
}

TEST_F(GesturesEndToEnd, RegisteredTransitionGivesOneEvent) {
    std::vector<int> poses(kFrames / 2, kOpenHand);
    poses.resize(kFrames, kVSign);
    const auto frames = handrender::RenderSequence(poses, 77, nullptr);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));

    const Tally registered = RunFrames(frames, [] {
        ASSERT_EQ(orbel_register_transition(kOpenHand, kUpright, kVSign, kUpright, 1), 0);
    });
    std::printf("transition: hand in %d of %d frames; transitions %d\n",
                registered.frames_with_hand, kFrames, registered.transitions);
    EXPECT_GE(registered.frames_with_hand, 27);
    ASSERT_EQ(registered.transitions, 1);
    for (const Event& e : registered.events) {
        if (e.type != EVENT_TRANSITION) continue;
        EXPECT_EQ(e.from_item.pose, kOpenHand);
        EXPECT_EQ(e.item.pose, kVSign);
        EXPECT_EQ(e.item.id >> 8, e.from_item.id >> 8);  // one track
        EXPECT_GT(e.item.last_seen, 1000000 + (kFrames / 2) * kFrameUs);
    }

    const Tally reversed = RunFrames(frames, [] {
        ASSERT_EQ(orbel_register_transition(kVSign, kUpright, kOpenHand, kUpright, 1), 0);
    });
    const Tally other_orientation = RunFrames(frames, [] {
        ASSERT_EQ(orbel_register(kOpenHand, kUpright, 1), 0);
        ASSERT_EQ(orbel_register(kVSign, kUpright, 1), 0);
        ASSERT_EQ(orbel_register_transition(kOpenHand, ORI_90, kVSign, ORI_90, 1), 0);
    });
    for (const Tally* t : {&reversed, &other_orientation}) {
        EXPECT_EQ(t->transitions, 0);
        EXPECT_GE(t->frames_with_hand, 27);
    }
}

}  // namespace

#endif  // ORBEL_HAVE_HANDRENDER
