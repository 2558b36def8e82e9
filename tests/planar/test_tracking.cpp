// Panel identity over rendered sequences through the find-planars entry: a
// moving panel keeps its uid; with its code painted over it is carried
// (tracked flag, pose near the truth) and its lost fiducials are found
// again; two panels with one code keep two uids; no tracking gives new
// uids; a failing step leaves the interaction-area lock free.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "planar/metric_words.h"
#include "planar/records.h"
#include "planar/tracking.h"
#include "toolkit/base/error.h"

#include "planar/panel_scene.h"

using namespace orbel;

TEST(Tracking, BadFrameFailsAndLeavesTheLockFree) {
    DetectionFrame *a = nullptr, *b = nullptr;
    ASSERT_EQ(Brenn_InitDetection(320, 240, nullptr, 0, 0, 1, 0, &a, &b), 0);
    int32_t uid = 1;
    // One field at a time is broken and then put back, so each failing call has a single cause:
    // first the current frame's region count, then the previous frame's panel count.
    a->fid_regions.count = kMaxRegions + 1;  // a corrupted frame
    EXPECT_LT(MatchAndTrackPlanars(a, b, 0, &uid), 0);
    // try_lock succeeds only if the failed call gave the lock back. It is released again at once,
    // or the next call could not take it.
    EXPECT_TRUE(interact_area_mutex.try_lock());
    interact_area_mutex.unlock();
    a->fid_regions.count = 0;
    b->panel_count = -3;
    EXPECT_LT(MatchAndTrackPlanars(a, b, 0, &uid), 0);
    EXPECT_TRUE(interact_area_mutex.try_lock());
    interact_area_mutex.unlock();
    b->panel_count = 0;
    EXPECT_EQ(MatchAndTrackPlanars(a, b, 0, nullptr), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Brenn_CloseDetection(), 0);
}

#if ORBEL_HAVE_PANELRENDER

namespace {
namespace ps = panel_scene;
namespace pr = orbel::panelrender;

pr::PanelSpec Spec(std::vector<uint8_t> code) {
    pr::PanelSpec s;
    s.code = std::move(code);
    // The shift binds tighter than the or, so the layout word is 0x2000 | 0x60 | 3 = 0x2063.
    s.layout = pr::StandardLayout(0x2000 | 3 << 5 | 3);
    return s;
}

// Frame i of a panel sliding right, turning and coming closer.
pr::Pose Moving(int i, double x0 = -150) {
    // At frame 10 with the default start, the panel is at x = -50, y = -10, z = 490, with pitch
    // 20, yaw 0 and roll 20. The steps are small, so each frame's pose is close to the one before.
    return pr::LookAtPose({0, -20}, {x0 + 10.0 * i, 10 - 2.0 * i, 520 - 3.0 * i}, 15 + 0.5 * i,
                          -10 + i, 2.0 * i);
}

}  // namespace

TEST(Tracking, MovingPanelKeepsItsUid) {
    ps::Library lib;
    ASSERT_TRUE(lib.ok);
    const pr::PanelSpec spec = Spec({2, 0x31, 0x41});
    int32_t uid = 0;
    for (int i = 0; i < 30; ++i) {
        cv::Mat image;
        std::vector<pr::PanelTruth> truth;
        ASSERT_EQ(pr::RenderScene(ps::Options(100 + i), {{spec, Moving(i), {}}}, &image, &truth), 0);
        int32_t rc = 0;
        const DetectionFrame* f = lib.Detect(image, 0, &rc);
        ASSERT_GE(rc, 0);
        // The panel is looked up by its true place and not by its uid, which keeps the identity
        // check below independent of the tracker's own answer.
        const PlanarRecord* p = ps::PanelAt(f, truth[0]);
        ASSERT_NE(p, nullptr) << "frame " << i;
        if (i == 0) uid = p->uid;
        EXPECT_EQ(p->uid, uid) << "frame " << i;
        EXPECT_NE(uid, 0);
        // A second record would mean that the panel was both carried over and detected anew.
        EXPECT_EQ(f->panel_count, 1) << "frame " << i;
        // The flag is expected from the third frame on, when two earlier frames exist to
        // extrapolate from.
        if (i > 1) {
            EXPECT_TRUE(p->flags & PLANAR_EXTRAPOLATED) << "frame " << i;
        }
    }
}

