// Registrations through the exported calls, on an engine started with the
// built-in model table (slots 7, 7/O, 8/P, 8, 10, 11, 12, 12/O, 13, 14, 40,
// 40/O, 21, 41, 41/O, 33 and the classifier-less 35, 37, 38, 39, 44): the
// counter rule, refusals leaving every table as it was, exclusions,
// conditional registrations, swipe and transition entries, and a property
// test of random register/unregister sequences undone.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/driver.h"
#include "engine/orbel.h"
#include "engine/registrations.h"
#include "engine/vob.h"

namespace {

using namespace orbel;

// Gives each test below a running engine and takes it down afterwards. Tests call the exported
// functions and then read the engine's tables directly through vob(), counts() and sum(), or
// compare whole snapshots taken with Tables. Another orbel_init inside a test serves as a reset.
// Tests that keep vob() in a local across such a call rely on the reset keeping the same Vob
// object.
class Registrations : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(orbel_init(), 0); }
    void TearDown() override { orbel_unload(); }
    static Vob* vob() { return global_vob; }
    // The table starts at pose 7, so pose 7 is entry 0 and pose 44 is entry 37; a smaller pose
    // would index in front of the array. The pointer refers to the live counts, so a later
    // registration shows through it.
    static const int32_t* counts(int32_t pose) { return vob()->registrations[pose - 7].counts; }
    // Adds the six orientation counts, for example {3, 0, 0, 3, 0, 0} gives 6. A sum of 0 proves
    // that every count is 0 only because counts never go negative.
    static int sum(int32_t pose) {
        int s = 0;
        for (int k = 0; k < 6; ++k) s += counts(pose)[k];
        return s;
    }
};

// The tables a registration may touch, compared as bytes.
struct Tables {
    // An owned copy, so a snapshot keeps its content while the engine's tables change.
    std::vector<char> bytes;
    // Copies the whole arrays, including entries beyond the current swipe and transition counts.
    // An entry that was released but not wiped therefore shows up as a difference. The sizes come
    // from sizeof, so these members have to be real arrays; with a pointer only its own few bytes
    // would be compared.
    explicit Tables(const Vob* v) {
        auto add = [&](const void* p, size_t n) {
            const char* c = static_cast<const char*>(p);
            bytes.insert(bytes.end(), c, c + n);
        };
        add(v->registrations, sizeof(v->registrations));
        add(v->swipes, sizeof(v->swipes));
        add(&v->swipe_count, sizeof(v->swipe_count));
        add(v->transitions, sizeof(v->transitions));
        add(&v->transition_count, sizeof(v->transition_count));
    }
    bool operator==(const Tables& o) const { return bytes == o.bytes; }
};

// Needs no engine, because the rule works on a plain integer. A change is applied only if the
// result lies in 0..128, otherwise the call returns 1 and leaves the value: 100 + 28 = 128 is
// accepted, 100 + 29 = 129 is refused and stays 100. It is never clamped to the nearest limit.
TEST(RegisterValue, CounterRule) {
    struct Row {
        int32_t start, delta, expect_rc, expect;
    } rows[] = {
        {0, 1, 0, 1},
        {127, 1, 0, 128},
        {128, 1, 1, 128},
        {100, 29, 1, 100},
        {100, 28, 0, 128},
        {5, -5, 0, 0},
        {4, -5, 1, 4},
        {0, -1, 1, 0},
        {77, 0, 0, 0},
        {0, INT32_MAX, 1, 0},
        {128, INT32_MIN, 1, 128},
    };
    for (const Row& r : rows) {
        int32_t c = r.start;
        EXPECT_EQ(UpdateRegisterValue(&c, r.delta), r.expect_rc) << r.start << " " << r.delta;
        EXPECT_EQ(c, r.expect) << r.start << " " << r.delta;
    }
}

// Undoes the fixture's init first, then starts the engine again at the end so that TearDown
// unloads a running engine as it does after the other tests.
TEST_F(Registrations, NoEngineRefusesEverything) {
    orbel_unload();
    EXPECT_EQ(orbel_register(7, ORI_0, 1), 1);
    EXPECT_EQ(orbel_register_cond(33, 8, 0, 0, 1, 1, 1), 1);
    EXPECT_EQ(orbel_register_path(7, ORI_0, 1, 1), 1);
    EXPECT_EQ(orbel_register_transition(7, ORI_0, 8, ORI_0, 1), 1);
    ASSERT_EQ(orbel_init(), 0);
}

