// Transition detection on scripted tracks: one event when a held pose gives
// way to another, at high and low frame rates; the registrations and their
// orientations; what does not vote or end a transition; copies without a
// single orientation; the window lengths.
#include <cmath>
#include <vector>

#include "engine/transitions.h"
#include "test_gesture_fixture.h"

namespace {

using namespace orbel;
using namespace gesture_test;

struct Script {
    float fps;
    float a_seconds, b_seconds;  // pose A held, then pose B
    uint32_t a_ori = ORI_0, b_ori = ORI_0;
};

struct Result {
    std::vector<int> per_frame;  // transition events per frame
    std::vector<uint64_t> times;
    std::vector<Event> events;
    uint64_t last_a_time = 0;
};

// One hand (uid 7) showing pose A, then pose B, in one place; extra items
// of the frame come from `extra` (time, frame index).
Result RunScript(Context& c, const Script& s, std::vector<VobItem> (*extra)(int frame) = nullptr) {
    Result r;
    const double period = 1e6 / s.fps;
    const int na = static_cast<int>(std::lround(s.a_seconds * s.fps));
    const int nb = static_cast<int>(std::lround(s.b_seconds * s.fps));
    for (int f = 0; f < na + nb; ++f) {
        const uint64_t t = 1000000 + static_cast<uint64_t>(std::llround(f * period));
        const bool a = f < na;
        std::vector<VobItem> items = {
            a ? Square(kPoseA, kSlotA, 160, 120, 60, ITEM_DETECTED | s.a_ori)
              : Square(kPoseB, kSlotB, 160, 120, 60, ITEM_DETECTED | s.b_ori)};
        if (extra)
            for (const VobItem& e : extra(f)) items.push_back(e);
        if (a) r.last_a_time = t;
        const auto events = c.Frame(t, items, TransitionDetect);
        r.per_frame.push_back(Count(events, EVENT_TRANSITION));
        r.times.push_back(t);
        for (const Event& e : events) r.events.push_back(e);
    }
    return r;
}

int Sum(const std::vector<int>& v) {
    int n = 0;
    for (int x : v) n += x;
    return n;
}

TEST(Transitions, OneEventWhenAHeldPoseGivesWay) {
    struct Row {
        const char* name;
        Script script;
    } rows[] = {
        {"30 fps: A, then B for 0.2 s", {30, 1.5f, 0.2f}},
        {"30 fps: A, then B for 1 s", {30, 1.5f, 1.0f}},
        {"15 fps", {15, 1.5f, 1.0f}},
        {"5 fps", {5, 2.0f, 1.0f}},
        {"4 fps", {4, 2.0f, 1.0f}},
        {"2 fps", {2, 3.0f, 2.0f}},
        {"1 fps", {1, 4.0f, 3.0f}},
        {"0.5 fps", {0.5f, 8.0f, 6.0f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Context c;
        c.AddTransition(kPoseA, ORI_0, kPoseB, ORI_0);
        const Result r = RunScript(c, row.script);
        ASSERT_EQ(Sum(r.per_frame), 1);
        ASSERT_EQ(r.events.size(), 1u);
        const Event& e = r.events[0];
        EXPECT_EQ(e.type, EVENT_TRANSITION);
        EXPECT_EQ(e.item.pose, kPoseB);
        EXPECT_EQ(e.from_item.pose, kPoseA);
        EXPECT_EQ(e.item.id, 7 * 256);
        EXPECT_EQ(e.from_item.id, 7 * 256);
        EXPECT_EQ(e.item.orientation_bits, ORI_0);
        EXPECT_EQ(e.from_item.orientation_bits, ORI_0);
        // The item is the current B item; the older one an A copy, the
        // last matched going back in time, inside the old window.
        size_t at = 0;
        while (r.per_frame[at] == 0) ++at;
        EXPECT_EQ(e.item.last_seen, r.times[at]);
        EXPECT_LE(e.from_item.last_seen, r.last_a_time);
        const TransitionWindows w = TransitionWindowsAt(Pellan_GetFPS());
        EXPECT_LE(static_cast<float>(r.times[at] - e.from_item.last_seen), w.old);
        EXPECT_GT(static_cast<float>(r.times[at] - e.from_item.last_seen), w.middle);
    }
}

TEST(Transitions, OnlyAMatchingRegistration) {
    struct Row {
        const char* name;
        int32_t from, to;
        uint32_t from_ori, to_ori;
        Script script;
        int expected;
    } rows[] = {
        {"A to B", kPoseA, kPoseB, ORI_0, ORI_0, {30, 1.5f, 1}, 1},
        {"B to A only", kPoseB, kPoseA, ORI_0, ORI_0, {30, 1.5f, 1}, 0},
        {"A to C", kPoseA, kPoseC, ORI_0, ORI_0, {30, 1.5f, 1}, 0},
        {"A to B in other orientations", kPoseA, kPoseB, ORI_90, ORI_90, {30, 1.5f, 1}, 0},
        {"from side in another orientation", kPoseA, kPoseB, ORI_90, ORI_0, {30, 1.5f, 1}, 0},
        {"to side in another orientation", kPoseA, kPoseB, ORI_0, ORI_90, {30, 1.5f, 1}, 0},
        {"A mirrored to B",
         kPoseA,
         kPoseB,
         ORI_0_MIRRORED,
         ORI_0,
         {30, 1.5f, 1, ORI_0_MIRRORED, ORI_0},
         1},
        {"A mirrored seen, upright registered",
         kPoseA,
         kPoseB,
         ORI_0,
         ORI_0,
         {30, 1.5f, 1, ORI_0_MIRRORED, ORI_0},
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Context c;
        c.AddTransition(row.from, row.from_ori, row.to, row.to_ori);
        const Result r = RunScript(c, row.script);
        EXPECT_EQ(Sum(r.per_frame), row.expected);
        for (const Event& e : r.events) EXPECT_EQ(e.from_item.orientation_bits, row.script.a_ori);
    }
}

TEST(Transitions, NoEventWhileThePoseIsHeld) {
    Context c;
    c.AddTransition(kPoseA, ORI_0, kPoseB, ORI_0);
    EXPECT_EQ(Sum(RunScript(c, {30, 3, 0}).per_frame), 0);
}

// Moving objects and 3D fingertips in every frame, on top of the hand.
std::vector<VobItem> Distractors(int frame) {
    VobItem motion = Square(37, -1, 160, 120, 60, ITEM_MOTION | ORI_ALL, 0);
    VobItem finger = Square(35, 3, 160, 120, 60, ITEM_FINGER3D | ORI_0, 7);
    finger.depth = 1 + frame * 0.01f;
    return {motion, finger};
}

TEST(Transitions, MovingObjectsAndFingertipsNeitherVoteNorEndIt) {
    for (float fps : {30.0f, 5.0f}) {
        SCOPED_TRACE(fps);
        Context c;
        c.AddTransition(kPoseA, ORI_0, kPoseB, ORI_0);
        const Result r = RunScript(c, {fps, 2, 1}, Distractors);
        EXPECT_EQ(Sum(r.per_frame), 1);
        for (const Event& e : r.events) EXPECT_EQ(e.from_item.pose, kPoseA);
    }
}

TEST(Transitions, OnlyLiveCascadeItemsEndIt) {
    const uint32_t marked = ITEM_DETECTED | ITEM_MARK | ORI_0, not_detected = ORI_0;
    for (uint32_t flags : {marked, not_detected}) {
        SCOPED_TRACE(flags);
        Context c;
        c.AddTransition(kPoseA, ORI_0, kPoseB, ORI_0);
        RunScript(c, {30, 1.5f, 0.3f});  // fires once
        // A further B item that is not a live detection ends nothing, even
        // with the marks of the first event cleared.
        for (uint32_t i = 0; i < c.vob->history.total; ++i) c.vob->history.items[i].inhibit = 0;
        const auto events =
            c.Frame(c.vob->current.timestamp + 33333, {Square(kPoseB, kSlotB, 160, 120, 60, flags)},
                    TransitionDetect);
        EXPECT_EQ(Count(events, EVENT_TRANSITION), 0);
    }
}

TEST(Transitions, CopiesWithoutOneOrientationCastNoVote) {
    // History copies with no orientation bit or with two cannot name an
    // orientation: they vote for nothing (and index nothing out of range).
    for (uint32_t ori : {0u, ORI_0 | ORI_90}) {
        SCOPED_TRACE(ori);
        Context c;
        c.AddTransition(kPoseA, ORI_0 | ORI_90, kPoseB, ORI_0);
        uint64_t t = 1000000;
        int n = 0;
        for (int f = 0; f < 45; ++f, t += 33333)
            n += Count(c.Frame(t, {Square(kPoseA, kSlotA, 160, 120, 60, ITEM_DETECTED | ori)},
                               TransitionDetect),
                       EVENT_TRANSITION);
        for (int f = 0; f < 30; ++f, t += 33333)
            n += Count(c.Frame(t, {Square(kPoseB, kSlotB, 160, 120, 60)}, TransitionDetect),
                       EVENT_TRANSITION);
        EXPECT_EQ(n, 0);
    }
}

TEST(Transitions, TimingFactorAndWindows) {
    struct Row {
        float fps, factor;
    } rows[] = {{30, 1},      {5.01f, 1}, {5, 0.4999f}, {2.5f, 0.9996f},
                {1, 2.4975f}, {0.5f, 3},  {0, 3}};
    for (const Row& r : rows) {
        EXPECT_NEAR(TimingFactorAt(r.fps), r.factor, 1e-4) << r.fps;
        const TransitionWindows w = TransitionWindowsAt(r.fps);
        // Each window holds at least one frame more than the one before.
        if (r.fps > 0) {
            const float period = 1e6f / r.fps;
            EXPECT_GE(w.recent, period) << r.fps;
            EXPECT_GE(w.old - w.middle, period) << r.fps;
        }
        EXPECT_GE(w.middle, w.recent);
    }
    // Above 5.5 frames per second they are the plain windows.
    for (float fps : {6.0f, 15.0f, 30.0f, 60.0f}) {
        const TransitionWindows w = TransitionWindowsAt(fps);
        EXPECT_FLOAT_EQ(w.recent, 200000) << fps;
        EXPECT_FLOAT_EQ(w.middle, 400000) << fps;
        EXPECT_FLOAT_EQ(w.old, 900000) << fps;
    }
    // At 1 frame per second the scaled windows are 2.5 times as long.
    EXPECT_NEAR(TransitionWindowsAt(1).old, 900000 * 2.5 / 1.001, 5);
}

TEST(Transitions, FindCandidate) {
    Context c;
    c.AddTransition(kPoseA, ORI_0, kPoseC, ORI_90);
    c.AddTransition(kPoseA, ORI_0 | ORI_45, kPoseB, ORI_0);
    EXPECT_EQ(FindTransCandidate(c.vob, kSlotA, kSlotB, ORI_0, ORI_0), 1);
    EXPECT_EQ(FindTransCandidate(c.vob, kSlotA, kSlotB, ORI_45, ORI_0), 1);
    EXPECT_EQ(FindTransCandidate(c.vob, kSlotA, kSlotC, ORI_0, ORI_90), 0);
    EXPECT_EQ(FindTransCandidate(c.vob, kSlotA, kSlotC, ORI_0, ORI_0), -1);
    EXPECT_EQ(FindTransCandidate(c.vob, kSlotB, kSlotA, ORI_0, ORI_0), -1);
    EXPECT_EQ(FindTransCandidate(c.vob, kSlotA, kSlotB, ORI_0 | ORI_45, ORI_0), -1);
    EXPECT_EQ(FindTransCandidate(c.vob, kSlotA, 75, ORI_0, ORI_0), -1);
    VobItem motion = Square(kPoseB, kSlotB, 0, 0, 10, ITEM_MOTION | ORI_0);
    EXPECT_EQ(CheckTransReg(c.vob, &motion), 0);
    VobItem b = Square(kPoseB, kSlotB, 0, 0, 10, ITEM_DETECTED | ORI_90);
    EXPECT_EQ(CheckTransReg(c.vob, &b), 0);
    b.flags = ITEM_DETECTED | ORI_0;
    EXPECT_EQ(CheckTransReg(c.vob, &b), 1);
}

}  // namespace
