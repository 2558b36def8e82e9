// Fingertips of generated hands: 0 to 5 extended fingers at 215 to 600 mm
// against the generator's ground truth, and the refused scenes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/tof/tof_fixture.h"
#include "tof/candidates.h"
#include "tof/hand_region.h"

using namespace orbel;
using namespace tof_test;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Extended fingers for a count: the index first, the thumb last.
std::array<bool, 5> Extended(int count) {
    std::array<bool, 5> e{{false, false, false, false, false}};
    const int order[5] = {depthgen::INDEX, depthgen::MIDDLE, depthgen::RING, depthgen::LITTLE,
                          depthgen::THUMB};
    for (int i = 0; i < count; ++i) e[size_t(order[i])] = true;
    return e;
}

struct Match {
    int truths = 0, found = 0, within2 = 0, angle_ok = 0, length_ok = 0, extra = 0;
};

class Fingertips : public Library {
  protected:
    // One frame without tracking; the fingertips against the truth.
    void Score(const depthgen::Frame& f, Match* m, bool verbose) {
        ASSERT_EQ(Run(f, kModeNoTracking), 0);
        std::vector<bool> used(size_t(newest->finger_count), false);
        for (const depthgen::TipTruth& t : f.tips) {
            ++m->truths;
            int best = -1;
            double best_d = 1e9;
            for (int i = 0; i < newest->finger_count; ++i) {
                const TofFinger& g = newest->fingers[i];
                const double d = std::hypot(g.tip_x - t.pixel.x, g.tip_y - t.pixel.y);
                if (!used[size_t(i)] && d < best_d) best_d = d, best = i;
            }
            if (best < 0 || best_d > 6) continue;
            used[size_t(best)] = true;
            const TofFinger& g = newest->fingers[best];
            ++m->found;
            if (best_d <= 2) ++m->within2;
            const double da = std::remainder(g.angle - t.angle, 2 * kPi);
            if (std::fabs(da) <= 10 * kPi / 180) ++m->angle_ok;
            if (std::fabs(g.length - t.length) <= 0.15 * t.length) ++m->length_ok;
            if (verbose)
                std::printf("  finger %d: d %.1f px, angle %+.1f deg, length %.1f vs %.1f\n",
                            t.finger, best_d, da * 180 / kPi, g.length, t.length);
        }
        for (bool u : used) m->extra += !u;
    }
};

}  // namespace

TEST_F(Fingertips, GeneratedHandsTable) {
    std::printf("depth  fingers  truths found within2px angle10 length15 extra\n");
    Match total;
    for (double depth : {215.0, 300.0, 400.0, 500.0, 600.0}) {
        for (int count = 0; count <= 5; ++count) {
            Match m;
            for (uint64_t seed = 1; seed <= 3; ++seed) {
                depthgen::Scene s;
                s.hand.depth = depth;
                s.hand.extended = Extended(count);
                s.hand.roll = (int(seed) - 2) * 10.0;
                // The fingers around the optical axis, so that the tips lie
                // at about the hand's depth.
                s.hand.v = cam.cy + 0.5 * 123 * cam.fy / depth;
                s.hand.arm_tilt = 30;  // the arm within range down to the border
                depthgen::Frame f = Render(s, seed);
                f.timestamp = newest->timestamp + 33333;
                Score(f, &m, getenv("TOF_VERBOSE") != nullptr);
            }
            std::printf("%5.0f  %7d  %6d %5d %9d %7d %8d %5d\n", depth, count, m.truths, m.found,
                        m.within2, m.angle_ok, m.length_ok, m.extra);
            // Every tip up to 400 mm; at 500 mm the thumb may be lost; at
            // 600 mm fingers are 5 pixels wide and some are.
            const int thumbs = count == 5 ? 3 : 0;
            if (depth <= 400)
                EXPECT_EQ(m.found, m.truths) << depth << " " << count;
            else if (depth <= 500)
                EXPECT_GE(m.found, m.truths - thumbs) << depth << " " << count;
            else
                EXPECT_GE(m.found, 0.6 * m.truths) << depth << " " << count;
            EXPECT_EQ(m.within2, m.found) << depth << " " << count;
            EXPECT_EQ(m.angle_ok, m.found) << depth << " " << count;
            EXPECT_GE(m.length_ok, m.found - 2) << depth << " " << count;
            EXPECT_EQ(m.extra, 0) << depth << " " << count;
            total.truths += m.truths, total.found += m.found, total.within2 += m.within2;
            total.angle_ok += m.angle_ok, total.length_ok += m.length_ok, total.extra += m.extra;
        }
    }
    std::printf("total  %d truths, %d found, %d within 2 px, %d angle, %d length, %d extra\n",
                total.truths, total.found, total.within2, total.angle_ok, total.length_ok,
                total.extra);
}

