// Swipe detection on scripted tracks: one event per movement, the time
// windows at high and low frame rates, the registrations, the hold time of
// moving objects, depth swipes of 3D fingertips and of pose items by size,
// and the distance fractions.
#include <cmath>
#include <string>
#include <vector>

#include "engine/swipes.h"
#include "test_gesture_fixture.h"

namespace {

using namespace orbel;
using namespace gesture_test;

constexpr int kW = 320, kH = 240;

// Restores the process-wide distances after each test.
class Swipes : public ::testing::Test {
  protected:
    void TearDown() override { ASSERT_EQ(SetSwipeSensitivity(0.3f, 0.3f), 0); }
};

struct Move {
    float fps;
    float seconds;     // duration of the move
    float fraction_x;  // of the width
    float fraction_y;  // of the height
};

// A pose-A track that moves from (60, 120) at constant speed, then holds
// still for two seconds; the swipe events of every frame.
std::vector<std::vector<Event>> RunMove(Context& c, const Move& m, int32_t pose = kPoseA,
                                        uint32_t ori = ORI_0) {
    const double period = 1e6 / m.fps;
    const int moving = static_cast<int>(std::lround(m.seconds * m.fps));
    const int still = static_cast<int>(std::lround(2 * m.fps));
    std::vector<std::vector<Event>> frames;
    for (int f = 0; f <= moving + still; ++f) {
        const float u = static_cast<float>(std::min(f, moving)) / std::max(moving, 1);
        const float cx = 60 + u * m.fraction_x * kW, cy = 120 + u * m.fraction_y * kH;
        const uint64_t t = 1000000 + static_cast<uint64_t>(std::llround(f * period));
        frames.push_back(
            c.Frame(t, {Square(pose, kSlotA, cx, cy, 40, ITEM_DETECTED | ori)}, SwipeDetect));
    }
    return frames;
}

int Total(const std::vector<std::vector<Event>>& frames, int kind) {
    int n = 0;
    for (const auto& f : frames) n += Count(f, EVENT_SWIPE, kind);
    return n;
}

TEST_F(Swipes, OneEventPerMovementWithinTheWindow) {
    struct Row {
        const char* name;
        Move move;
        int horizontal, vertical;
    } rows[] = {
        {"0.31 W in 1 s at 30 fps", {30, 1, 0.31f, 0}, 1, 0},
        {"0.31 W leftwards", {30, 1, -0.31f, 0}, 1, 0},
        {"0.29 W: too short", {30, 1, 0.29f, 0}, 0, 0},
        {"0.31 W in 3 s at 30 fps: only 2 s in view", {30, 3, 0.31f, 0}, 0, 0},
        {"0.31 W in 3 s at 5 fps: the window is 4 s", {5, 3, 0.31f, 0}, 1, 0},
        {"0.31 W in 5 s at 5 fps: beyond 4 s", {5, 5, 0.31f, 0}, 0, 0},
        {"0.31 W in 1 s at 5 fps", {5, 1, 0.31f, 0}, 1, 0},
        {"0.35 H up at 30 fps", {30, 1, 0, -0.35f}, 0, 1},
        {"diagonal: one of each", {30, 1, 0.4f, 0.4f}, 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Context c(kW, kH);
        c.AddSwipe(kPoseA, ORI_0);
        const auto frames = RunMove(c, r.move);
        EXPECT_EQ(Total(frames, SWIPE_KIND_HORIZONTAL), r.horizontal);
        EXPECT_EQ(Total(frames, SWIPE_KIND_VERTICAL), r.vertical);
        EXPECT_EQ(Total(frames, SWIPE_KIND_DEPTH), 0);
        // The frame after a swipe reports none of that kind.
        for (size_t f = 0; f + 1 < frames.size(); ++f)
            if (Count(frames[f], EVENT_SWIPE) > 0) {
                EXPECT_EQ(Count(frames[f + 1], EVENT_SWIPE), 0) << f;
            }
    }
}

TEST_F(Swipes, EventFields) {
    Context c(kW, kH);
    c.AddSwipe(kPoseA, ORI_0);
    const auto frames = RunMove(c, {30, 1, 0.31f, 0});
    const Event* e = nullptr;
    size_t at = 0;
    for (size_t f = 0; f < frames.size() && !e; ++f)
        if (!frames[f].empty()) e = &frames[f][0], at = f;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, EVENT_SWIPE);
    EXPECT_EQ(e->swipe_kind, SWIPE_KIND_HORIZONTAL);
    // The first frame whose move from some copy in view passes 0.3 W: the
    // older item is the newest copy far enough back.
    const float step = 0.31f * kW / 30;
    const float moved = at * step;
    EXPECT_GT(moved, 0.3f * kW);
    EXPECT_GT(e->dx, 0.3f);
    EXPECT_LE(e->dx, moved / kW + 1e-5f);
    EXPECT_NEAR(e->dy, 0, 1e-6);
    EXPECT_NEAR(e->size_ratio, 1, 1e-6);
    EXPECT_EQ(e->item.pose, kPoseA);
    EXPECT_EQ(e->from_item.pose, kPoseA);
    EXPECT_EQ(e->item.id, 7 * 256);
    EXPECT_EQ(e->from_item.id, 7 * 256);
    EXPECT_GT(e->item.last_seen, e->from_item.last_seen);
    EXPECT_NEAR(e->item.x - e->from_item.x, e->dx, 1e-5);
    EXPECT_EQ(e->item.orientation_bits, ORI_0);
}

TEST_F(Swipes, OnlyRegisteredPosesAndOrientations) {
    struct Row {
        const char* name;
        int32_t registered_pose;
        uint32_t registered_ori;
        uint32_t item_ori;
        int expected;
    } rows[] = {
        {"registered", kPoseA, ORI_0, ORI_0, 1},
        {"another pose registered", kPoseB, ORI_0, ORI_0, 0},
        {"another orientation registered", kPoseA, ORI_90, ORI_0, 0},
        {"one of several orientations", kPoseA, ORI_0 | ORI_90, ORI_90, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Context c(kW, kH);
        c.AddSwipe(r.registered_pose, r.registered_ori);
        EXPECT_EQ(Total(RunMove(c, {30, 1, 0.31f, 0}, kPoseA, r.item_ori), 0), r.expected);
    }
}

TEST_F(Swipes, TrackingDecidesWhichCopiesBelongTogether) {
    // Two hands of one pose, far apart and still. At 30 fps with tracking on
    // only the copies of the same track pair up, so nothing moves; at a low
    // rate (or with tracking off) copies of the same pose and orientation
    // pair up whatever their track, so the hands pair across.
    struct Row {
        const char* name;
        float fps;
        bool tracking;
        bool swipes;
    } rows[] = {
        {"30 fps, tracking", 30, true, false},
        {"30 fps, no tracking", 30, false, true},
        {"6.5 fps, tracking", 6.5f, true, false},
        {"5 fps, tracking", 5, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Context c(kW, kH);
        c.AddSwipe(kPoseA, ORI_0);
        if (!r.tracking) c.vob->flags &= ~VOB_FLAG_TRACKING;
        int n = 0;
        for (int f = 0; f < 10; ++f) {
            const uint64_t t = 1000000 + static_cast<uint64_t>(std::llround(f * 1e6 / r.fps));
            n += Count(c.Frame(t,
                               {Square(kPoseA, kSlotA, 50, 120, 40, ITEM_DETECTED | ORI_0, 1),
                                Square(kPoseA, kSlotA, 270, 120, 40, ITEM_DETECTED | ORI_0, 2)},
                               SwipeDetect),
                       EVENT_SWIPE);
        }
        EXPECT_EQ(n > 0, r.swipes) << n;
    }
}

// At exactly 6 frames per second the pair test and the marking follow the
// same rule (tracking), and just below it both follow the item's class.
TEST_F(Swipes, OneFrameRateRuleForPairsAndMarks) {
    for (float fps : {6.0f, 5.99f}) {
        SCOPED_TRACE(fps);
        const bool tracked = fps >= 6.0f;
        Context c(kW, kH);
        c.Frame(1000000,
                {Square(kPoseA, kSlotA, 50, 120, 40, ITEM_DETECTED | ORI_0, 1),
                 Square(kPoseA, kSlotA, 270, 120, 40, ITEM_DETECTED | ORI_0, 2)},
                SwipeDetect);
        c.Frame(1100000, {Square(kPoseA, kSlotA, 50, 120, 40, ITEM_DETECTED | ORI_0, 1)},
                SwipeDetect);
        VobItem* item = &c.vob->current.items[0];
        VobItem* own = &c.vob->history.items[0];    // uid 1
        VobItem* other = &c.vob->history.items[1];  // uid 2, far away
        ASSERT_EQ(other->uid, 2u);
        EXPECT_EQ(HitCondition(c.vob, own, item, 1, SWIPE_KIND_HORIZONTAL, fps), 1);
        EXPECT_EQ(HitCondition(c.vob, other, item, 1, SWIPE_KIND_HORIZONTAL, fps), tracked ? 0 : 1);
        DisableSwipeInRange(c.vob, item, SWIPE_KIND_HORIZONTAL, fps);
        EXPECT_EQ(IsInhibitSet(own, 1, SWIPE_KIND_HORIZONTAL), 1);
        EXPECT_EQ(IsInhibitSet(other, 1, SWIPE_KIND_HORIZONTAL), tracked ? 0 : 1);
    }
}

// Both items of a swipe are marked even where the chain of overlapping
// copies walks away from one of them, so the same pair never fires twice.
TEST_F(Swipes, BothItemsOfASwipeAreMarked) {
    Context c(kW, kH);
    c.Frame(1000000, {Item(kPoseA, kSlotA, 0, 0, 40, 40, ITEM_DETECTED | ORI_0, 4)}, SwipeDetect);
    c.Frame(1033333, {Item(kPoseA, kSlotA, 160, 0, 200, 40, ITEM_DETECTED | ORI_0, 1)},
            SwipeDetect);
    c.Frame(1066666, {Item(kPoseA, kSlotA, 0, 0, 200, 40, ITEM_DETECTED | ORI_0, 1)}, SwipeDetect);
    c.Frame(1099999, {Item(kPoseA, kSlotA, 0, 100, 40, 140, ITEM_DETECTED | ORI_0, 9)},
            SwipeDetect);
    // History, newest first: the wide copy, the narrow right copy, and the
    // small left item 4 that the wide copy covers; the far item 9 is current.
    ASSERT_EQ(c.vob->history.total, 3u);
    VobItem* small = &c.vob->history.items[2];
    ASSERT_EQ(small->uid, 4u);
    DisableSwipeInRange(c.vob, small, SWIPE_KIND_HORIZONTAL, 30);
    EXPECT_EQ(IsInhibitSet(small, 1, SWIPE_KIND_HORIZONTAL), 1);
    EXPECT_EQ(IsInhibitSet(&c.vob->history.items[0], 1, SWIPE_KIND_HORIZONTAL), 1);
    EXPECT_EQ(IsInhibitSet(&c.vob->history.items[1], 1, SWIPE_KIND_HORIZONTAL), 1);
    VobItem* item = &c.vob->current.items[0];
    DisableSwipeInRange(c.vob, item, SWIPE_KIND_VERTICAL, 30);
    EXPECT_EQ(IsInhibitSet(item, 1, SWIPE_KIND_VERTICAL), 1);
}

// Copies that pair with the item itself are marked too, also where the
// track's chain of copies does not reach them (a smaller box of another
// track on the item, below the part the chain follows).
TEST_F(Swipes, CopiesPairingWithTheItemAreMarked) {
    Context c(kW, kH);
    c.Frame(1000000, {Item(kPoseB, kSlotB, 0, 60, 40, 100, ITEM_DETECTED | ORI_0, 3)}, SwipeDetect);
    c.Frame(1033333, {Item(kPoseA, kSlotA, 0, 0, 100, 30, ITEM_DETECTED | ORI_0, 1)}, SwipeDetect);
    c.Frame(1066666, {Item(kPoseA, kSlotA, 0, 0, 100, 100, ITEM_DETECTED | ORI_0, 1)}, SwipeDetect);
    ASSERT_EQ(c.vob->history.total, 2u);
    VobItem* other = &c.vob->history.items[1];
    ASSERT_EQ(other->uid, 3u);
    VobItem* item = &c.vob->current.items[0];
    ASSERT_EQ(HitCondition(c.vob, other, item, 1, SWIPE_KIND_HORIZONTAL, 30), 1);
    DisableSwipeInRange(c.vob, item, SWIPE_KIND_HORIZONTAL, 30);
    EXPECT_EQ(IsInhibitSet(&c.vob->history.items[0], 1, SWIPE_KIND_HORIZONTAL), 1);
    EXPECT_EQ(IsInhibitSet(other, 1, SWIPE_KIND_HORIZONTAL), 1);
    EXPECT_EQ(HitCondition(c.vob, other, item, 1, SWIPE_KIND_HORIZONTAL, 30), 0);
}

// A moving object at (x, y), carrying all six orientations as the detector
// gives them.
VobItem Motion(float x, float y) {
    return Square(37, -1, x, y, 40, ITEM_MOTION | ORI_ALL, 0);
}

TEST_F(Swipes, MovingObjectHoldTime) {
    Context c(kW, kH);
    c.AddSwipe(37, ORI_0);
    uint64_t t = 1000000;
    const uint64_t period = 33333;
    float x = 60, y = 60;
    struct Tally {
        int h = 0, v = 0;
        uint64_t first_h = 0;
    };
    // Moves by (dx, dy) pixels over `frames` frames; the swipes seen.
    const auto move = [&](float dx, float dy, int frames) {
        Tally tally;
        for (int f = 0; f < frames; ++f) {
            x += dx / frames, y += dy / frames;
            t += period;
            const auto events = c.Frame(t, {Motion(x, y)}, SwipeDetect);
            const int h = Count(events, EVENT_SWIPE, SWIPE_KIND_HORIZONTAL);
            if (h && !tally.first_h) tally.first_h = t;
            tally.h += h;
            tally.v += Count(events, EVENT_SWIPE, SWIPE_KIND_VERTICAL);
            EXPECT_EQ(Count(events, EVENT_SWIPE, SWIPE_KIND_DEPTH), 0);
        }
        return tally;
    };
    move(0, 0, 5);
    const Tally right = move(0.4f * kW, 0, 9);  // 0.3 s
    EXPECT_EQ(right.h, 1);
    EXPECT_EQ(right.v, 0);
    ASSERT_NE(right.first_h, 0u);
    EXPECT_EQ(c.vob->swipe_hold_until[1], right.first_h + kMotionSwipeHoldUs);
    EXPECT_EQ(c.vob->swipe_hold_until[0], 0u);

    // Straight back within the hold: no horizontal swipe; a vertical one
    // is not held.
    const Tally back = move(-0.4f * kW, 0.4f * kH, 6);
    EXPECT_EQ(back.h, 0);
    EXPECT_EQ(back.v, 1);

    // Still until every copy in view is newer than the hold, then the same
    // move again: a horizontal swipe.
    move(0, 0, 20);
    EXPECT_EQ(move(0.4f * kW, 0, 9).h, 1);
}

TEST_F(Swipes, MovingObjectWindowDoublesAtLowRates) {
    // 0.4 W in 0.8 s: within 0.5 s (30 fps) only 0.25 W, within 1 s (5 fps)
    // all of it.
    struct Row {
        float fps;
        int expected;
    } rows[] = {{30, 0}, {5, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fps);
        Context c(kW, kH);
        c.AddSwipe(37, ORI_0);
        const int moving = static_cast<int>(std::lround(0.8f * r.fps));
        int n = 0;
        for (int f = 0; f <= moving + 10; ++f) {
            const float u = static_cast<float>(std::min(f, moving)) / moving;
            const uint64_t t = 1000000 + static_cast<uint64_t>(std::llround(f * 1e6 / r.fps));
            n += Count(c.Frame(t, {Motion(40 + u * 0.4f * kW, 120)}, SwipeDetect), EVENT_SWIPE,
                       SWIPE_KIND_HORIZONTAL);
        }
        EXPECT_EQ(n, r.expected);
    }
}

TEST_F(Swipes, MovingObjectsNeedTheirOwnRegistration) {
    Context c(kW, kH);
    c.AddSwipe(kPoseA, ORI_ALL);  // a hand pose, not the moving object
    int n = 0;
    for (int f = 0; f < 20; ++f)
        n += Count(c.Frame(1000000 + f * 33333, {Motion(40 + f * 10.0f, 120)}, SwipeDetect),
                   EVENT_SWIPE);
    EXPECT_EQ(n, 0);
}

TEST_F(Swipes, DepthSwipes) {
    struct Row {
        const char* name;
        bool finger3d;
        float depth_change;  // 3D fingertips
        float size_factor;   // pose items: final side / first side
        int32_t last_slot;   // pose items: best slot of the later copies
        int depth, horizontal;
    } rows[] = {
        {"3D fingertip away by 0.25", true, 0.25f, 1, kSlotA, 1, 0},
        {"3D fingertip towards by 0.25", true, -0.25f, 1, kSlotA, 1, 0},
        {"3D fingertip by 0.15", true, 0.15f, 1, kSlotA, 0, 0},
        {"hand grows 1.5 times", false, 0, 1.5f, kSlotA, 1, 0},
        {"hand shrinks to 0.6", false, 0, 0.6f, kSlotA, 1, 0},
        {"hand grows 1.25 times", false, 0, 1.25f, kSlotA, 0, 0},
        {"hand grows 1.5 times, other slot", false, 0, 1.5f, kSlotC, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Context c(kW, kH);
        const int32_t pose = r.finger3d ? 35 : kPoseA;
        c.AddSwipe(pose, ORI_0);
        int depth = 0, horizontal = 0;
        for (int f = 0; f <= 30; ++f) {
            const float u = std::min(f, 20) / 20.0f;
            // 3D fingertips also travel far sideways: never a horizontal swipe.
            const float cx = r.finger3d ? 60 + u * 0.5f * kW : 160;
            const float side = 60 * (1 + u * (r.size_factor - 1));
            const int32_t slot = f > 10 ? r.last_slot : kSlotA;
            VobItem it = r.finger3d ? Square(35, 3, cx, 120, 20, ITEM_FINGER3D | ORI_0, 0)
                                    : Square(pose, slot, cx, 120, side, ITEM_DETECTED | ORI_0);
            if (r.finger3d) it.depth = 1.0f + u * r.depth_change;
            const auto events = c.Frame(1000000 + f * 33333, {it}, SwipeDetect);
            depth += Count(events, EVENT_SWIPE, SWIPE_KIND_DEPTH);
            horizontal += Count(events, EVENT_SWIPE, SWIPE_KIND_HORIZONTAL);
            for (const Event& e : events)
                if (e.swipe_kind == SWIPE_KIND_DEPTH && !r.finger3d) {
                    EXPECT_EQ(e.size_ratio > 1, r.size_factor > 1) << e.size_ratio;
                }
        }
        EXPECT_EQ(depth, r.depth);
        EXPECT_EQ(horizontal, r.horizontal);
    }
}

TEST_F(Swipes, Sensitivity) {
    struct Row {
        float h, v;
        int result;
    } rows[] = {
        {0.05f, 0.3f, 1026},        {0.3f, 0.95f, 1026}, {NAN, 0.3f, 1026},
        {0.3f, INFINITY, 1026},     {0.9f, 0.1f, 0},     {0.1f, 0.9f, 0},
        {0.1f - 1e-6f, 0.5f, 1026},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(SetSwipeSensitivity(0.3f, 0.4f), 0);
        EXPECT_EQ(SetSwipeSensitivity(r.h, r.v), r.result) << r.h << " " << r.v;
        const float h = r.result ? 0.3f : r.h, v = r.result ? 0.4f : r.v;
        EXPECT_EQ(swipe_distance_h, h);
        EXPECT_EQ(simple_swipe_distance_h, h);
        EXPECT_EQ(swipe_distance_v, v);
        EXPECT_EQ(simple_swipe_distance_v, v);
    }
    // The distance follows: 0.31 W no longer reaches 0.5 W, 0.55 W does.
    ASSERT_EQ(SetSwipeSensitivity(0.5f, 0.5f), 0);
    for (float fraction : {0.31f, 0.55f}) {
        Context c(kW, kH);
        c.AddSwipe(kPoseA, ORI_0);
        EXPECT_EQ(Total(RunMove(c, {30, 1, fraction, 0}), SWIPE_KIND_HORIZONTAL),
                  fraction > 0.5f ? 1 : 0)
            << fraction;
    }
}

TEST_F(Swipes, NoCurrentItemLeavesTheSequenceAlone) {
    Context c(kW, kH);
    c.AddSwipe(kPoseA, ORI_0);
    c.Frame(1000000, {Square(kPoseA, kSlotA, 60, 120, 40)}, SwipeDetect);
    c.Frame(1033333, {}, SwipeDetect);
    CvSeq* seq = nullptr;
    SwipeDetect(c.vob, &c.vob->current, &seq);
    EXPECT_EQ(seq, nullptr);
}

TEST_F(Swipes, WithoutASequenceTheMarksStillHappen) {
    Context c(kW, kH);
    c.AddSwipe(kPoseA, ORI_0);
    uint64_t t = 1000000;
    for (int f = 0; f <= 30; ++f, t += 33333) {
        c.Frame(
            t, {Square(kPoseA, kSlotA, 60 + f * 4.0f, 120, 40)},
            [](Vob* vob, VobItemList* current, CvSeq**) { SwipeDetect(vob, current, nullptr); });
    }
    // The movement was seen and marked, so with a sequence again nothing is
    // reported for it.
    for (int f = 0; f < 5; ++f, t += 33333)
        EXPECT_EQ(
            Count(c.Frame(t, {Square(kPoseA, kSlotA, 180, 120, 40)}, SwipeDetect), EVENT_SWIPE), 0);
    bool marked = false;
    for (uint32_t i = 0; i < c.vob->history.total; ++i)
        marked |= IsInhibitSet(&c.vob->history.items[i], 1, SWIPE_KIND_HORIZONTAL) != 0;
    EXPECT_TRUE(marked);
}

}  // namespace
