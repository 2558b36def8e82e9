// Rectangle post-processing: the weighted intra-pose merge and its order
// rule, same-pose scores, inner boxes, the inter-pose 2x rule, the
// inter-frame reinforcement, cleanup, best in class, the depth cue and the
// whole chain over raw windows of one hand.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "engine/pose_tables.h"
#include "engine/rect_processor.h"
#include "test_tracking_fixture.h"

namespace {

using namespace orbel;
using orbel_test::Engine;
using orbel_test::MakeItem;
using orbel_test::Texture;

TEST(IntraPoseMerge, ScoreWeightedMeanAndThreshold) {
    // Boxes include both end pixels, so 0 to 99 is 100 wide. Starting B at 50 shares 50 of 100
    // columns, at 60 only 40. The threshold is therefore strict: 0.4 itself does not merge.
    struct Row {
        float bx0, bx1;
        uint32_t count;
    } rows[] = {{50, 149, 1}, {60, 159, 2}};  // overlap 0.5 merges, exactly 0.4 does not
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bx0);
        Engine e;
        VobItem a = MakeItem(0, 0, 99, 99, 1, 1, 8);
        a.level = 2, a.level_min = a.level_max = 2, a.angle = 0.4f;
        VobItem b = MakeItem(r.bx0, 0, r.bx1, 99, 3, 1, 8);
        b.level = 4, b.level_min = b.level_max = 4, b.angle = 0.0f;
        e.Add(a);
        e.Add(b);
        e.Add(MakeItem(0, 0, 99, 99, 2, 0, 7));  // another pose: untouched
        ASSERT_EQ(IntraPoseMerge(e.vob, &e.vob->current), 0);
        // The extra one is the pose 7 item, which must survive in both rows.
        ASSERT_EQ(e.vob->current.count, r.count + 1);
        if (r.count == 1) {
            const VobItem& m = e.current[0];
            // Weights are the scores 1 and 3: (0·1 + 50·3) / 4 = 37.5, and on the right (99·1 +
            // 149·3) / 4 = 136.5. Level and angle are averaged the same way: (2 + 4·3) / 4 = 3.5
            // and 0.4 / 4 = 0.1.
            EXPECT_FLOAT_EQ(m.box_f[0], 37.5f);
            EXPECT_FLOAT_EQ(m.box_f[2], 136.5f);
            EXPECT_FLOAT_EQ(m.box_f[3], 99.0f);
            EXPECT_EQ(m.box[0], 38);  // halves away from zero
            // 136.5 is the telling case: rounding halves to even would give 136.
            EXPECT_EQ(m.box[2], 137);
            EXPECT_FLOAT_EQ(m.scores[1], 4.0f);
            EXPECT_FLOAT_EQ(m.level, 3.5f);
            EXPECT_FLOAT_EQ(m.angle, 0.1f);
            // The level range is widened to cover both windows instead of being averaged.
            EXPECT_EQ(m.level_min, 2);
            EXPECT_EQ(m.level_max, 4);
            // Recomputed from the merged box, where 136.5 - 37.5 + 1 is again 100.
            EXPECT_FLOAT_EQ(m.area, 100.0f * 100.0f);
        } else {
            EXPECT_FLOAT_EQ(e.current[1].box_f[0], r.bx0);  // normalised back unchanged
            EXPECT_FLOAT_EQ(e.current[1].scores[1], 3.0f);
        }
        // The other pose follows the remaining pose 8 items, so its index equals their count.
        EXPECT_FLOAT_EQ(e.current[r.count].box_f[2], 99.0f);
    }
}

