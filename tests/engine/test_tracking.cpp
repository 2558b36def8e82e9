// Item tracking: identity over detected frames, coasting limits at 30 fps,
// the match-cost thresholds of plain, parent and child items, frames with
// padded rows, young weak items, the two-stage overlap search, weak matches
// and the backward pass (a split of one pose merged, a uid shared across poses).
#include <cstring>

#include <gtest/gtest.h>

#include "engine/object_bma.h"
#include "engine/pose_tables.h"
#include "engine/tracking.h"
#include "test_tracking_fixture.h"

namespace {

using namespace orbel;
using orbel_test::Engine;
using orbel_test::MakeItem;
using orbel_test::Texture;

constexpr uint64_t kFrame = 33333;  // 30 frames per second

float MinScore(const Engine& e, const VobItem& item) {
    return GetBalancedMinRect(e.vob, &item);
}

// One frame of tracking as the post-processing chain runs it.
void Track(Engine& e) {
    ASSERT_EQ(VobTracking(&e.vob->history, &e.vob->current, e.vob), 0);
    VobBackTracking(&e.vob->history, &e.vob->current, e.vob);
    SetupNewItems(e.vob, &e.vob->current, ITEM_DETECTED);
}

TEST(Tracking, DetectedHandKeepsIdentityAndAges) {
    Engine e;
    Texture(e.vob->image, 2);
    next_uid = 1;
    e.vob->current.timestamp = 1000000;
    e.Add(MakeItem(100, 60, 179, 149, 20, 0, 7));
    Track(e);
    ASSERT_EQ(e.vob->current.count, 1u);
    const uint32_t uid = e.current[0].uid;
    EXPECT_NE(uid, 0u);
    for (int frame = 1; frame <= 5; ++frame) {
        e.NextFrame(1000000 + frame * kFrame);
        e.Add(MakeItem(100 + 3 * frame, 60, 179 + 3 * frame, 149, 20, 0, 7));
        Track(e);
        ASSERT_EQ(e.vob->current.count, 1u);
        const VobItem& q = e.current[0];
        EXPECT_EQ(q.uid, uid);
        EXPECT_EQ(q.first_seen, 1000000u);
        EXPECT_EQ(q.age, frame);
        EXPECT_EQ(q.prev_seen, 1000000 + (frame - 1) * kFrame);
        EXPECT_EQ(q.last_seen, 1000000 + frame * kFrame);
        EXPECT_FLOAT_EQ(q.dx, 3.0f);
        EXPECT_FALSE(q.flags & (ITEM_TRACKED | ITEM_NEW));
    }
}

TEST(Tracking, MissedHandCoastsTwentyOneFramesAtThirtyFps) {
    Engine e;
    Texture(e.vob->image, 4);
    cvCopy(e.vob->image, e.vob->prev_image);
    VobItem h = MakeItem(100, 60, 179, 149, 40, 0, 7);
    h.uid = 42, h.age = 10, h.first_seen = 1;
    h.last_seen = 1000000, h.prev_seen = 1000000 - kFrame;
    e.Add(h);
    e.vob->current.timestamp = 1000000;
    const float minimum = MinScore(e, h);
    for (int missed = 1; missed <= 22; ++missed) {
        SCOPED_TRACE(missed);
        e.NextFrame(1000000 + missed * kFrame);
        EXPECT_EQ(e.history[0].coast_time, (missed - 1) * kFrame);
        Track(e);
        if (missed == 22) {
            EXPECT_EQ(e.vob->current.count, 0u);  // 699993 us coasted: dropped
            break;
        }
        ASSERT_EQ(e.vob->current.count, 1u);
        const VobItem& t = e.current[0];
        EXPECT_EQ(t.uid, 42u);
        EXPECT_TRUE(t.flags & ITEM_TRACKED);
        EXPECT_EQ(t.age, 10 + missed);
        EXPECT_EQ(t.coast_time, missed * kFrame);
        EXPECT_EQ(t.last_seen, 1000000 + missed * kFrame);
        const float expected = std::max(40.0f / static_cast<float>(1 << missed), minimum + 0.01f);
        EXPECT_FLOAT_EQ(t.scores[0], expected);
        EXPECT_EQ(t.box[0], 100);
    }
}

TEST(Tracking, CoastedBoxFollowsTheImageWithPaddedRows) {
    // A missed hand whose image content moved by (3, 2): its coasted box
    // moves the same, whether the frame's rows are packed (width 320) or
    // padded to four bytes (width 318, 320 bytes a row).
    for (int width : {320, 318}) {
        SCOPED_TRACE(width);
        Engine e(width, 240);
        ASSERT_EQ(e.vob->image->widthStep, 320);
        Texture(e.vob->prev_image, 12);
        const cv::Mat prev = cv::cvarrToMat(e.vob->prev_image);
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 3, 0, 1, 2);
        cv::warpAffine(prev, cv::cvarrToMat(e.vob->image), shift, prev.size(), cv::INTER_LINEAR,
                       cv::BORDER_REPLICATE);
        VobItem h = MakeItem(100, 60, 179, 149, 40, 0, 7, ITEM_DETECTED | ORI_90);  // no mask
        h.uid = 4, h.age = 9, h.last_seen = 1000000, h.prev_seen = 1000000 - kFrame;
        e.AddPrevious(h);
        e.vob->current.timestamp = 1000000 + kFrame;
        ASSERT_EQ(VobTracking(&e.vob->history, &e.vob->current, e.vob), 0);
        ASSERT_EQ(e.vob->current.count, 1u);
        const VobItem& t = e.current[0];
        EXPECT_TRUE(t.flags & ITEM_TRACKED);
        EXPECT_NEAR(t.dx, 3.0f, 0.5f);
        EXPECT_NEAR(t.dy, 2.0f, 0.5f);
        EXPECT_NEAR(t.box_f[0], 103.0f, 0.5f);
        EXPECT_NEAR(t.box_f[3], 151.0f, 0.5f);
    }
}

