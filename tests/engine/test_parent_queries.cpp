// Parent and child queries of the detection pass: the child search region
// (plain, clipped, mirrored parent), IsParent / IsActiveParent /
// ParentPriority over registrations and previous-frame items, and the
// previous-frame look-ups by pose and orientation.
#include "engine/parent_queries.h"
#include "test_pose_detect_fixture.h"

namespace {

using namespace orbel;
using namespace detect_test;

// The expected numbers fit a margin of a tenth of the box side and sizes cut to multiples of 4.
// For the box 100..199, x is 100 + 25 - 10 = 115 and the width 50 + 20 = 70, cut to 68. Left of
// the origin, x would be -30, so it becomes 0 and 40 of the 70 pixels remain.
TEST(ParentQueries, ChildRegion) {
    Engine e(640, 480);
    ASSERT_NE(e.vob, nullptr);
    const int32_t child = e.slot(33);
    struct Row {
        const char* name;
        int32_t box[4];
        uint32_t o;
        float region[4];
        int32_t expected[4];  // x, y, width, height
    } rows[] = {
        {"fixture", {100, 100, 199, 199}, ORI_0, {0.25f, 0, 0.5f, 0.5f}, {115, 90, 68, 68}},
        {"near the far corner", {580, 420, 639, 479}, ORI_0, {0.25f, 0, 0.5f, 0.5f},
         {589, 414, 40, 40}},
        {"past the far corner", {560, 400, 639, 479}, ORI_0, {0.5f, 0.5f, 1.0f, 1.0f},
         {592, 432, 44, 44}},
        {"left of the origin", {0, 0, 99, 99}, ORI_0, {-0.2f, -0.2f, 0.5f, 0.5f}, {0, 0, 40, 40}},
        // Measured on the mirrored box 390..489: x' = 25 + 390 - 10 = 405,
        // back in the upright frame 640 - 405 - 68.
        {"mirrored parent", {150, 100, 249, 199}, ORI_0_MIRRORED, {0.25f, 0, 0.5f, 0.5f},
         {167, 90, 68, 68}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The region belongs to the registration of the child's pose, so each row overwrites the
        // one before.
        std::memcpy(e.reg(33).region, r.region, sizeof(r.region));
        VobItem parent{};
        std::memcpy(parent.box, r.box, sizeof(r.box));
        parent.flags = ITEM_DETECTED | r.o;
        // The -7 fillers are no possible result, so an output that was never written is noticed.
        int32_t origin[2] = {-7, -7}, size[2] = {-7, -7};
        GetParentRectCoord(e.vob, &parent, child, e.vob->image, origin, size);
        EXPECT_EQ(origin[0], r.expected[0]);
        EXPECT_EQ(origin[1], r.expected[1]);
        EXPECT_EQ(size[0], r.expected[2]);
        EXPECT_EQ(size[1], r.expected[3]);
    }
    // A slot without classifiers leaves the outputs alone.
    VobItem parent{};
    int32_t origin[2] = {-7, -7}, size[2] = {-7, -7};
    GetParentRectCoord(e.vob, &parent, 1, e.vob->image, origin, size);
    EXPECT_EQ(origin[0], -7);
    EXPECT_EQ(size[1], -7);
}

TEST(ParentQueries, ParentsAndPriority) {
    // IsParent depends on the registrations alone, so it stays 1 when no parent was seen. The
    // other two also need a previous item: a tracked one still makes the parent active but gives
    // no priority, and a marked one counts for neither.
    struct Row {
        const char* name;
        int parent_k, child_k;     // orientation index of the counts; -1 none
        uint32_t history_o;        // previous pose-8 item's orientation; 0 none
        uint32_t history_flags;    // extra item flags
        int32_t is_parent0, active0, priority;
    } rows[] = {
        {"parent and child upright, parent seen", 0, 0, ORI_0, 0, 1, 1, 1},
        {"parent not seen", 0, 0, 0, 0, 1, 0, 0},
        {"parent seen mirrored only (priority asks no orientation)", 0, 0, ORI_0_MIRRORED, 0, 1, 0, 1},
        {"parent only tracked", 0, 0, ORI_0, ITEM_TRACKED, 1, 1, 0},
        {"parent item marked", 0, 0, ORI_0, ITEM_MARK, 1, 0, 0},
        {"child in another orientation", 0, 1, ORI_0, 0, 0, 0, 0},
        {"no child registered", 0, -1, ORI_0, 0, 0, 0, 0},
        {"child of an unregistered parent", -1, 0, ORI_0, 0, 0, 0, 0},
    };
    Engine e;
    ASSERT_NE(e.vob, nullptr);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Counts and previous items would otherwise pile up from row to row.
        e.Clear();
        // The index picks the orientation in which the pose is registered; parent and child must
        // share one for the parent to count.
        if (r.parent_k >= 0) e.reg(8).counts[r.parent_k] = 1;
        if (r.child_k >= 0) {
            e.reg(33).counts[r.child_k] = 1;
            e.reg(33).parent = 8;
        }
        if (r.history_o) e.AddHistory(8, r.history_o, 10, 10, 99, 99, r.history_flags);
        const int32_t slot = e.slot(8, DET_PARENT);
        EXPECT_EQ(IsParent(e.vob, slot, 0), r.is_parent0);
        EXPECT_EQ(IsActiveParent(e.vob, slot, 0), r.active0);
        EXPECT_EQ(ParentPriority(e.vob), r.priority);
        // No row gives pose 12 a child, so it is never a parent, whatever pose 8 is.
        EXPECT_EQ(IsParent(e.vob, e.slot(12), 0), 0);
    }
}

TEST(ParentQueries, PreviousItemsByPoseAndOrientation) {
    Engine e;
    ASSERT_NE(e.vob, nullptr);
    // This points at the live list, so items added and the count changed below are seen by later
    // look-ups.
    const VobItemList* h = &e.vob->history;
    int32_t index = -1;
    EXPECT_EQ(FindPoseWithOri(e.vob, h, 10, ORI_ALL), 0);
    EXPECT_EQ(FindBestPoseWithOri(e.vob, h, 10, ORI_ALL, &index), 0u);
    EXPECT_EQ(index, -1);

    // The references are written to after further items were added, so adding must not move
    // earlier ones.
    VobItem& a = e.AddHistory(10, ORI_0, 0, 0, 9, 9);
    VobItem& b = e.AddHistory(10, ORI_90, 0, 0, 9, 9);
    VobItem& c = e.AddHistory(10, ORI_90, 0, 0, 9, 9);
    VobItem& d = e.AddHistory(12, ORI_90, 0, 0, 9, 9);
    // An item's score is the one stored at its best_slot, so that is the entry to set.
    a.scores[a.best_slot] = 0.5f;
    b.scores[b.best_slot] = 2.0f;
    c.scores[c.best_slot] = 2.0f;  // equal: the first one wins
    d.scores[d.best_slot] = 9.0f;  // another pose
    EXPECT_EQ(FindPoseWithOri(e.vob, h, 10, ORI_ALL), 3);
    // The orientation argument is a mask: b and c match through ORI_90, and nothing has ORI_45.
    EXPECT_EQ(FindPoseWithOri(e.vob, h, 10, ORI_90 | ORI_45), 2);
    EXPECT_EQ(FindPoseWithOri(e.vob, h, 10, ORI_0_MIRRORED), 0);
    // b and c tie at 2.0 and the earlier one wins, at index 1. d scores 9.0 but has another pose.
    EXPECT_EQ(FindBestPoseWithOri(e.vob, h, 10, ORI_ALL, &index), b.uid);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(FindBestPoseWithOri(e.vob, h, 10, ORI_0, &index), a.uid);
    EXPECT_EQ(index, 0);
    // Scores of 0 find nothing.
    a.scores[a.best_slot] = 0.0f;
    // The last look-up left 0 here, so the filler is restored to show that a failed search does
    // not write the index.
    index = -1;
    EXPECT_EQ(FindBestPoseWithOri(e.vob, h, 10, ORI_0, &index), 0u);
    EXPECT_EQ(index, -1);
    // Only the first `count` items count.
    e.vob->history.count = 1;
    // Only a is left, and it is counted although its score is 0: this look-up ignores scores,
    // unlike the search for the best item.
    EXPECT_EQ(FindPoseWithOri(e.vob, h, 10, ORI_ALL), 1);
}

}  // namespace
