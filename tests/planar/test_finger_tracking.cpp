// Fingertip tracking in panel space: uids over a moving synthetic sequence,
// the pairing rules and the motion filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "planar/finger_checks.h"
#include "planar/finger_tracking.h"
#include "tests/planar/finger_fixtures.h"

namespace orbel {
namespace {

using finger_test::Finger;
using finger_test::Scene;

// The records are cleared byte by byte, so uid, flags and finger_count start at 0. PairingRules
// relies on this: its second record counts as a previous panel without fingertips until the test
// fills it.
std::vector<PlanarRecord> Panels(int n) {
    std::vector<PlanarRecord> p(n);
    for (auto& r : p) std::memset(&r, 0, sizeof(PlanarRecord));
    return p;
}

// The panel samples all sit on the tip itself, so between two such tips the samples move exactly
// as far as the tip does. The camera position is the panel position cut to whole pixels, which is
// where the integer motion comes from.
PanelFinger Tip(float x, float y, float score = 1.0f) {
    PanelFinger f;
    std::memset(&f, 0, sizeof(f));
    f.panel_x = x, f.panel_y = y;
    f.tip_x = int32_t(x), f.tip_y = int32_t(y);
    f.score = score;
    for (auto& s : f.panel_samples) s = {x, y};
    return f;
}

// Three fingers moving over 20 frames, one of them fast: each keeps its uid,
// the panel's uid is every fingertip's parent, and exactly one tip is found
// per finger in every frame.
TEST(FingerTracking, UidsStableOverAMovingSequence) {
    const int W = 320, H = 240;
    int32_t counter = 1;
    std::vector<PlanarRecord> prev = Panels(1);
    std::map<int, int32_t> uid_of;  // finger -> uid
    for (int t = 0; t < 20; ++t) {
        // Over the 19 steps the first finger's x goes from 100 to 128.5 while it turns from -30 to
        // -11 degrees, the second shortens from 140 to 121, and the third, the fast one, moves 57
        // pixels.
        const std::vector<Finger> fingers = {{100.0f + 1.5f * t, -30.0f + t, 14, 110},
                                             {170.0f - 0.5f * t, 0, 18, 140.0f - t},
                                             {200.0f + 3.0f * t, 30, 12, 100}};
        // The scene is built anew in every frame, so its record knows nothing of earlier uids;
        // they can reach this frame only through prev.
        Scene s(finger_test::FingerMask(W, H, fingers));
        // Set before TrackFingers runs, which hands the panel's uid on as parent_uid.
        s.panel[0].uid = 77;
        s.Find();
        const PlanarRecord& cur = s.panel[0];
        ASSERT_EQ(cur.finger_count, 3) << "frame " << t;
        ASSERT_EQ(TrackFingers(&s.panel[0], t == 0 ? nullptr : &prev[0], &counter), 0);
        for (int i = 0; i < cur.finger_count; ++i) {
            const PanelFinger& f = cur.fingers[i];
            // Fingertips are matched to drawn fingers by position, within 2 pixels of the known
            // tip, because the order of the list may differ from the order in which the fingers
            // are drawn.
            int which = -1;
            for (int k = 0; k < 3; ++k) {
                const cv::Point2f tip = finger_test::TipOf(fingers[k], H);
                if (std::hypot(f.tip_xf - tip.x, f.tip_yf - tip.y) <= 2.0f) which = k;
            }
            ASSERT_GE(which, 0) << "frame " << t;
            // Without a previous record no uid is given. Frame 1 then pairs with tips whose uid is
            // still 0, and the test wants new non-zero uids there, not the zeros carried over.
            if (t == 0) {
                EXPECT_EQ(f.uid, 0);
                EXPECT_EQ(f.parent_uid, 0);
                continue;
            }
            EXPECT_EQ(f.parent_uid, 77);
            ASSERT_NE(f.uid, 0);
            if (t == 1) {
                uid_of[which] = f.uid;
            } else {
                EXPECT_EQ(f.uid, uid_of[which]) << "finger " << which << " frame " << t;
            }
        }
        // Copied after tracking, so that the uids and motion just written are what the next frame
        // is paired against.
        prev[0] = cur;
    }
    // Three entries mean that no two tips of frame 1 fell to the same finger. The counter rises
    // from 1 to 4, so no finger lost its uid and drew a second one later.
    EXPECT_EQ(uid_of.size(), 3u);
    EXPECT_EQ(counter, 4) << "three uids in all";
}

TEST(FingerTracking, PairingRules) {
    auto p = Panels(2);
    PlanarRecord &cur = p[0], &prev = p[1];
    cur.uid = 5;
    int32_t counter = 10;
    // No previous record: nothing is assigned.
    cur.finger_count = 2;
    cur.fingers[0] = Tip(10, 10);
    cur.fingers[1] = Tip(50, 10);
    EXPECT_EQ(TrackFingers(&cur, nullptr, &counter), 0);
    EXPECT_EQ(cur.fingers[0].uid, 0);
    EXPECT_EQ(cur.fingers[1].parent_uid, 0);
    // A previous record without fingertips: new uids in list order.
    EXPECT_EQ(TrackFingers(&cur, &prev, &counter), 0);
    EXPECT_EQ(cur.fingers[0].uid, 10);
    EXPECT_EQ(cur.fingers[1].uid, 11);
    EXPECT_EQ(cur.fingers[1].parent_uid, 5);
    // Pairs by predicted position: the previous tip at (45, 12) moving by
    // (-30, 0) is expected near (15, 12), so it pairs with the first.
    prev.finger_count = 2;
    prev.fingers[0] = Tip(45, 12, 3.0f);
    prev.fingers[0].velocity_x = -30;
    prev.fingers[0].uid = 100;
    // This tip is expected at 20 + 30 = 50 and so belongs to the second. By raw position the pairs
    // would be the other way round: 45 lies 5 from 50, and 20 lies 10 from 10.
    prev.fingers[1] = Tip(20, 10, 1.0f);
    prev.fingers[1].velocity_x = 30;
    prev.fingers[1].uid = 200;
    cur.fingers[0] = Tip(10, 10, 2.0f);
    cur.fingers[1] = Tip(50, 10, 2.0f);
    EXPECT_EQ(TrackFingers(&cur, &prev, &counter), 0);
    EXPECT_EQ(cur.fingers[0].uid, 100);
    EXPECT_EQ(cur.fingers[1].uid, 200);
    // The new velocity is measured from the previous position, not from the predicted one: 10 - 45
    // = -35 and 10 - 12 = -2.
    EXPECT_FLOAT_EQ(cur.fingers[0].velocity_x, -35.0f);
    EXPECT_FLOAT_EQ(cur.fingers[0].velocity_y, -2.0f);
    EXPECT_EQ(cur.fingers[0].motion_x, -35);
    EXPECT_FLOAT_EQ(cur.fingers[0].sample_motion[3].x, -35.0f);
    // The score is smoothed over time with weight 0.2 on the new value: 0.4 + 2.4 = 2.8 for the
    // first and 0.4 + 0.8 = 1.2 for the second.
    EXPECT_FLOAT_EQ(cur.fingers[0].score, 0.2f * 2 + 0.8f * 3);
    EXPECT_FLOAT_EQ(cur.fingers[1].score, 0.2f * 2 + 0.8f * 1);
    // Still 12 from the two uids drawn earlier: paired fingertips take over the old uid and draw
    // none.
    EXPECT_EQ(counter, 12);
}

TEST(FingerTracking, AffinityGate) {
    // The affinity is one over the squared distance, capped at 1 (0.5 would otherwise give 4), and
    // drops to 0 from a distance of 120 on.
    const struct {
        float dx, expected;
    } rows[] = {{0.5f, 1.0f},   {2.0f, 0.25f}, {100.0f, 1e-4f}, {119.9f, 1.0f / (119.9f * 119.9f)},
                {120.0f, 0.0f}, {500.0f, 0.0f}};
    for (const auto& r : rows) {
        const PanelFinger p = Tip(10, 10), c = Tip(10 + r.dx, 10);
        EXPECT_NEAR(FingerAffinity(&p, &c), r.expected, 1e-6f * r.expected + 1e-9f) << r.dx;
    }
}

// One previous and one current fingertip beyond the gate: the assignment
// still pairs them (with affinity 0) and the uid carries over.
TEST(FingerTracking, BeyondTheGateSingle) {
    auto p = Panels(2);
    p[1].finger_count = 1;
    p[1].fingers[0] = Tip(0, 0);
    p[1].fingers[0].uid = 42;
    p[0].finger_count = 1;
    p[0].fingers[0] = Tip(300, 0);
    int32_t counter = 1;
    EXPECT_EQ(TrackFingers(&p[0], &p[1], &counter), 0);
    EXPECT_EQ(p[0].fingers[0].uid, 42);
    // The counter stands still, so the uid 42 was inherited and not drawn anew.
    EXPECT_EQ(counter, 1);
}

TEST(FingerTracking, MotionFilterTable) {
    // The pull is -1 up to a motion of 0.1, weakens to -1/11 at 20 and is 0 beyond. For a motion
    // of 5 it is -1 / (1 + 10 * 0.246) = -0.289, so the tip goes back from 100 to about 98.56 and
    // a velocity of 3.56 remains.
    const struct {
        const char* name;
        float motion;  // per sample, panel units
        int32_t pixels;
        uint32_t flags;
        float c;  // expected pull
    } rows[] = {
        {"at rest", 0.05f, 1, 0, -1.0f},
        {"at the rest limit", 0.1f, 1, 0, -1.0f},
        {"slow", 5.0f, 3, 0, -1.0f / (1.0f + 10.0f * (4.9f / 19.9f))},
        {"at 20", 20.0f, 9, 0, -1.0f / 11.0f},
        {"fast", 25.0f, 12, 0, 0.0f},
        {"no pixel motion", 5.0f, 0, 0, 0.0f},
        {"rejected", 5.0f, 3, FINGER_REJECTED, 0.0f},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        PanelFinger f = Tip(100, 50);
        f.motion_x = r.pixels;
        f.flags = r.flags;
        f.velocity_x = r.motion;
        f.velocity_y = 0;
        // Since 0.6 and 0.8 are the sides of a unit vector, a sample moves exactly as far as the
        // tip but in another direction, which lets x and y be checked apart.
        for (auto& s : f.sample_motion) s = {0.6f * r.motion, -0.8f * r.motion};
        FilterFingerMotion(&f, 1);
        // With a pull of -1 the tip returns to where it was before the motion and its velocity
        // becomes 0; with a pull of 0 both stay as they were.
        EXPECT_NEAR(f.panel_x, 100 + r.c * r.motion, 1e-4);
        EXPECT_NEAR(f.velocity_x, r.motion * (1 + r.c), 1e-4);
        EXPECT_NEAR(f.panel_samples[2].x, 100 + r.c * 0.6f * r.motion, 1e-4);
        EXPECT_NEAR(f.panel_samples[2].y, 50 - r.c * 0.8f * r.motion, 1e-4);
        EXPECT_NEAR(f.sample_motion[8].y, -0.8f * r.motion * (1 + r.c), 1e-4);
        // The filter works on panel coordinates only; the camera pixel of the tip is left alone.
        EXPECT_EQ(f.tip_x, 100);
    }
}

}  // namespace
}  // namespace orbel