// Single calls on an empty engine: result and the counts they leave.
TEST_F(Registrations, PoseRegistrationTable) {
    // expect_counts is ordered upright, upright mirrored, 90, 90 mirrored, 45, 45 mirrored. A
    // refused row gives just {0}, which zero-fills the remaining five, so it also states that
    // nothing was counted.
    struct Row {
        int32_t pose;
        uint32_t orientations;
        int32_t delta;
        int expect_rc;
        int32_t expect_counts[6];
    } rows[] = {
        {7, ORI_0, 1, 0, {1, 0, 0, 0, 0, 0}},
        {7, 0, 1, 0, {1, 0, 0, 0, 0, 0}},  // no orientation means upright
        {7, ORI_0 | ORI_90_MIRRORED, 3, 0, {3, 0, 0, 3, 0, 0}},
        {7, ORI_45, 1, 0, {0, 0, 0, 0, 1, 0}},  // 7 has an oblique model
        {8, ORI_45, 1, 1, {0}},                 // 8 has none
        {11, ORI_45_MIRRORED, 1, 1, {0}},
        {37, ORI_45, 1, 0, {1, 1, 1, 1, 1, 1}},  // the moving object covers all six
        {38, ORI_0, 2, 0, {2, 2, 2, 2, 2, 2}},
        {42, ORI_0, 1, 0, {1, 1, 1, 1, 1, 1}},  // served by the panel slot
        {35, ORI_90, 1, 0, {0, 0, 1, 0, 0, 0}},
        {35, ORI_0, 1, 1, {0}},  // the 3D fingertip is found quarter-turned only
        {33, ORI_0, 1, 1, {0}},  // conditional poses go through orbel_register_cond
        {34, ORI_0, 1, 1, {0}},
        {39, ORI_0, 1, 1, {0}},
        {44, ORI_0, 1, 1, {0}},
        {9, ORI_0, 1, 1, {0}},  // no model
        {45, ORI_0, 1, 1, {0}},
        {6, ORI_0, 1, 1, {0}},
        {7 + 256, ORI_0, 1, 1, {0}},  // the whole value counts, not its low byte
        {7 - 256, ORI_0, 1, 1, {0}},
        {7, ORI_0, 129, 1, {0}},
        {7, ORI_0, -1, 1, {0}},
        {0, 0, 1, 1, {0}},
    };
    for (const Row& r : rows) {
        // Resets the counts between rows; without it the second row for pose 7 would find 2
        // instead of 1.
        ASSERT_EQ(orbel_init(), 0);
        // Picks the entry to inspect, which must lie in the table even for poses that do not. It
        // is the entry a value cut to its low byte would hit: 263 and -249 both give 7, and so
        // does the fallback for 0, 6 and 45.
        const int32_t pose = (r.pose & 0xff) >= 7 && (r.pose & 0xff) <= 44 ? (r.pose & 0xff) : 7;
        EXPECT_EQ(orbel_register(r.pose, r.orientations, r.delta), r.expect_rc) << r.pose;
        for (int k = 0; k < 6; ++k) EXPECT_EQ(counts(pose)[k], r.expect_counts[k]) << r.pose;
        // The expected row covers one pose; this shows that the call did not count on a neighbour,
        // such as 38 when 42 is registered.
        for (int32_t p = 7; p <= 44; ++p) {
            if (p == pose) continue;
            EXPECT_EQ(sum(p), 0) << r.pose << " touched " << p;
        }
    }
}

// Walks one count up to its limit and back down, one unit at a time, and tries one step beyond at
// both ends.
TEST_F(Registrations, CountsStopAt128AndNeverGoBelowZero) {
    for (int i = 0; i < 128; ++i) ASSERT_EQ(orbel_register(11, ORI_0, 1), 0);
    EXPECT_EQ(orbel_register(11, ORI_0, 1), 1);
    EXPECT_EQ(counts(11)[0], 128);
    // A set whose second orientation refuses leaves the first unchanged too.
    EXPECT_EQ(orbel_register(11, ORI_0_MIRRORED | ORI_0, 1), 1);
    // The mirrored count alone could have gone from 0 to 1. The upright count in the same mask
    // stands at 128, so the call is refused as a whole.
    EXPECT_EQ(counts(11)[1], 0);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(orbel_register(11, ORI_0, -1), 0);
    // All 128 units are gone by now, so this release would lead to -1.
    EXPECT_EQ(orbel_register(11, ORI_0, -1), 1);
    EXPECT_EQ(counts(11)[0], 0);
}

