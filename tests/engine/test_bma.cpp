// Item block matching: known shifts and scale changes of a textured image
// recovered, the size-change limit, pose masks (mirrored = flipped upright,
// the pose-7 extents), the child mask and the items never matched.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/object_bma.h"
#include "test_tracking_fixture.h"

namespace {

using namespace orbel;
using orbel_test::Engine;
using orbel_test::MakeItem;
using orbel_test::Texture;

// The current image: the previous one moved by (tx, ty) and scaled by s
// about (cx, cy).
void Warp(Engine& e, float tx, float ty, float s, float cx, float cy) {
    cv::Mat prev = cv::cvarrToMat(e.vob->prev_image), cur = cv::cvarrToMat(e.vob->image);
    cv::Mat M = (cv::Mat_<double>(2, 3) << s, 0, cx - s * cx + tx, 0, s, cy - s * cy + ty);
    cv::warpAffine(prev, cur, M, prev.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
}

int Match(Engine& e, const VobItem& earlier, VobItem* item, float* cost) {
    return ObjectBMA(e.vob, &earlier, item,
                     reinterpret_cast<uint8_t*>(e.vob->prev_image->imageData),
                     reinterpret_cast<uint8_t*>(e.vob->image->imageData), e.vob->prev_image->width,
                     e.vob->prev_image->height, nullptr, cost);
}

TEST(ObjectBMA, RecoversKnownShifts) {
    struct Row {
        float tx, ty;
        int32_t pose;
        uint32_t ori;
    } rows[] = {
        {3.4f, -2.2f, 7, ORI_0},    {-5.0f, 1.5f, 7, ORI_0_MIRRORED}, {0.6f, 4.3f, 25, ORI_0},
        {-2.7f, -3.1f, 12, ORI_90}, {6.2f, 0.0f, 13, ORI_0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.tx << ", " << r.ty << " pose " << r.pose);
        Engine e;
        Texture(e.vob->prev_image, 11);
        Warp(e, r.tx, r.ty, 1.0f, 0, 0);
        const VobItem earlier = MakeItem(100, 70, 179, 159, 10, 0, r.pose, ITEM_DETECTED | r.ori);
        VobItem item = earlier;
        float cost = -5;
        ASSERT_EQ(Match(e, earlier, &item, &cost), 0);
        EXPECT_GE(cost, 0.0f);
        EXPECT_LT(cost, 0.05f);
        EXPECT_NEAR(item.dx, r.tx, 0.5);
        EXPECT_NEAR(item.dy, r.ty, 0.5);
        EXPECT_NEAR(item.box_f[0], 100 + r.tx, 0.5);
        EXPECT_NEAR(item.box_f[3], 159 + r.ty, 0.5);
        EXPECT_NEAR(item.box_f[2] - item.box_f[0], 79, 0.5);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(item.box[i], std::lround(item.box_f[i]));
    }
}

TEST(ObjectBMA, PriorShiftIsAddedToTheMatch) {
    Engine e;
    Texture(e.vob->prev_image, 3);
    Warp(e, 9.0f, 4.0f, 1.0f, 0, 0);
    const VobItem earlier = MakeItem(100, 70, 179, 159, 10, 0, 25);
    VobItem item = earlier;
    item.dx = 8, item.dy = 5;  // expected motion, one pixel off
    float cost;
    ASSERT_EQ(Match(e, earlier, &item, &cost), 0);
    EXPECT_NEAR(item.dx, 9.0f, 0.5);
    EXPECT_NEAR(item.dy, 4.0f, 0.5);
}

TEST(ObjectBMA, ScaleChangeAndItsLimit) {
    struct Row {
        float scale;
        bool accepted;
    } rows[] = {{1.1f, true}, {0.92f, true}, {1.3f, false}, {0.7f, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.scale);
        Engine e;
        Texture(e.vob->prev_image, 5);
        Warp(e, 0, 0, r.scale, 139.5f, 114.5f);
        const VobItem earlier = MakeItem(100, 70, 179, 159, 10, 0, 25);
        // The later box at the new size, as a detection would give it.
        const float hw = 40 * r.scale, hh = 45 * r.scale;
        VobItem item = MakeItem(139.5f - hw + 0.5f, 114.5f - hh + 0.5f, 139.5f + hw - 0.5f,
                                114.5f + hh - 0.5f, 10, 0, 25);
        const VobItem before = item;
        float cost;
        ASSERT_EQ(Match(e, earlier, &item, &cost), 0);
        if (r.accepted) {
            EXPECT_GE(cost, 0.0f);
            EXPECT_NEAR(item.box_f[2] - item.box_f[0] + 1, 80 * r.scale, 1.0);
            EXPECT_NEAR(item.box_f[3] - item.box_f[1] + 1, 90 * r.scale, 1.2);
            EXPECT_NEAR((item.box_f[0] + item.box_f[2]) / 2, 139.5f, 0.5);
        } else {
            EXPECT_EQ(cost, -2.0f);
            EXPECT_EQ(std::memcmp(&item, &before, sizeof(item)), 0);
        }
    }
}

TEST(ObjectBMA, MatchPastTheRightEdgeIsClamped) {
    Engine e;
    Texture(e.vob->prev_image, 9);
    Warp(e, 12, 0, 1.0f, 0, 0);
    const VobItem earlier = MakeItem(250, 70, 309, 139, 10, 0, 25);
    VobItem item = earlier;
    item.dx = 11;  // predicted motion, as tracking passes it
    float cost;
    ASSERT_EQ(Match(e, earlier, &item, &cost), 0);
    EXPECT_NEAR(item.dx, 12, 0.5);
    EXPECT_EQ(item.box_f[2], 319.0f);
    EXPECT_EQ(item.box[2], 319);
    EXPECT_NEAR(item.box_f[0], 262, 0.5);
}

TEST(ObjectBMA, ItemsNeverMatchedOrUnmatchable) {
    Engine e;
    Texture(e.vob->prev_image, 1);
    Warp(e, 3, 3, 1, 0, 0);
    struct Row {
        uint32_t earlier_flags, item_flags;
        float x0, x1, cost;
    } rows[] = {
        {ITEM_MOTION, ITEM_DETECTED, 100, 179, 0},
        {ITEM_DETECTED, ITEM_FINGER3D, 100, 179, 0},
        {ITEM_FINGER3D, ITEM_FINGER3D, 100, 179, 0},
        {ITEM_DETECTED | ORI_0, ITEM_DETECTED, 300, 330, -1},  // block outside the image
        {ITEM_DETECTED | ORI_0, ITEM_DETECTED, 150, 149, -1},  // empty block
    };
    for (const auto& r : rows) {
        const VobItem earlier = MakeItem(r.x0, 70, r.x1, 159, 10, 0, 7, r.earlier_flags);
        VobItem item = MakeItem(r.x0, 70, r.x1, 159, 10, 0, 7, r.item_flags);
        const VobItem before = item;
        float cost = 99;
        EXPECT_EQ(Match(e, earlier, &item, &cost), 0);
        EXPECT_EQ(cost, r.cost);
        EXPECT_EQ(std::memcmp(&item, &before, sizeof(item)), 0);
    }
}

// The mirrored-upright mask is the left-right flip of the upright one, for
// every pose with rules and sizes that do not divide the reference sizes.
TEST(MaskRect, MirroredEqualsFlippedUpright) {
    const int poses[] = {7, 8, 9, 10, 11, 12, 13, 14, 20, 21, 22, 23, 32, 36, 40, 41};
    const int sizes[][2] = {{37, 23}, {80, 90}, {161, 133}, {255, 301}};
    for (int pose : poses) {
        for (const auto& sz : sizes) {
            SCOPED_TRACE(testing::Message() << "pose " << pose << " " << sz[0] << "x" << sz[1]);
            const int w = sz[0], h = sz[1];
            cv::Mat up = cv::Mat::zeros(h, w, CV_8U), mirrored = cv::Mat::zeros(h, w, CV_8U);
            MaskRect(up.data, w, h, pose, ITEM_DETECTED | ORI_0);
            MaskRect(mirrored.data, w, h, pose, ITEM_DETECTED | ORI_0_MIRRORED);
            EXPECT_GT(cv::countNonZero(up), 0);
            cv::Mat flipped;
            cv::flip(up, flipped, 1);
            EXPECT_EQ(cv::countNonZero(flipped != mirrored), 0);
        }
    }
    // Poses without rules get no mask.
    for (int pose : {15, 24, 33, 44, 6, 45}) {
        cv::Mat m = cv::Mat::zeros(50, 50, CV_8U);
        MaskRect(m.data, 50, 50, pose, ORI_0);
        EXPECT_EQ(cv::countNonZero(m), 0) << pose;
    }
}

TEST(MaskRect, PoseSevenExtents) {
    // 160 x 134: triangle X = 20, Y = 30; rectangle from row 125, 92 columns.
    const int w = 160, h = 134;
    cv::Mat m = cv::Mat::zeros(h, w, CV_8U);
    MaskRect(m.data, w, h, 7, ORI_0);
    EXPECT_EQ(m.at<uint8_t>(0, 19), 255);
    EXPECT_EQ(m.at<uint8_t>(0, 20), 0);
    EXPECT_EQ(m.at<uint8_t>(15, 9), 255);  // 20 - 15 * 20 / 30 = 10 columns
    EXPECT_EQ(m.at<uint8_t>(15, 10), 0);
    EXPECT_EQ(m.at<uint8_t>(29, 0), 255);
    EXPECT_EQ(m.at<uint8_t>(30, 0), 0);
    EXPECT_EQ(m.at<uint8_t>(124, 0), 0);
    EXPECT_EQ(m.at<uint8_t>(125, 91), 255);
    EXPECT_EQ(m.at<uint8_t>(133, 91), 255);
    EXPECT_EQ(m.at<uint8_t>(133, 92), 0);
    EXPECT_EQ(m.at<uint8_t>(0, 159), 0);
    EXPECT_EQ(cv::countNonZero(m), 1148);
    // At the reference size the extents are the rule values themselves.
    cv::Mat ref = cv::Mat::zeros(267, 320, CV_8U);
    MaskRect(ref.data, 320, 267, 7, ORI_0);
    EXPECT_EQ(ref.at<uint8_t>(0, 39), 255);
    EXPECT_EQ(ref.at<uint8_t>(0, 40), 0);
    EXPECT_EQ(ref.at<uint8_t>(59, 0), 255);
    EXPECT_EQ(ref.at<uint8_t>(60, 0), 0);
    EXPECT_EQ(ref.at<uint8_t>(250, 184), 255);
    EXPECT_EQ(ref.at<uint8_t>(249, 0), 0);
    EXPECT_EQ(ref.at<uint8_t>(266, 185), 0);
    // Mirrored: the same shapes measured from the right edge.
    cv::Mat mir = cv::Mat::zeros(267, 320, CV_8U);
    MaskRect(mir.data, 320, 267, 7, ORI_0_MIRRORED);
    EXPECT_EQ(mir.at<uint8_t>(0, 280), 255);
    EXPECT_EQ(mir.at<uint8_t>(0, 279), 0);
    EXPECT_EQ(mir.at<uint8_t>(266, 135), 255);
    EXPECT_EQ(mir.at<uint8_t>(266, 134), 0);
}

TEST(MaskChild, BandBelowTheChildWidensByRow) {
    // Parent (100, 100)-(199, 199), child (130, 110)-(149, 129): cw 20, hc 10,
    // r0 = 10 - 10 = 0; upright: c0 = 30 - 10 = 20, c1 = 50, row t to 50 + t.
    const int w = 100, h = 100;
    const VobItem parent = MakeItem(100, 100, 199, 199, 10, 0, 7, ITEM_DETECTED | ORI_0);
    const VobItem child = MakeItem(130, 110, 149, 129, 10, 3, 33, ITEM_DETECTED | ITEM_CHILD);
    cv::Mat m = cv::Mat::zeros(h, w, CV_8U);
    MaskChild(m.data, w, h, &parent, &child);
    for (int r = 0; r < h; ++r) {
        const int last = std::min(50 + r, w - 1);
        EXPECT_EQ(m.at<uint8_t>(r, 19), 0);
        EXPECT_EQ(m.at<uint8_t>(r, 20), 255);
        EXPECT_EQ(m.at<uint8_t>(r, last), 255);
        if (last + 1 < w) {
            EXPECT_EQ(m.at<uint8_t>(r, last + 1), 0);
        }
    }
    // Not upright: c1 = min(49 + 10, 99) = 59, c0 = 29, widening to the left.
    VobItem mirrored_parent = parent;
    mirrored_parent.flags = ITEM_DETECTED | ORI_0_MIRRORED;
    cv::Mat n = cv::Mat::zeros(h, w, CV_8U);
    MaskChild(n.data, w, h, &mirrored_parent, &child);
    EXPECT_EQ(n.at<uint8_t>(0, 29), 255);
    EXPECT_EQ(n.at<uint8_t>(0, 28), 0);
    EXPECT_EQ(n.at<uint8_t>(0, 59), 255);
    EXPECT_EQ(n.at<uint8_t>(0, 60), 0);
    EXPECT_EQ(n.at<uint8_t>(40, 0), 255);
    // A child far outside the parent's box masks nothing out of bounds (ASan).
    const VobItem far_child = MakeItem(900, 900, 999, 999, 10, 3, 33, ITEM_CHILD);
    cv::Mat f = cv::Mat::zeros(h, w, CV_8U);
    MaskChild(f.data, w, h, &parent, &far_child);
    MaskChild(f.data, w, h, &mirrored_parent, &far_child);
    MaskChild(f.data, w, h, nullptr, &child);
    EXPECT_EQ(cv::countNonZero(f), 0);
}

// A masked corner hides a moving occluder: the match follows the hand.
TEST(ObjectBMA, PoseMaskIgnoresTheCorner) {
    Engine e;
    Texture(e.vob->prev_image, 21);
    Warp(e, 4, 2, 1, 0, 0);
    // Pose 7's lower-left rectangle of a 160 x 134 box at (80, 50): rows
    // 175..183, columns 80..171. Paint a changing patch there.
    cv::Mat cur = cv::cvarrToMat(e.vob->image);
    cur(cv::Rect(80, 178, 90, 6)).setTo(255);
    cv::Mat prev = cv::cvarrToMat(e.vob->prev_image);
    prev(cv::Rect(80, 175, 90, 9)).setTo(0);
    const VobItem earlier = MakeItem(80, 50, 239, 183, 10, 0, 7, ITEM_DETECTED | ORI_0);
    VobItem item = earlier;
    float cost;
    ASSERT_EQ(Match(e, earlier, &item, &cost), 0);
    EXPECT_NEAR(item.dx, 4, 0.5);
    EXPECT_NEAR(item.dy, 2, 0.5);
    // The occluder takes no part in the cost: a pose without a mask pays for it.
    VobItem unmasked_earlier = earlier;
    unmasked_earlier.pose = 25;
    VobItem unmasked = unmasked_earlier;
    float unmasked_cost;
    ASSERT_EQ(Match(e, unmasked_earlier, &unmasked, &unmasked_cost), 0);
    EXPECT_LT(cost, 0.5f * unmasked_cost);
}

}  // namespace