TEST(Tracking, YoungWeakItemIsNotCoasted) {
    struct Row {
        int32_t age;
        float score_in_minimums;
        bool carried;
    } rows[] = {{0, 2.9f, false}, {2, 2.9f, false}, {3, 2.9f, true}, {0, 3.1f, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "age " << r.age << " score " << r.score_in_minimums);
        Engine e;
        Texture(e.vob->image, 6);
        cvCopy(e.vob->image, e.vob->prev_image);
        VobItem h = MakeItem(100, 60, 179, 149, 1, 0, 7);
        h.scores[0] = r.score_in_minimums * MinScore(e, h);
        h.uid = 3, h.age = r.age, h.last_seen = 1000000, h.prev_seen = 1000000 - kFrame;
        e.AddPrevious(h);
        e.vob->current.timestamp = 1000000 + kFrame;
        Track(e);
        EXPECT_EQ(e.vob->current.count, r.carried ? 1u : 0u);
    }
}

TEST(Tracking, CoastingThresholdDependsOnChildren) {
    // The current image is the previous one with Gaussian noise added, so
    // the best block match of a missed item costs about a known amount. A
    // child item coasts below 0.05, a plain item below 0.1 and an item with
    // a child in the previous frame below 0.2.
    struct Row {
        double sigma;
        float err_lo, err_hi;
        bool plain, parent, child;  // coasted
    } rows[] = {
        {0, 0.0f, 0.05f, true, true, true},
        {18, 0.05f, 0.1f, true, true, false},
        {45, 0.1f, 0.2f, false, true, false},
    };
    enum Kind { kPlain, kParent, kChild };
    for (const Row& r : rows) {
        for (Kind kind : {kPlain, kParent, kChild}) {
            SCOPED_TRACE(testing::Message() << "noise " << r.sigma << " kind " << kind);
            Engine e;
            Texture(e.vob->prev_image, 4);
            const cv::Mat prev = cv::cvarrToMat(e.vob->prev_image);
            cv::Mat noisy(prev.size(), CV_16S);
            cv::RNG(2).fill(noisy, cv::RNG::NORMAL, 0, r.sigma);
            cv::Mat prev16;
            prev.convertTo(prev16, CV_16S);
            cv::Mat(prev16 + noisy).convertTo(cv::cvarrToMat(e.vob->image), CV_8U);

            VobItem h = kind == kChild ? MakeItem(100, 60, 179, 149, 40, 3, 33,
                                                  ITEM_DETECTED | ORI_0 | ITEM_CHILD)
                                       : MakeItem(100, 60, 179, 149, 40, 0, 7);
            h.uid = 30, h.age = 10, h.parent_uid = kind == kChild ? 29 : 0;
            h.last_seen = 1000000, h.prev_seen = 1000000 - kFrame;
            e.AddPrevious(h);
            if (kind == kParent) {  // its child, too young and weak to be carried itself
                VobItem c =
                    MakeItem(120, 60, 139, 79, 5, 3, 33, ITEM_DETECTED | ORI_0 | ITEM_CHILD);
                c.uid = 31, c.parent_uid = 30, c.last_seen = 1000000;
                e.AddPrevious(c);
            }
            // The match the tracker will make, measured on its own.
            VobItem t = h;
            float err = -1;
            ASSERT_EQ(ObjectBMA(e.vob, &h, &t,
                                reinterpret_cast<const uint8_t*>(e.vob->prev_image->imageData),
                                reinterpret_cast<const uint8_t*>(e.vob->image->imageData), 320, 240,
                                nullptr, &err),
                      0);
            ASSERT_GE(err, r.err_lo);
            ASSERT_LT(err, r.err_hi);

            e.vob->current.timestamp = 1000000 + kFrame;
            ASSERT_EQ(VobTracking(&e.vob->history, &e.vob->current, e.vob), 0);
            const bool want = kind == kPlain ? r.plain : kind == kParent ? r.parent : r.child;
            bool coasted = false;
            for (uint32_t i = 0; i < e.vob->current.count; ++i)
                coasted =
                    coasted || (e.current[i].uid == 30 && (e.current[i].flags & ITEM_TRACKED));
            EXPECT_EQ(coasted, want);
        }
    }
}

