// Parents and sub-poses: the child search region (upright and mirrored,
// consistent with the region test of the children), orphans, the best
// sub-pose with the sibling rule, parents kept alive by children, sub-ids
// on pose changes and parent stabilisation.
#include <cstring>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "engine/parent_queries.h"
#include "engine/rect_processor.h"
#include "engine/subposes.h"
#include "test_tracking_fixture.h"

namespace {

using namespace orbel;
using orbel_test::Engine;
using orbel_test::MakeItem;
using orbel_test::Texture;

constexpr uint32_t kChild = ITEM_DETECTED | ITEM_CHILD | ORI_0;

VobItem Parent(uint32_t uid, uint32_t ori = ORI_0) {
    VobItem p = MakeItem(100, 100, 199, 199, 20, 0, 7, ITEM_DETECTED | ori);
    p.uid = uid;
    return p;
}

VobItem Child(float x0, float y0, float x1, float y1, float score, uint32_t parent, uint32_t uid) {
    VobItem c = MakeItem(x0, y0, x1, y1, score, 3, 33, kChild);
    c.parent_uid = parent;
    c.uid = uid;
    return c;
}

TEST(ChildRegion, UprightAndMirroredParents) {
    Engine e(640, 480);
    e.RegisterChild(33, 7, 0.25f, 0, 0.5f, 0.5f);
    int32_t origin[2] = {-1, -1}, size[2] = {-1, -1};
    const VobItem up = Parent(5);
    GetParentRectCoord(e.vob, &up, 3, e.vob->image, origin, size);
    EXPECT_EQ(origin[0], 115);
    EXPECT_EQ(origin[1], 90);
    EXPECT_EQ(size[0], 68);
    EXPECT_EQ(size[1], 68);
    // Mirrored parent: the upright region mirrored about the box's vertical
    // centre line (x0 + x1 + 1 - right edge).
    const VobItem mirrored = Parent(5, ORI_0_MIRRORED);
    int32_t mo[2], ms[2];
    GetParentRectCoord(e.vob, &mirrored, 3, e.vob->image, mo, ms);
    EXPECT_EQ(mo[0], 100 + 199 + 1 - (115 + 68));
    EXPECT_EQ(mo[1], 90);
    EXPECT_EQ(ms[0], 68);
    EXPECT_EQ(ms[1], 68);

    // The region test of the children agrees. With the region (0, 0, 0.4,
    // 0.5) an upright parent's children lie left (x 100 .. 140), a mirrored
    // parent's right (160 .. 200); the search region points the same way.
    Engine g(640, 480);
    g.RegisterChild(33, 7, 0, 0, 0.4f, 0.5f);
    GetParentRectCoord(g.vob, &mirrored, 3, g.vob->image, mo, ms);
    EXPECT_GT(mo[0] + ms[0] / 2, 150);
    GetParentRectCoord(g.vob, &up, 3, g.vob->image, origin, size);
    EXPECT_LT(origin[0] + size[0] / 2, 150);
    EXPECT_EQ(mo[0], 100 + 199 + 1 - (origin[0] + size[0]));
    struct Row {
        uint32_t ori;
        float cx;
        bool kept;
    } rows[] = {{ORI_0, 120, true},          {ORI_0, 180, false},
                {ORI_0_MIRRORED, 180, true}, {ORI_0_MIRRORED, 120, false},
                {ORI_0_MIRRORED, 161, true}, {ORI_0_MIRRORED, 158, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.ori << " " << r.cx);
        Engine f(640, 480);
        f.RegisterChild(33, 7, 0, 0, 0.4f, 0.5f);
        f.Add(Parent(5, r.ori));
        f.Add(Child(r.cx - 10, 110, r.cx + 9, 129, 9, 5, 6));
        ForceSubposeIntoParent(f.vob, &f.vob->current);
        EXPECT_EQ(f.vob->current.count, r.kept ? 2u : 1u);
    }
}

TEST(ChildRegion, ChildOutsideTheParentOrItsRegionIsDropped) {
    struct Row {
        float x0, y0;
        bool kept;
    } rows[] = {
        {140, 110, true},   // centre (150, 120): u 0.5, v 0.2
        {100, 110, false},  // centre (110, 120): in the box, u < 0
        {140, 160, false},  // centre (150, 170): in the box, v > 1
        {200, 110, false},  // centre outside the box
    };
    for (const Row& r : rows) {
        Engine e;
        e.RegisterChild(33, 7, 0.25f, 0, 0.5f, 0.5f);
        e.Add(Parent(5));
        e.Add(Child(r.x0, r.y0, r.x0 + 19, r.y0 + 19, 9, 5, 6));
        e.Add(Child(r.x0, r.y0, r.x0 + 19, r.y0 + 19, 9, 77, 7));  // no such parent: stays here
        ForceSubposeIntoParent(e.vob, &e.vob->current);
        EXPECT_EQ(e.vob->current.count, r.kept ? 3u : 2u) << r.x0 << ", " << r.y0;
    }
}

TEST(KillOrphans, ChildrenNeedAParentInTheList) {
    Engine e;
    e.Add(Parent(5));
    e.Add(Child(120, 110, 139, 129, 9, 5, 6));   // parent present
    e.Add(Child(120, 110, 139, 129, 9, 8, 7));   // parent gone
    e.Add(Child(120, 110, 139, 129, 9, 6, 9));   // "parent" is a child
    e.Add(Child(120, 110, 139, 129, 9, 0, 10));  // no parent at all
    KillOrphans(&e.vob->current);
    ASSERT_EQ(e.vob->current.count, 2u);
    EXPECT_EQ(e.current[1].uid, 6u);
}

TEST(BestSubpose, LowerSiblingNeedsFiveTimesTheScore) {
    struct Row {
        float lower_score;
        uint32_t survivor;
    } rows[] = {{4.9f, 6}, {5.1f, 7}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.lower_score);
        Engine e;
        e.Add(Parent(5));
        e.Add(Child(120, 100, 139, 129, 1, 5, 6));              // upper
        e.Add(Child(120, 130, 139, 159, r.lower_score, 5, 7));  // one own height below
        VobItem other = Parent(50);
        other.box[0] += 300, other.box[2] += 300;
        e.Add(other);
        e.Add(Child(420, 100, 439, 129, 0.5f, 50, 51));  // another parent's only child
        Pellan_BestSubpose(e.vob, &e.vob->current, 0);
        ASSERT_EQ(e.vob->current.count, 4u);
        EXPECT_EQ(e.current[1].uid, r.survivor);
        EXPECT_EQ(e.current[3].uid, 51u);
        if (r.survivor == 7) {
            EXPECT_TRUE(e.current[1].flags & ITEM_BELOW_SIBLING);
            EXPECT_EQ(e.current[1].box[1], 130);  // moved back
            EXPECT_FLOAT_EQ(e.current[1].box_f[1], 130.0f);
        }
    }
}