TEST(IntraPoseMerge, ClearedPairsWaitForTheNextRound) {
    // A-B 0.9, then B's row and column are gone; A-E stays below 0.4 in the
    // first round. With E at 85 the merged A still overlaps it only 0.4; at
    // 80 the next round merges it (0.5).
    struct Row {
        // Overlap is measured against the smaller window, here the 50x50 E. At 80, B covers 30 of
        // E's 50 columns (0.6) but is already used up by A. The merged A spans 5 to 104 and covers
        // 25 of 50, which is 0.5; at 85 it covers 20, which is 0.4.
        float ex;
        uint32_t count;
    } rows[] = {{85, 2}, {80, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ex);
        Engine e;
        e.Add(MakeItem(0, 0, 99, 99, 1, 1, 8));
        e.Add(MakeItem(10, 0, 109, 99, 1, 1, 8));
        e.Add(MakeItem(r.ex, 0, r.ex + 49, 49, 1, 1, 8));
        ASSERT_EQ(IntraPoseMerge(e.vob, &e.vob->current), 0);
        ASSERT_EQ(e.vob->current.count, r.count);
        if (r.count == 2) {
            EXPECT_FLOAT_EQ(e.current[0].box_f[0], 5.0f);
            EXPECT_FLOAT_EQ(e.current[1].box_f[0], r.ex);
        } else {
            // The merged A enters the second round with weight 2 against E's 1, so the left edge
            // is (2·5 + 80) / 3 = 30. Dropping the accumulated score would give a plain average of
            // 42.5.
            EXPECT_FLOAT_EQ(e.current[0].box_f[0], 30.0f);
            EXPECT_NEAR(e.current[0].box_f[2], (2 * 104 + 129) / 3.0f, 1e-4);
            EXPECT_NEAR(e.current[0].box_f[3], (2 * 99 + 49) / 3.0f, 1e-4);
            EXPECT_FLOAT_EQ(e.current[0].scores[1], 3.0f);
        }
    }
}

TEST(IntraPoseMerge, OlderWindowSurvivesAndZeroWeightKeepsItsBox) {
    Engine e;
    e.Add(MakeItem(0, 0, 99, 99, 1, 1, 8)).uid = 1;
    // The older window comes second on purpose: its uid must win by age, not by position, while
    // the box is still the mean, (0 + 5) / 2 = 2.5.
    VobItem old = MakeItem(5, 0, 104, 99, 1, 1, 8);
    old.uid = 2, old.age = 9;
    e.Add(old);
    // A total weight of zero cannot be divided by, so this box has to come through at its original
    // coordinates.
    e.Add(MakeItem(300, 0, 339, 39, 0, 1, 8));  // no weight, alone
    e.Add(MakeItem(200, 0, 239, 39, 2, 1, 8));  // alone
    ASSERT_EQ(IntraPoseMerge(e.vob, &e.vob->current), 0);
    ASSERT_EQ(e.vob->current.count, 3u);
    EXPECT_EQ(e.current[0].uid, 2u);
    EXPECT_FLOAT_EQ(e.current[0].box_f[0], 2.5f);
    EXPECT_FLOAT_EQ(e.current[1].box_f[0], 300.0f);
    EXPECT_FLOAT_EQ(e.current[1].box_f[2], 339.0f);
    EXPECT_FLOAT_EQ(e.current[2].box_f[2], 239.0f);
}

TEST(SamePoseMerge, ScoresMoveToThePosesFirstSlot) {
    Engine e;
    VobItem a = MakeItem(0, 0, 9, 9, 1, 0, 7);
    // Before the merge slot 2 leads with 3 and slot 1 has 2.5. Afterwards slot 0 holds 1 + 3 = 4
    // and slot 2 is cleared, so the best slot has to be picked after the scores have moved.
    a.scores[2] = 3, a.scores[1] = 2.5f;  // slot 2 is pose 7 again
    e.Add(a);
    VobItem b = MakeItem(0, 0, 9, 9, 2, 1, 8);
    e.Add(b);
    SamePoseMerge(e.vob, &e.vob->current);
    EXPECT_FLOAT_EQ(e.current[0].scores[0], 4.0f);
    EXPECT_EQ(e.current[0].scores[2], 0.0f);
    EXPECT_EQ(e.current[0].best_slot, 0);
    EXPECT_EQ(e.current[0].pose, 7);
    EXPECT_EQ(e.current[1].best_slot, 1);
    EXPECT_EQ(e.current[1].pose, 8);
}

TEST(MergeInnerRects, InnerWinsTies) {
    // The outer box survives only with a strictly higher score. Whichever wins keeps its own uid
    // and box but takes the sum of both scores, so 6 and 5 leave the outer one with 11.
    struct Row {
        float outer, inner;
        bool outer_survives;
    } rows[] = {{5, 5, false}, {6, 5, true}, {4, 5, false}};
    for (const Row& r : rows) {
        Engine e;
        e.Add(MakeItem(0, 0, 99, 99, r.outer, 1, 8)).uid = 1;
        e.Add(MakeItem(20, 20, 59, 59, r.inner, 1, 8)).uid = 2;
        // Lies inside both boxes with the top score, yet a different pose keeps it out of this
        // merge.
        e.Add(MakeItem(30, 30, 39, 39, 9, 0, 7)).uid = 3;  // other pose, inside: untouched
        MergeInnerRects(e.vob, &e.vob->current);
        ASSERT_EQ(e.vob->current.count, 2u);
        EXPECT_EQ(e.current[0].uid, r.outer_survives ? 1u : 2u);
        EXPECT_FLOAT_EQ(e.current[0].scores[1], r.outer + r.inner);
        EXPECT_EQ(e.current[0].box[0], r.outer_survives ? 0 : 20);
        EXPECT_EQ(e.current[1].uid, 3u);
    }
}