TEST(Tracking, SecondSearchFindsBySmallerArea) {
    // Previous 100 x 100 box; a 60 x 111 detection sharing 30 x 100 with it:
    // 0.3 of the larger area, 0.45 of the smaller. And a 100 x 55 one: 0.55
    // of the larger area, found by the first search.
    const VobItem h0 = [] {
        VobItem h = MakeItem(0, 0, 99, 99, 20, 0, 7);
        h.uid = 8, h.age = 4;
        return h;
    }();
    const VobItem narrow = MakeItem(70, 0, 129, 110, 20, 0, 7);
    const VobItem flat = MakeItem(0, 0, 99, 54, 20, 0, 7);
    Engine e;
    e.AddPrevious(h0);
    e.Add(narrow);
    float score = -1;
    uint32_t index = 77;
    EXPECT_EQ(BestOverlap(&h0, &e.vob->current, 0, 0, &score, &index), 0.0f);
    EXPECT_EQ(index, 77u);  // untouched
    EXPECT_NEAR(BestOverlap(&h0, &e.vob->current, 1, 0, &score, &index), 3000.0f / 6660, 1e-6);
    EXPECT_EQ(index, 0u);
    EXPECT_FLOAT_EQ(score, 20.01f);
    e.vob->current.timestamp = kFrame;
    ASSERT_EQ(VobTracking(&e.vob->history, &e.vob->current, e.vob), 0);
    EXPECT_EQ(e.current[0].uid, 8u);
    EXPECT_EQ(e.current[0].age, 5);

    e.vob->current.count = 0;
    e.Add(flat);
    EXPECT_NEAR(BestOverlap(&h0, &e.vob->current, 0, 0, &score, &index), 0.55, 1e-6);
    // A child item is not searched among non-child items.
    EXPECT_EQ(BestOverlap(&h0, &e.vob->current, 0, 1, &score, &index), 0.0f);
}

TEST(Tracking, WeakDetectionTakesTheIdentity) {
    Engine e;
    Texture(e.vob->image, 8);
    cvCopy(e.vob->image, e.vob->prev_image);
    VobItem h = MakeItem(100, 60, 179, 149, 30, 0, 7);
    h.uid = 12, h.age = 6, h.first_seen = 7, h.coast_time = kFrame;
    h.last_seen = 1000000, h.prev_seen = 1000000 - kFrame;
    e.AddPrevious(h);
    e.vob->current.timestamp = 1000000 + kFrame;
    e.Add(MakeItem(101, 60, 180, 149, 1, 0, 7));  // far below the minimum
    const float minimum = MinScore(e, h);
    Track(e);
    ASSERT_EQ(e.vob->current.count, 1u);
    const VobItem& q = e.current[0];
    EXPECT_EQ(q.uid, 12u);
    EXPECT_EQ(q.first_seen, 7u);
    EXPECT_EQ(q.age, 7);
    EXPECT_EQ(q.coast_time, 2 * kFrame);
    EXPECT_TRUE(q.flags & ITEM_TRACKED);
    EXPECT_EQ(q.box[0], 101);  // its own detected box
    EXPECT_FLOAT_EQ(q.scores[0], std::max(1.0f + 15.0f, minimum + 0.01f));
}