// The refused scenes give no fingertip.
TEST_F(Fingertips, NegativeScenesGiveNoTip) {
    for (const char* name : {"arm_top", "wall", "short", "beside", "far"}) {
        const depthgen::Sequence q = depthgen::MakeSequence(name, cam);
        const std::vector<depthgen::Frame> frames = depthgen::RenderSequence(q, cam, 4);
        for (const depthgen::Frame& f : frames) {
            ASSERT_EQ(Run(f), 0) << name;
            EXPECT_EQ(newest->finger_count, 0) << name;
        }
    }
    // A hand before the wall keeps its four tips.
    depthgen::Scene before_wall = depthgen::MakeSequence("wall", cam).scenes[0];
    before_wall.has_hand = true;
    depthgen::Frame wf = Render(before_wall, 5);
    wf.timestamp = newest->timestamp + 33333;
    ASSERT_EQ(Run(wf), 0);
    EXPECT_EQ(newest->finger_count, 4);
    // The same finger without the rod beside it, and at full length, has its tip.
    for (const char* name : {"beside", "short"}) {
        depthgen::Scene s = depthgen::MakeSequence(name, cam).scenes[0];
        s.objects.clear();
        s.hand.length = depthgen::Hand().length;
        depthgen::Frame f = Render(s, 5);
        f.timestamp = newest->timestamp + 33333;
        ASSERT_EQ(Run(f), 0);
        EXPECT_EQ(newest->finger_count, 1) << name;
    }
}

// A lone fingertip pointing down (between 30 and 150 degrees) is dropped at
// the end of the frame; the candidate stage had it.
TEST_F(Fingertips, LoneDownwardTipIsDropped) {
    for (double roll : {-75.0, -60.0}) {
        depthgen::Scene s;
        s.hand.u = cam.cx + 30;
        s.hand.v = cam.cy;
        s.hand.roll = roll;  // the arm leaves to the right, the thumb points down-left
        s.hand.extended = {{true, false, false, false, false}};
        depthgen::Frame f = Render(s, 6);
        ASSERT_EQ(f.tips.size(), 1u);
        const double deg = f.tips[0].angle * 180 / kPi;
        f.timestamp = newest->timestamp + 33333;
        // The candidate stage alone finds the thumb.
        LoadDepth(f.depth, work);
        HandRegion region;
        ASSERT_EQ(FindHandRegion(work, kMode, &region), 0);
        ASSERT_GE(region.chosen, 0) << roll;
        work->finger_count = 0;
        ASSERT_EQ(FingersFromOutline(tof_state.outline_global, region.outline_count, work,
                                     region.regions[region.chosen].label, region.px_per_mm, kMode),
                  0);
        FreeHandRegion(&region);
        int kept = 0;
        for (int i = 0; i < work->finger_count; ++i)
            kept += !(work->fingers[i].flags & TOF_FINGER_REJECTED);
        EXPECT_EQ(kept, 1) << roll;
        ASSERT_EQ(Run(f), 0);
        EXPECT_EQ(newest->finger_count, (deg > 30 && deg < 150) ? 0 : 1) << roll << " " << deg;
    }
}