TEST_F(Registrations, ExcludedPoses) {
    // Pose 40 excludes 10, 12 and 13 whichever of the two comes first. The last two rows are
    // controls: 40 with 11, and 10 with 12, may be registered together.
    struct Row {
        int32_t first, second;
        int expect;
    } rows[] = {{10, 40, 1}, {12, 40, 1}, {13, 40, 1}, {40, 10, 1},
                {40, 12, 1}, {40, 13, 1}, {40, 11, 0}, {10, 12, 0}};
    for (const Row& r : rows) {
        ASSERT_EQ(orbel_init(), 0);
        ASSERT_EQ(orbel_register(r.first, ORI_0, 1), 0);
        // The second pose asks for another orientation than the first holds, which shows that the
        // exclusion goes by pose and not by orientation.
        EXPECT_EQ(orbel_register(r.second, ORI_0_MIRRORED, 1), r.expect) << r.first << r.second;
        // Releasing is never excluded.
        ASSERT_EQ(orbel_register(r.first, ORI_0, -1), 0);
        // With the first pose released, the second is accepted in every row, so a refusal leaves
        // no lasting block.
        EXPECT_EQ(orbel_register(r.second, ORI_0, 1), 0);
    }
}

TEST_F(Registrations, ClearAllAlsoDropsTheFrameRate) {
    ASSERT_EQ(orbel_register(7, ORI_0, 5), 0);
    ASSERT_EQ(orbel_register(38, ORI_0, 1), 0);
    // Two frames 50000 microseconds apart are the least that gives a frame rate, here 20 per
    // second, so that the clearing below has something to drop.
    EstimateFPS(1000000);
    EstimateFPS(1050000);
    ASSERT_GT(Pellan_GetFPS(), 0);
    // Pose 0 means clear everything only together with a delta of 0; with any other delta tried
    // here it is an invalid pose.
    EXPECT_EQ(orbel_register(0, 0, 1), 1);
    EXPECT_EQ(orbel_register(0, 0, 0), 0);
    for (int32_t p = 7; p <= 44; ++p) EXPECT_EQ(sum(p), 0);
    EXPECT_EQ(Pellan_GetFPS(), 0);
}