TEST(InterPoseMerge, EstablishedPoseNeedsTwiceTheScoreToChange) {
    // The tracked item, or the older of two tracked ones, is the incumbent, and a challenger needs
    // at least double its score: 19 against 10 fails, 20 succeeds. In the fourth row B is older,
    // so A needs its full 20 against 10. With equal ages the higher score wins, and B wins a
    // complete tie.
    struct Row {
        const char* name;
        uint32_t uid_a, uid_b;
        int32_t age_a, age_b;
        float score_a, score_b;
        uint32_t survivor;  // uid, or 100 + index for items without uid
    } rows[] = {
        {"challenger 1.9x", 5, 0, 6, 0, 10, 19, 5},
        {"challenger 2x", 5, 0, 6, 0, 10, 20, 101},
        {"older tracked keeps", 5, 6, 6, 2, 10, 19, 5},
        {"younger tracked takes at 2x", 5, 6, 2, 6, 20, 10, 5},
        {"tie in age: higher score", 5, 6, 3, 3, 10, 11, 6},
        {"tie in age and score: B", 5, 6, 3, 3, 10, 10, 6},
        {"tie, A higher", 5, 6, 3, 3, 12, 10, 5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Engine e;
        VobItem a = MakeItem(0, 0, 99, 99, r.score_a, 0, 7);
        a.uid = r.uid_a, a.age = r.age_a;
        VobItem b = MakeItem(10, 5, 109, 104, r.score_b, 1, 8);
        b.uid = r.uid_b, b.age = r.age_b;
        e.Add(a);
        e.Add(b);
        InterPoseMerge(e.vob, &e.vob->history, &e.vob->current);
        ASSERT_EQ(e.vob->current.count, 1u);
        const VobItem& s = e.current[0];
        // Items without a uid are told apart by pose, so an untracked B reads as 101.
        const uint32_t id = s.uid ? s.uid : 100 + (s.pose == 8 ? 1 : 0);
        EXPECT_EQ(id, r.survivor);
        // The survivor carries both scores, each in its own slot, whichever item was dropped.
        EXPECT_FLOAT_EQ(s.scores[0], r.score_a);
        EXPECT_FLOAT_EQ(s.scores[1], r.score_b);
        EXPECT_EQ(s.pose, id == 5 || id == 100 ? 7 : 8);  // pose not recomputed
    }
}

TEST(InterPoseMerge, SameIdentityAndSeparateItems) {
    // Same uid in two poses: the previous pose is the incumbent.
    Engine e;
    // The previous frame holds uid 9 in pose 7, which makes pose 7 the incumbent. The pose 8 item
    // scores 15, short of the 20 it needs.
    VobItem h = MakeItem(0, 0, 99, 99, 10, 0, 7);
    h.uid = 9;
    e.AddPrevious(h);
    // This box is nowhere near b, so only the shared uid can pair them.
    VobItem a = MakeItem(200, 0, 299, 99, 10, 0, 7);  // no overlap needed
    a.uid = 9;
    VobItem b = MakeItem(0, 0, 99, 99, 15, 1, 8);
    b.uid = 9;
    e.Add(a);
    e.Add(b);
    // A score of 40 would beat the incumbent easily if this item were compared at all; it is kept
    // apart by its position.
    e.Add(MakeItem(0, 150, 99, 249, 40, 1, 8));  // apart: stays
    VobItem child = MakeItem(0, 0, 99, 99, 40, 3, 33, ITEM_DETECTED | ITEM_CHILD);
    e.Add(child);  // other child bit: stays
    InterPoseMerge(e.vob, &e.vob->history, &e.vob->current);
    ASSERT_EQ(e.vob->current.count, 3u);
    EXPECT_EQ(e.current[0].pose, 7);
    EXPECT_FLOAT_EQ(e.current[0].scores[1], 15.0f);
    // Without a previous item of that uid nothing is decided.
    Engine f;
    f.Add(a);
    f.Add(b);
    InterPoseMerge(f.vob, &f.vob->history, &f.vob->current);
    EXPECT_EQ(f.vob->current.count, 2u);
}

TEST(InterFrameMerge, PreviousItemsReinforceContinuations) {
    // A match by overlap or by uid lifts the score from 6 to 11, that is by half of the previous
    // 10. A tracked item, a differing child bit or a previous score of only 1 leaves it at 6, even
    // where box and uid both match.
    struct Row {
        const char* name;
        float qx0;
        uint32_t q_uid;
        uint32_t q_flags;
        float p_score;
        float expected;
    } rows[] = {
        {"overlapping", 10, 0, ITEM_DETECTED, 10, 11},
        {"same uid far away", 200, 4, ITEM_DETECTED, 10, 11},
        {"apart", 200, 0, ITEM_DETECTED, 10, 6},
        {"tracked", 10, 4, ITEM_DETECTED | ITEM_TRACKED, 10, 6},
        {"weak previous", 10, 4, ITEM_DETECTED, 1, 6},
        {"other child bit", 10, 4, ITEM_DETECTED | ITEM_CHILD, 10, 6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Engine e;
        VobItem p = MakeItem(0, 0, 99, 99, r.p_score, 0, 7);
        p.uid = 4;
        p.scores[1] = 2;
        e.AddPrevious(p);
        VobItem q = MakeItem(r.qx0, 0, r.qx0 + 99, 99, 6, 0, 7, r.q_flags);
        // Zero in the table means no shared identity. It becomes 99, which differs from the
        // previous item's 4, so the first row can match by overlap alone.
        q.uid = r.q_uid ? r.q_uid : 99;
        e.Add(q);
        InterFrameMerge(&e.vob->history, &e.vob->current, e.vob);
        EXPECT_FLOAT_EQ(e.current[0].scores[0], r.expected);
    }
}

TEST(SmallRectCleanup, DropsItemsBelowTheirMinimum) {
    Engine e;  // pose 8: balancing 1, minimum 5
    // The minimum has a small tolerance: 4.98 is dropped, while 4.995 stays although it is also
    // under 5.
    e.Add(MakeItem(0, 0, 9, 9, 4.98f, 1, 8)).uid = 1;
    e.Add(MakeItem(0, 0, 9, 9, 4.995f, 1, 8)).uid = 2;
    e.Add(MakeItem(0, 0, 9, 9, 0.5f, 0, 0, ITEM_MOTION)).uid = 3;  // not a pose item
    SmallRectCleanup(&e.vob->current, e.vob);
    ASSERT_EQ(e.vob->current.count, 2u);
    EXPECT_EQ(e.current[0].uid, 2u);
    EXPECT_EQ(e.current[1].uid, 3u);
}

// Pose, orientation and child bit together form a class. The mirrored item with 3 and the child
// item with 2 are therefore marked despite the 9 in pose 7, each being the best of its own class.
TEST(MarkBestInClass, OnePerPoseOrientationAndChildBit) {
    Engine e;
    e.Add(MakeItem(0, 0, 9, 9, 6, 0, 7)).uid = 1;
    e.Add(MakeItem(0, 0, 9, 9, 9, 0, 7)).uid = 2;
    e.Add(MakeItem(0, 0, 9, 9, 9, 0, 7)).uid = 3;  // equal: the first wins
    e.Add(MakeItem(0, 0, 9, 9, 3, 0, 7, ITEM_DETECTED | ORI_0_MIRRORED)).uid = 4;
    e.Add(MakeItem(0, 0, 9, 9, 2, 0, 7, ITEM_DETECTED | ORI_0 | ITEM_CHILD)).uid = 5;
    e.Add(MakeItem(0, 0, 9, 9, 7, 1, 8)).uid = 6;
    // Alone in its class but with no score, so it stays unmarked. The motion item after it does
    // not compete, whatever its score.
    e.Add(MakeItem(0, 0, 9, 9, 0, 1, 8, ITEM_DETECTED | ORI_90)).uid = 7;  // score 0
    e.Add(MakeItem(0, 0, 9, 9, 50, 0, 7, ITEM_MOTION | ORI_0)).uid = 8;
    MarkBestInClass(e.vob);
    const bool marked[] = {false, true, false, true, true, true, false, false};
    for (int i = 0; i < 8; ++i) EXPECT_EQ((e.current[i].flags & ITEM_MARK) != 0, marked[i]) << i;
}

TEST(AssignDepthTo2DItems, OnlyPosesWithASizeFactor) {
    Engine e;
    // The depth is preset to -1 so that an item the function leaves alone can be recognised. Rows
    // 10 to 109 make the box 100 high, the figure used in the expected depth.
    e.Add(MakeItem(0, 10, 59, 109, 9, 0, 7)).depth = -1;
    e.Add(MakeItem(0, 10, 59, 109, 9, 3, 33)).depth = -1;
    // The slot table and the item are changed together so that both name pose 25. Its size factor
    // of 1 counts as having none, so the preset depth must remain.
    e.vob->slots[3].pose = 25;
    e.current[1].pose = 25;
    AssignDepthTo2DItems(e.vob);
    EXPECT_FLOAT_EQ(e.current[0].depth, 1.0f / (GetPoseSizeFactor(7) * 100));
    ASSERT_EQ(GetPoseSizeFactor(25), 1.0f);
    EXPECT_EQ(e.current[1].depth, -1.0f);
}

// Raw windows of one hand through the whole chain, two frames.
TEST(RectProcessor, WindowsOfOneHandBecomeOneTrackedItem) {
    Engine e(320, 240);
    Texture(e.vob->image, 12);
    cvCopy(e.vob->image, e.vob->prev_image);
    // Uids come from a shared counter. Resetting it makes the expected uid 1 independent of the
    // tests that ran before.
    next_uid = 1;
    for (int frame = 0; frame < 2; ++frame) {
        if (frame) {
            e.NextFrame(1000000 + 33333);
        } else {
            e.vob->current.timestamp = 1000000;
        }
        const float s = static_cast<float>(frame);
        // Three windows add up for pose 7: 1.5 + 2.0 in slot 0 and 1.0 from slot 2, 4.5 in all,
        // against 1.0 for the overlapping pose 8 window. All four move one pixel in the second
        // frame.
        e.Add(MakeItem(100 + s, 60, 179 + s, 149, 1.5f, 0, 7));
        e.Add(MakeItem(104 + s, 62, 183 + s, 151, 2.0f, 0, 7));
        e.Add(MakeItem(98 + s, 58, 181 + s, 151, 1.0f, 2, 7));   // the oblique slot of pose 7
        e.Add(MakeItem(102 + s, 61, 181 + s, 150, 1.0f, 1, 8));  // a weaker other pose
        e.Add(MakeItem(250, 10, 289, 49, 1.0f, 1, 8));           // a lone weak window
        ASSERT_GE(RectProcessor(e.vob), 0);
        ASSERT_EQ(e.vob->current.count, 1u) << frame;
        const VobItem& it = e.current[0];
        // The same uid in both frames, with the age going from 0 to 1, shows that the second frame
        // continues the item instead of creating a new one.
        EXPECT_EQ(it.uid, 1u);
        EXPECT_EQ(it.pose, 7);
        EXPECT_EQ(it.age, frame);
        EXPECT_GT(it.pos3d[2], 0.0f);
        EXPECT_FLOAT_EQ(it.depth, 1.0f / (GetPoseSizeFactor(7) * (it.box_f[3] - it.box_f[1] + 1)));
        // The score-weighted left edge is (100·1.5 + 104·2 + 98·1) / 4.5, about 101.3, plus the
        // frame's shift. The tolerance leaves room for adjustments by the later steps of the
        // chain.
        EXPECT_NEAR(it.box_f[0], (150 + 208 + 98) / 4.5f + s, 1.5f);
        for (int c = 0; c < 4; ++c) EXPECT_TRUE(std::isfinite(it.box_f[c]));
    }
}

TEST(RectProcessor, WithoutIntraMergeWindowsStaySeparate) {
    Engine e;
    // These windows share 76 of 80 columns and 88 of 90 rows, far above the 0.4 threshold, so only
    // the cleared flags keep them separate.
    e.vob->flags &= ~(VOB_FLAG_INTRA_MERGE | VOB_FLAG_INTER_POSE_MERGE);
    e.vob->current.timestamp = 1000;
    e.Add(MakeItem(100, 60, 179, 149, 4, 0, 7));
    e.Add(MakeItem(104, 62, 183, 151, 4, 0, 7));
    ASSERT_GE(RectProcessor(e.vob), 0);
    EXPECT_EQ(e.vob->current.count, 2u);
    // A null object is reported through the return code, which the caller can tell from the
    // non-negative results of success.
    EXPECT_EQ(RectProcessor(nullptr), MORVA_INVALID_ARGUMENT);
}

}  // namespace