TEST(ExtendRegions, ChildRestartsItsParentsCoastTime) {
    Engine e;
    VobItem p = Parent(5);
    p.coast_time = 300000;
    e.Add(p);
    VobItem q = Parent(8);
    q.coast_time = 300000;
    e.Add(q);
    e.Add(Child(120, 110, 139, 129, 9, 5, 6));
    ExtendRegionsWithSubposes(&e.vob->current);
    EXPECT_EQ(e.current[0].coast_time, 0u);
    EXPECT_EQ(e.current[1].coast_time, 300000u);
}

// A tracked hand changing pose 7 -> 8 -> 7 through the whole chain.
TEST(SubId, GrowsOnEachPoseChange) {
    Engine e;
    Texture(e.vob->image, 14);
    cvCopy(e.vob->image, e.vob->prev_image);
    next_uid = 1;
    const int32_t poses[] = {7, 7, 8, 8, 7};
    const uint8_t sub_ids[] = {0, 0, 1, 1, 2};
    const int32_t ages[] = {0, 1, 0, 1, 0};
    for (int frame = 0; frame < 5; ++frame) {
        SCOPED_TRACE(frame);
        if (frame) {
            e.NextFrame(1000000 + frame * 33333);
        } else {
            e.vob->current.timestamp = 1000000;
        }
        const int32_t slot = poses[frame] == 7 ? 0 : 1;
        e.Add(MakeItem(100, 60, 179, 149, 12, slot, poses[frame]));
        ASSERT_GE(RectProcessor(e.vob), 0);
        ASSERT_EQ(e.vob->current.count, 1u);
        EXPECT_EQ(e.current[0].uid, 1u);
        EXPECT_EQ(e.current[0].pose, poses[frame]);
        EXPECT_EQ(e.current[0].sub_id, sub_ids[frame]);
        EXPECT_EQ(e.current[0].age, ages[frame]);
    }
}