TEST_F(Registrations, Conditions) {
    // Comparisons with NaN are false, so a region check written as "refuse if below 0 or above 1"
    // would let it pass. The rows put NaN in each of the four region fields in turn.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The region is x, y, width and height as fractions of the parent's box, and x + width and y +
    // height may reach 1 but not exceed it. Child 33 is counted under a pose that depends on the
    // parent: 33 for a hand pose, 39 for the panel 38, and 44 for no parent. registered is 0
    // exactly in the refused rows.
    struct Row {
        int32_t child, parent;
        float x, y, w, h;
        int expect;
        int32_t registered;  // pose whose counts change, 0 none
    } rows[] = {
        {33, 8, 0.1f, 0.1f, 0.5f, 0.5f, 0, 33},
        {33, 0, 0, 0, 0, 0, 0, 44},               // no parent: the depth fingertip
        {33, 38, 0.2f, 0.3f, 0.6f, 0.7f, 0, 39},  // on a panel
        {34, 38, 0, 0, 1, 1, 1, 0},
        {34, 8, 0, 0, 1, 1, 1, 0},  // no model for 34
        {35, 8, 0, 0, 1, 1, 1, 0},
        {37, 8, 0, 0, 1, 1, 1, 0},
        {11, 8, 0, 0, 1, 1, 1, 0},  // children are 33 and 34 only
        {33, 42, 0, 0, 1, 1, 1, 0},
        {33, 9, 0, 0, 1, 1, 1, 0},  // no slot for the parent
        {33, 45, 0, 0, 1, 1, 1, 0},
        {33, 8, 0.5f, 0, 0.51f, 1, 1, 0},  // x + width 1.01
        {33, 8, 0, 0.5f, 1, 0.51f, 1, 0},
        {33, 8, 0, 0, 0, 1, 1, 0},
        {33, 8, 0, 0, 1, 1.5f, 1, 0},
        {33, 8, -0.1f, 0, 0.5f, 0.5f, 1, 0},
        {33, 8, nan, 0, 0.5f, 0.5f, 1, 0},
        {33, 8, 0, nan, 0.5f, 0.5f, 1, 0},
        {33, 8, 0, 0, nan, 0.5f, 1, 0},
        {33, 8, 0, 0, 0.5f, nan, 1, 0},
        {33, 8, 0, 0, 1, 1, 0, 33},  // the whole box
    };
    for (const Row& r : rows) {
        ASSERT_EQ(orbel_init(), 0);
        // Taken after the reset, so that a refused row can be held against the untouched tables,
        // parent and region included.
        const Tables before(vob());
        EXPECT_EQ(orbel_register_cond(r.child, r.parent, r.x, r.y, r.w, r.h, 1), r.expect)
            << r.child << " " << r.parent << " " << r.x << " " << r.w;
        if (r.registered == 0) {
            EXPECT_TRUE(Tables(vob()) == before) << r.child << " " << r.parent;
            continue;
        }
        // One unit is counted in each of the six orientations, hence 6 for a delta of 1.
        EXPECT_EQ(sum(r.registered), 6);
        const PoseRegistration& reg = vob()->registrations[r.registered - 7];
        // Without a parent there is no box for a region to refer to, so only the parent field is
        // checked.
        if (r.registered == 44) {
            EXPECT_EQ(reg.parent, 0);
            continue;
        }
        EXPECT_EQ(reg.parent, r.parent);
        // Exact float comparison is right here because the region has to be stored as passed,
        // without any arithmetic on it.
        EXPECT_EQ(reg.region[0], r.x);
        EXPECT_EQ(reg.region[1], r.y);
        EXPECT_EQ(reg.region[2], r.w);
        EXPECT_EQ(reg.region[3], r.h);
    }
}

// A child on a hand pose is accepted only while the parent is registered upright. The
// quarter-turned count has to be released and replaced by upright ones before the same call
// succeeds.
TEST_F(Registrations, ChildNeedsAnUprightParent) {
    ASSERT_EQ(orbel_register(8, ORI_90, 1), 0);
    const Tables before(vob());
    EXPECT_EQ(orbel_register_cond(33, 8, 0, 0, 1, 1, 1), 1);
    EXPECT_TRUE(Tables(vob()) == before);
    ASSERT_EQ(orbel_register(8, ORI_90, -1), 0);
    ASSERT_EQ(orbel_register(8, ORI_0 | ORI_0_MIRRORED, 1), 0);
    EXPECT_EQ(orbel_register_cond(33, 8, 0, 0, 1, 1, 1), 0);
    // The query takes a slot index, not a pose, hence the lookup. Only the slot of pose 8 has the
    // child; pose 11 serves as the negative case.
    EXPECT_EQ(ChildDetectorActive(vob(), FindFirstDetectorIndex(vob(), 8, DET_CASCADE)), 1);
    EXPECT_EQ(ChildDetectorActive(vob(), FindFirstDetectorIndex(vob(), 11, DET_CASCADE)), 0);
    // A panel fingertip does not mind the panel's orientations (all six).
    ASSERT_EQ(orbel_register(38, ORI_0, 1), 0);
    // This goes to pose 39, not 33, so it does not compete with the child already registered on
    // pose 8.
    EXPECT_EQ(orbel_register_cond(33, 38, 0, 0, 1, 1, 1), 0);
}