TEST(Tracking, BackwardPassGivesTheUidOfAnUnclaimedItem) {
    Engine e;
    cvReleaseImage(&e.vob->prev_image);  // no block matching: nothing coasts
    VobItem h = MakeItem(100, 60, 179, 149, 30, 0, 7);
    h.uid = 21, h.age = 3, h.first_seen = 5, h.dx = 90;  // predicted far to the right
    h.last_seen = 1000000, h.prev_seen = 1000000 - kFrame;
    e.AddPrevious(h);
    e.vob->current.timestamp = 1000000 + kFrame;
    e.Add(MakeItem(104, 60, 183, 149, 30, 0, 7));
    ASSERT_EQ(VobTracking(&e.vob->history, &e.vob->current, e.vob), 0);
    EXPECT_EQ(e.current[0].uid, 0u);  // the forward pass missed it
    VobBackTracking(&e.vob->history, &e.vob->current, e.vob);
    EXPECT_EQ(e.current[0].uid, 21u);
    EXPECT_EQ(e.current[0].age, 4);
    EXPECT_EQ(e.current[0].first_seen, 5u);
    EXPECT_FLOAT_EQ(e.current[0].dx, 4.0f);
}

// A box split in two: the forward pass gives the uid to the half it
// overlaps best; the other half overlaps the same history item. Of the same
// pose it is the same object: the first half absorbs it (one event, not two
// with one id). Of another pose it takes the uid too: the inter-pose merge
// then keeps one of the two, and that is how a tracked hand changes its pose.
TEST(Tracking, BackwardPassMergesASplitAndSharesAUidAcrossPoses) {
    const struct {
        int second_pose;
        uint32_t count;
        float first_score;
    } cases[] = {{7, 1, 60}, {12, 2, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second_pose);
        Engine e;
        cvReleaseImage(&e.vob->prev_image);
        next_uid = 40;
        VobItem h = MakeItem(100, 60, 179, 149, 30, 0, 7);
        h.uid = 21, h.age = 3, h.last_seen = 1000000, h.prev_seen = 1000000 - kFrame;
        e.AddPrevious(h);
        e.vob->current.timestamp = 1000000 + kFrame;
        e.Add(MakeItem(100, 60, 179, 149, 30, 0, 7));  // the same box
        // Overlapping it by about 0.6.
        e.Add(MakeItem(112, 70, 191, 159, 30, 0, c.second_pose));
        Track(e);
        ASSERT_EQ(e.vob->current.count, c.count);
        EXPECT_EQ(e.current[0].uid, 21u);
        EXPECT_EQ(e.current[0].box[0], 100);
        EXPECT_FLOAT_EQ(e.current[0].scores[0], c.first_score);
        if (c.count == 2) {
            EXPECT_EQ(e.current[1].uid, 21u);
        }
    }
}

TEST(Tracking, CoastedCopiesNeedRoomInTheList) {
    Engine e;
    Texture(e.vob->image, 10);
    cvCopy(e.vob->image, e.vob->prev_image);
    VobItem h = MakeItem(100, 60, 179, 149, 40, 0, 7);
    h.uid = 2, h.age = 9, h.last_seen = 1000000, h.prev_seen = 1000000 - kFrame;
    e.AddPrevious(h);
    e.vob->current.timestamp = 1000000 + kFrame;
    // A full list of unrelated strong items far away.
    for (uint32_t i = 0; i < kCurrentItemCapacity; ++i) e.Add(MakeItem(0, 200, 9, 209, 40, 0, 7));
    ASSERT_EQ(VobTracking(&e.vob->history, &e.vob->current, e.vob), 0);
    EXPECT_EQ(e.vob->current.count, kCurrentItemCapacity);
    for (uint32_t i = 0; i < e.vob->current.count; ++i) EXPECT_NE(e.current[i].uid, 2u);
}

}  // namespace