TEST(Tracking, CodeOccludedForTenFramesIsCarried) {
    ps::Library lib;
    ASSERT_TRUE(lib.ok);
    const pr::PanelSpec spec = Spec({2, 0x31, 0x41});
    int32_t uid = 0;
    double worst_rel = 0, worst_deg = 0;
    for (int i = 0; i < 20; ++i) {
        // Frames 5 to 14 hide the code. The five visible frames before them establish the panel,
        // and the five after them show that a normal reading takes over again with the same uid.
        const bool hidden = i >= 5 && i < 15;
        cv::Mat image;
        std::vector<pr::PanelTruth> truth;
        ASSERT_EQ(pr::RenderScene(ps::Options(200 + i), {{spec, Moving(i), {}}}, &image, &truth), 0);
        if (hidden) ps::OccludeCode(&image, truth[0]);
        if (i == 5) {
            // The previous frame's panel forgets its outer fiducials: the
            // carried panel must find them again where the header puts them.
            ASSERT_NE(truth[0].header.n, spec.code.size() + 2);
            // This edits the newest frame in place; the next Detect call uses it as the previous
            // one.
            PlanarRecord& prev = lib.newest->panels[0];
            int32_t kept = 0;
            for (int32_t k = 0; k < prev.regions.count; ++k) {
                const Morva_Point3f m = RegionMetric(prev.regions.items[k]);
                // All three fiducials lie on the header line, at y = offset_y. The middle one sits
                // at offset_x and is kept, while the two further than 1 away are dropped.
                const bool outer = std::fabs(m.y - prev.offset_y) < 1e-3f && std::fabs(m.x - prev.offset_x) > 1;
                // Compacts the list in place: kept never runs ahead of k, so no entry is
                // overwritten before it has been read.
                if (!outer) prev.regions.items[kept++] = prev.regions.items[k];
            }
            // Exactly two regions must go, or the check for three fiducials further down would
            // prove nothing. The old count is still needed here, so it is replaced only
            // afterwards.
            ASSERT_EQ(kept, prev.regions.count - 2);
            prev.regions.count = kept;
        }
        int32_t rc = 0;
        const DetectionFrame* f = lib.Detect(image, 0, &rc);
        ASSERT_GE(rc, 0);
        const PlanarRecord* p = ps::PanelAt(f, truth[0]);
        ASSERT_NE(p, nullptr) << "frame " << i;
        if (i == 0) uid = p->uid;
        EXPECT_EQ(p->uid, uid) << "frame " << i;
        EXPECT_EQ(f->panel_count, 1) << "frame " << i;
        // Tested in both directions: the flag must be set while the code is hidden and clear again
        // once it can be read.
        EXPECT_EQ((p->flags & PLANAR_TRACKED) != 0, hidden) << "frame " << i;
        // While the code is painted over, these bytes can only come from the earlier frames.
        EXPECT_EQ(std::memcmp(p->code, spec.code.data(), spec.code.size()), 0);
        double deg = 0, rel = 0;
        ps::PoseError(*p, truth[0], &deg, &rel);
        if (hidden) {
            // The position may be off by 2 % of the distance; the angle is only recorded for the
            // printout and has no limit.
            EXPECT_LT(rel, 0.02) << "frame " << i;
            worst_rel = std::max(worst_rel, rel), worst_deg = std::max(worst_deg, deg);
            // Both outer fiducials are held again.
            int fiducials = 0;
            for (int32_t k = 0; k < p->regions.count; ++k) {
                const Morva_Point3f m = RegionMetric(p->regions.items[k]);
                // Counts the regions on the header line, which must be the middle fiducial and
                // both outer ones.
                fiducials += std::fabs(m.y - p->offset_y) < 1e-3f;
            }
            EXPECT_EQ(fiducials, 3) << "frame " << i;
        }
    }
    std::printf("carried panel: pose within %.3f deg and %.3f %% of the distance\n", worst_deg,
                100 * worst_rel);
}

TEST(Tracking, TwoPanelsWithOneCodeKeepTwoUids) {
    ps::Library lib;
    ASSERT_TRUE(lib.ok);
    // Both panels carry the same code and move in step, 320 apart, so only their positions can
    // tell them apart.
    const pr::PanelSpec spec = Spec({2, 0x55});
    int32_t uid_left = 0, uid_right = 0;
    for (int i = 0; i < 10; ++i) {
        cv::Mat image;
        std::vector<pr::PanelTruth> truth;
        ASSERT_EQ(pr::RenderScene(ps::Options(300 + i),
                                  {{spec, Moving(i, -230), {}}, {spec, Moving(i, 90), {}}}, &image,
                                  &truth),
                  0);
        int32_t rc = 0;
        const DetectionFrame* f = lib.Detect(image, 0, &rc);
        ASSERT_GE(rc, 0);
        const PlanarRecord* l = ps::PanelAt(f, truth[0]);
        const PlanarRecord* r = ps::PanelAt(f, truth[1]);
        ASSERT_TRUE(l && r) << "frame " << i;
        // The first frame fixes which uid belongs to which side; a swap in any later frame then
        // fails both comparisons.
        if (i == 0) uid_left = l->uid, uid_right = r->uid;
        EXPECT_NE(uid_left, uid_right);
        EXPECT_EQ(l->uid, uid_left) << "frame " << i;
        EXPECT_EQ(r->uid, uid_right) << "frame " << i;
    }
}

TEST(Tracking, WithoutTrackingEveryFrameGivesNewUids) {
    ps::Library lib;
    ASSERT_TRUE(lib.ok);
    const pr::PanelSpec spec = Spec({2, 0x31, 0x41});
    int32_t last = 0;
    for (int i = 0; i < 3; ++i) {
        cv::Mat image;
        std::vector<pr::PanelTruth> truth;
        ASSERT_EQ(pr::RenderScene(ps::Options(400 + i), {{spec, Moving(i), {}}}, &image, &truth), 0);
        int32_t rc = 0;
        const DetectionFrame* f = lib.Detect(image, FIND_NO_TRACKING, &rc);
        const PlanarRecord* p = ps::PanelAt(f, truth[0]);
        ASSERT_NE(p, nullptr);
        // Each uid is compared with that of the frame before. As last starts at 0, the first frame
        // also checks that a uid is not 0.
        EXPECT_NE(p->uid, last);
        // Without tracking there is no earlier pose to extend, so the flag must stay clear in
        // every frame.
        EXPECT_FALSE(p->flags & PLANAR_EXTRAPOLATED);
        last = p->uid;
    }
}

#endif