TEST_F(Registrations, Queries) {
    Vob* v = vob();
    EXPECT_EQ(DoesDetectorExist(v, 7), 1);
    EXPECT_EQ(DoesDetectorExist(v, 9), 0);
    EXPECT_EQ(DoesDetectorExist(v, 7 + 256), 0);
    // Poses 42 and 38 share the panel's slot but have separate counts: registering 42 makes 42
    // registered and leaves 38 unregistered.
    EXPECT_EQ(IsDetectorRegistered(v, 42), 0);
    ASSERT_EQ(orbel_register(42, ORI_0, 1), 0);
    EXPECT_EQ(IsDetectorRegistered(v, 42), 1);
    EXPECT_EQ(IsDetectorRegistered(v, 38), 0);
    // The panel counts as a gesture but not as a hand pose, so the two queries differ here. The
    // moving object 37 counts as neither, and pose 14 then turns the hand pose query to 1.
    EXPECT_EQ(AtLeastOneHandPoseDetectorRegistered(v), 0);
    EXPECT_EQ(AtLeastOneValidGestureRegistered(v), 1);
    ASSERT_EQ(orbel_register(42, ORI_0, -1), 0);
    ASSERT_EQ(orbel_register(37, ORI_0, 1), 0);
    EXPECT_EQ(AtLeastOneValidGestureRegistered(v), 0);  // the moving object alone
    EXPECT_EQ(AtLeastOneHandPoseDetectorRegistered(v), 0);
    ASSERT_EQ(orbel_register(14, ORI_0, 1), 0);
    EXPECT_EQ(AtLeastOneHandPoseDetectorRegistered(v), 1);
    // Poses 7, 12, 40 and 41 qualify through their separate oblique slots; the others listed here
    // qualify without one. The next loop holds the poses that have an upright model only.
    for (int32_t p : {33, 37, 38, 39, 42, 7, 12, 40, 41})
        EXPECT_EQ(SpecialObliquePoseExists(v, p), 1);
    for (int32_t p : {8, 10, 11, 13, 14, 21}) EXPECT_EQ(SpecialObliquePoseExists(v, p), 0);
    EXPECT_EQ(SpecialParentDetectorExists(v, FindFirstDetectorIndex(v, 8, DET_CASCADE)), 1);
    EXPECT_EQ(SpecialParentDetectorExists(v, FindFirstDetectorIndex(v, 7, DET_CASCADE)), 0);
}

TEST_F(Registrations, SwipeEntries) {
    Vob* v = vob();
    // None of the refusals up to the first accepted call may leave an entry behind, since the
    // count of 4 further down includes only the four successful registrations.
    EXPECT_EQ(orbel_register_path(7, ORI_0, 0, 1), 1);  // path types 1..3
    EXPECT_EQ(orbel_register_path(7, ORI_0, 4, 1), 1);
    EXPECT_EQ(orbel_register_path(7, 0, 1, 1), 1);  // no orientation
    EXPECT_EQ(orbel_register_path(38, ORI_0, 1, 1), 1);
    EXPECT_EQ(orbel_register_path(37, ORI_0, 1, 1), 1);
    EXPECT_EQ(orbel_register_path(8, ORI_45, 1, 1), 1);
    EXPECT_EQ(orbel_register_path(11, ORI_0, 1, -1), 1);  // nothing to release
    for (int32_t p : {7, 11, 14}) ASSERT_EQ(orbel_register_path(p, ORI_0, 1, 1), 0);
    // The moving object is refused for path type 1 above but accepted for type 2 with all
    // orientations.
    ASSERT_EQ(orbel_register_path(37, ORI_ALL, 2, 1), 0);
    EXPECT_EQ(v->swipe_count, 4);
    // A swipe registration also registers its pose, so the detector runs for it.
    EXPECT_EQ(counts(11)[0], 1);
    // Removing an inner entry moves the last one into its place.
    ASSERT_EQ(orbel_register_path(7, ORI_0, 3, -1), 0);
    ASSERT_EQ(v->swipe_count, 3);
    EXPECT_EQ(v->swipes[0].pose, 37);
    EXPECT_EQ(v->swipes[1].pose, 11);
    EXPECT_EQ(v->swipes[2].pose, 14);
    EXPECT_EQ(v->swipes[3].pose, 0);
    EXPECT_EQ(sum(7), 0);
    // Releasing more than the entry holds is refused and changes nothing,
    // even when the pose itself has enough counts.
    ASSERT_EQ(orbel_register(11, ORI_0, 2), 0);
    const Tables before(v);
    // The pose has 1 + 2 = 3 counts, enough to give back 2, but the swipe entry holds only 1.
    // Accepting the call would take counts from the independent registration.
    EXPECT_EQ(orbel_register_path(11, ORI_0, 1, -2), 1);
    EXPECT_TRUE(Tables(v) == before);
    // Clear all swipes.
    v->history.total = 5;
    EXPECT_EQ(orbel_register_path(0, 0, 1, 1), 1);
    EXPECT_EQ(orbel_register_path(0, 0, 1, 0), 0);
    EXPECT_EQ(v->swipe_count, 0);
    // Dropping the swipes also empties the history, so movement collected for them cannot complete
    // a swipe registered later.
    EXPECT_EQ(v->history.total, 0u);
}