TEST(StabilizeParents, BlockMatchedBoxReplacesAGoodParent) {
    struct Row {
        const char* name;
        bool same_texture;
        int32_t previous_pose;
        bool replaced;
        int32_t age_after;
    } rows[] = {
        {"good match", true, 7, true, 5},
        {"poor match", false, 7, false, 5},
        {"pose changed", true, 8, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Engine e;
        e.vob->flags |= VOB_FLAG_PARENT_STABILIZATION;
        e.RegisterChild(33, 7, 0.25f, 0, 0.5f, 0.5f);
        Texture(e.vob->prev_image, 16);
        if (r.same_texture) {
            cv::Mat prev = cv::cvarrToMat(e.vob->prev_image), cur = cv::cvarrToMat(e.vob->image);
            const cv::Mat M = (cv::Mat_<double>(2, 3) << 1, 0, 3, 0, 1, 1);
            cv::warpAffine(prev, cur, M, prev.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        } else {
            Texture(e.vob->image, 99);
        }
        VobItem h = MakeItem(100, 60, 179, 149, 20, 0, r.previous_pose);
        h.uid = 5;
        e.AddPrevious(h);
        VobItem q = MakeItem(108, 58, 187, 147, 20, 0, 7);  // a detection a little off
        q.uid = 5, q.age = 5;
        e.Add(q);
        ASSERT_EQ(StabilizeParents(e.vob), 0);
        const VobItem& out = e.current[0];
        if (r.replaced) {
            EXPECT_NEAR(out.box_f[0], 103, 0.5);
            EXPECT_NEAR(out.box_f[1], 61, 0.5);
        } else {
            EXPECT_EQ(out.box[0], 108);
        }
        EXPECT_EQ(out.age, r.age_after);
    }
}

TEST(StabilizeParents, PreviousChildIsLeftOutOfTheMatch) {
    // The hand moved by (3, 1) while the content around and below its child
    // changed (the finger moved): with the previous frame's child of this
    // parent masked out the rest of the hand matches well and the parent
    // takes the matched box; a child of another parent masks nothing, and
    // the changed strip spoils the match.
    for (bool own_child : {true, false}) {
        SCOPED_TRACE(own_child ? "own child" : "another parent's child");
        Engine e;
        e.vob->flags |= VOB_FLAG_PARENT_STABILIZATION;
        e.RegisterChild(33, 7, 0.25f, 0, 0.5f, 0.5f);
        Texture(e.vob->prev_image, 16);
        const cv::Mat prev = cv::cvarrToMat(e.vob->prev_image);
        cv::Mat cur = cv::cvarrToMat(e.vob->image);
        const cv::Mat M = (cv::Mat_<double>(2, 3) << 1, 0, 3, 0, 1, 1);
        cv::warpAffine(prev, cur, M, prev.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        cv::Mat other(cur.size(), CV_8U);
        IplImage other_header = cvIplImage(other);
        Texture(&other_header, 77);
        const cv::Rect strip(113, 61, 31, 90);  // the child's band in the moved box
        other(strip).copyTo(cur(strip));

        VobItem h = MakeItem(100, 60, 179, 149, 20, 0, 7);
        h.uid = 5;
        e.AddPrevious(h);
        e.AddPrevious(Child(120, 60, 139, 79, 10, own_child ? 5 : 9, 6));
        VobItem q = MakeItem(108, 58, 187, 147, 20, 0, 7);  // a detection a little off
        q.uid = 5, q.age = 5;
        e.Add(q);
        ASSERT_EQ(StabilizeParents(e.vob), 0);
        const VobItem& out = e.current[0];
        if (own_child) {
            EXPECT_NEAR(out.box_f[0], 103, 0.5);
            EXPECT_NEAR(out.box_f[1], 61, 0.5);
        } else {
            EXPECT_EQ(out.box[0], 108);
            EXPECT_EQ(out.box[1], 58);
        }
    }
}

TEST(SubposePresent, NeedsARegisteredChildSlot) {
    Engine e;
    EXPECT_EQ(SubposePresent(e.vob), 0);
    e.vob->registrations[33 - 7].parent = 7;  // no count yet
    EXPECT_EQ(SubposePresent(e.vob), 0);
    e.RegisterChild(33, 7, 0.25f, 0, 0.5f, 0.5f);
    EXPECT_EQ(SubposePresent(e.vob), 1);
    e.vob->slots[3].pose = 34;  // no slot holds the child pose
    EXPECT_EQ(SubposePresent(e.vob), 0);
}

}  // namespace