TEST_F(Registrations, SwipeTableFull) {
    Vob* v = vob();
    // Fills the table directly with poses that no call would register. Pose 7 finds no entry of
    // its own to add to and would need a new one. The snapshot then shows that its pose count has
    // not been raised either.
    for (int i = 0; i < kSwipeRegistrations; ++i) v->swipes[i].pose = 100 + i;
    v->swipe_count = kSwipeRegistrations;
    const Tables before(v);
    EXPECT_EQ(orbel_register_path(7, ORI_0, 1, 1), 1);
    EXPECT_TRUE(Tables(v) == before);
}

TEST_F(Registrations, TransitionRegisteredAndReleased) {
    Vob* v = vob();
    // Counts go to both poses, one per orientation in each mask, so pose 7 gets two and pose 11
    // one.
    ASSERT_EQ(orbel_register_transition(7, ORI_0 | ORI_0_MIRRORED, 11, ORI_0, 1), 0);
    ASSERT_EQ(v->transition_count, 1);
    EXPECT_EQ(counts(7)[0], 1);
    EXPECT_EQ(counts(7)[1], 1);
    EXPECT_EQ(counts(11)[0], 1);
    ASSERT_EQ(orbel_register_transition(7, ORI_0 | ORI_0_MIRRORED, 11, ORI_0, -1), 0);
    EXPECT_EQ(v->transition_count, 0);
    for (int32_t p = 7; p <= 44; ++p) EXPECT_EQ(sum(p), 0);

    // Refusals.
    const Tables before(v);
    // These poses are refused on either side of a transition, even with every orientation given.
    for (int32_t p : {35, 37, 38, 39}) {
        EXPECT_EQ(orbel_register_transition(p, ORI_ALL, 11, ORI_0, 1), 1);
        EXPECT_EQ(orbel_register_transition(11, ORI_0, p, ORI_ALL, 1), 1);
    }
    EXPECT_EQ(orbel_register_transition(0, ORI_0, 11, ORI_0, 1), 1);
    EXPECT_EQ(orbel_register_transition(7 + 256, ORI_0, 11, ORI_0, 1), 1);
    EXPECT_EQ(orbel_register_transition(7, 0, 11, ORI_0, 1), 1);
    EXPECT_EQ(orbel_register_transition(7, ORI_0, 11, 0, 1), 1);
    EXPECT_EQ(orbel_register_transition(7, ORI_0, 8, ORI_45, 1), 1);
    // Both poses are valid, but no entry exists that could be released.
    EXPECT_EQ(orbel_register_transition(7, ORI_0, 11, ORI_0, -1), 1);
    // The second pose refusing undoes the first pose's registration.
    ASSERT_EQ(orbel_register(10, ORI_0, 1), 0);
    // Pose 10 excludes pose 40, so the first side of the next call is acceptable and only the
    // second fails. The snapshot includes the count of pose 10, which must survive.
    const Tables with_10(v);
    EXPECT_EQ(orbel_register_transition(7, ORI_0, 40, ORI_0, 1), 1);
    EXPECT_TRUE(Tables(v) == with_10);
    ASSERT_EQ(orbel_register(10, ORI_0, -1), 0);
    EXPECT_TRUE(Tables(v) == before);
}

// A side left without counts gives the other side's pose counts back, one
// unit per unit the entry holds.
TEST_F(Registrations, TransitionBalancing) {
    Vob* v = vob();
    // Leaves 2 upright on pose 7, and 2 upright and 2 mirrored on pose 11; the independent call
    // then raises the upright count of 11 to 3.
    ASSERT_EQ(orbel_register_transition(7, ORI_0, 11, ORI_0 | ORI_0_MIRRORED, 2), 0);
    ASSERT_EQ(orbel_register(11, ORI_0, 1), 0);  // an independent registration
    // Pose 7 drops to 0, and upright on pose 11 goes from 3 to 1. The entry's first side is now
    // empty while its second still holds 2 mirrored units. Those are given back too and the entry
    // disappears.
    ASSERT_EQ(orbel_register_transition(7, ORI_0, 11, ORI_0, -2), 0);
    EXPECT_EQ(v->transition_count, 0);
    EXPECT_EQ(sum(7), 0);
    EXPECT_EQ(counts(11)[0], 1);  // the independent one survives
    EXPECT_EQ(counts(11)[1], 0);
}

TEST_F(Registrations, ClearAllTransitions) {
    Vob* v = vob();
    ASSERT_EQ(orbel_register_transition(7, ORI_0, 11, ORI_0, 1), 0);
    ASSERT_EQ(orbel_register_transition(11, ORI_0, 14, ORI_0, 1), 0);
    v->history.total = 9;
    // All arguments 0 is the clear-all form, with the delta of 0 as for poses and swipes.
    EXPECT_EQ(orbel_register_transition(0, 0, 0, 0, 0), 0);
    EXPECT_EQ(v->transition_count, 0);
    EXPECT_EQ(v->history.total, 0u);
}

// Random successful calls of every kind, each undone in reverse order,
// leave every count at 0 and no swipe or transition entry; refused calls
// along the way change nothing.
TEST_F(Registrations, RandomSequencesUndone) {
    Vob* v = vob();
    const int32_t poses[] = {7, 8, 10, 11, 12, 13, 14, 21, 40, 41, 35, 37, 38, 42};
    const uint32_t oris[] = {ORI_0,  ORI_0_MIRRORED,  ORI_90,         ORI_90_MIRRORED,
                             ORI_45, ORI_45_MIRRORED, ORI_0 | ORI_90, ORI_ALL};
    // Keeps every argument of a call, so that it can be repeated later with the delta negated.
    // Fields a kind does not use are filled but ignored.
    struct Call {
        int kind;
        int32_t a, b;
        uint32_t oa, ob;
        int32_t delta;
    };
    // The delta is passed separately so that one function serves both the call and its undoing.
    // The region and path type are constants, which makes a release name exactly what was
    // registered.
    auto run = [](const Call& c, int32_t delta) {
        switch (c.kind) {
            case 0:
                return orbel_register(c.a, c.oa, delta);
            case 1:
                return orbel_register_cond(33, c.a, 0.1f, 0.2f, 0.5f, 0.4f, delta);
            case 2:
                return orbel_register_path(c.a, c.oa, 1, delta);
            default:
                return orbel_register_transition(c.a, c.oa, c.b, c.ob, delta);
        }
    };
    // The fixed seed gives the same calls in every run, so a failing trial can be reproduced.
    std::mt19937 rng(1234);
    size_t successes = 0, kinds_done[4] = {0, 0, 0, 0};
    for (int trial = 0; trial < 40; ++trial) {
        ASSERT_EQ(orbel_init(), 0);
        std::vector<Call> done;
        for (int step = 0; step < 60; ++step) {
            // Braced initialisers are evaluated from left to right, which keeps the order of the
            // random draws defined. Adding or moving a draw changes all calls after it. The delta
            // is 1, 2 or 3.
            Call c{static_cast<int>(rng() % 4),
                   poses[rng() % (sizeof(poses) / sizeof(poses[0]))],
                   poses[rng() % (sizeof(poses) / sizeof(poses[0]))],
                   oris[rng() % (sizeof(oris) / sizeof(oris[0]))],
                   oris[rng() % (sizeof(oris) / sizeof(oris[0]))],
                   static_cast<int32_t>(1 + rng() % 3)};
            // Only 8 and 38 are used as parents, since many of the listed poses would be refused
            // in this role and conditional calls would rarely succeed.
            if (c.kind == 1) c.a = (rng() % 2) ? 8 : 38;
            const Tables before(v);
            if (run(c, c.delta) == 0) {
                done.push_back(c);
                ++kinds_done[c.kind];
            } else {
                ASSERT_TRUE(Tables(v) == before) << "refused call " << c.kind << " changed tables";
            }
        }
        successes += done.size();
        // Going backwards, each release meets the tables as its own registration left them, so
        // none of them may be refused.
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            ASSERT_EQ(run(*it, -it->delta), 0) << "undo of kind " << it->kind;
        for (int32_t p = 7; p <= 44; ++p)
            ASSERT_EQ(sum(p), 0) << "trial " << trial << " pose " << p;
        EXPECT_EQ(v->swipe_count, 0);
        EXPECT_EQ(v->transition_count, 0);
    }
    // The sequences exercised every kind of call.
    EXPECT_GT(successes, 400u);
    for (size_t k : kinds_done) EXPECT_GT(k, 20u);
}

}  // namespace
