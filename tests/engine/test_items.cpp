// Item operations: the uid counter, cleanup, overlap, inhibit bits,
// orientation transforms (against images oriented by OpenCV), metric
// positions (against Eigen's K^-1) and the minimum-score test.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/items.h"
#include "engine/pose_tables.h"
#include "engine/vob.h"

namespace {

using namespace orbel;

VobItem Box(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t flags = ITEM_DETECTED) {
    VobItem item;
    std::memset(&item, 0, sizeof(item));
    item.box[0] = x0, item.box[1] = y0, item.box[2] = x1, item.box[3] = y1;
    item.box_f[0] = x0, item.box_f[1] = y0, item.box_f[2] = x1, item.box_f[3] = y1;
    item.area = static_cast<float>((x1 - x0 + 1) * (y1 - y0 + 1));
    item.flags = flags;
    return item;
}

TEST(Uid, WrapsFrom0xFFFFFFToOne) {
    int32_t counter = 1;
    EXPECT_EQ(TakeNextUid(&counter), 1u);
    EXPECT_EQ(counter, 2);
    counter = 0xFFFFFE;
    EXPECT_EQ(TakeNextUid(&counter), 0xFFFFFEu);
    EXPECT_EQ(TakeNextUid(&counter), 0xFFFFFFu);
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(TakeNextUid(&counter), 1u);
}

TEST(Items, CleanupKeepsOrderAndCopySelfIsNoOp) {
    std::vector<VobItem> buffer(6);
    for (int i = 0; i < 6; ++i) {
        buffer[i] = Box(i, 0, i + 1, 1);
        buffer[i].uid = 10 + i;
        if (i % 2 == 0) buffer[i].flags |= ITEM_MARK;
    }
    VobItemList list = {};
    list.items = buffer.data();
    list.count = 6;
    EXPECT_EQ(CleanupItems(&list), 3u);
    EXPECT_EQ(list.items[0].uid, 11u);
    EXPECT_EQ(list.items[1].uid, 13u);
    EXPECT_EQ(list.items[2].uid, 15u);
    EXPECT_EQ(CleanupItems(&list), 3u);  // nothing marked: unchanged
    for (uint32_t i = 0; i < 3; ++i) list.items[i].flags |= ITEM_MARK;
    EXPECT_EQ(CleanupItems(&list), 0u);

    VobItem a = Box(1, 2, 3, 4);
    CopyVobItem(&a, &a);
    EXPECT_EQ(a.box[3], 4);
    VobItem b = Box(9, 9, 9, 9);
    CopyVobItem(&b, &a);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
}

TEST(Overlap, Table) {
    const VobItem big = Box(0, 0, 99, 99);      // area 10000
    const VobItem inner = Box(10, 10, 59, 59);  // area 2500
    const VobItem half = Box(50, 0, 149, 99);   // half of big
    const VobItem apart = Box(200, 200, 210, 210);
    const VobItem motion = Box(0, 0, 99, 99, ITEM_MOTION);
    const VobItem child = Box(0, 0, 99, 99, ITEM_DETECTED | ITEM_CHILD);
    struct {
        const VobItem* a;
        const VobItem* b;
        int mode;
        float expected;
    } rows[] = {
        {&big, &big, 0, 1.0f},    {&big, &big, 1, 1.0f},     {&big, &inner, 1, 1.0f},
        {&big, &inner, 0, 0.25f}, {&inner, &big, 0, 0.25f},  {&big, &half, 0, 0.5f},
        {&big, &apart, 1, 0.0f},  {&big, &motion, 1, 0.0f},  {&motion, &big, 1, 0.0f},
        {&big, &child, 1, 0.0f},  {&child, &child, 1, 1.0f},
    };
    for (const auto& r : rows) {
        EXPECT_FLOAT_EQ(Overlap(r.a, r.b, r.mode), r.expected)
            << r.a->box[0] << "," << r.b->box[0] << " mode " << r.mode;
    }
}

TEST(Overlap, PredictionUsesSignedTimeDifferences) {
    // a moved +10 px per 1000 us; b is seen 1000 us after a, so predicting
    // a shifts it by +10: the boxes then coincide.
    VobItem a = Box(0, 0, 19, 19);
    a.dx = 10, a.dy = 0, a.last_seen = 2000, a.prev_seen = 1000;
    VobItem b = Box(10, 0, 29, 19);
    b.last_seen = 3000, b.prev_seen = 2500;
    EXPECT_FLOAT_EQ(Overlap(&a, &b, 2), 1.0f);
    EXPECT_FLOAT_EQ(Overlap(&a, &b, 0), 0.5f);
    // b older than a: f = -1, the prediction moves a back by 10 px. An
    // unsigned difference would wrap to a huge shift and lose the overlap.
    VobItem older = Box(-10, 0, 9, 19);
    older.last_seen = 1000, older.prev_seen = 500;
    EXPECT_FLOAT_EQ(Overlap(&a, &older, 2), 1.0f);
    // Mode 4 moves a by b's motion over b's interval: f = (3000-2000)/500.
    b.dx = 5;
    EXPECT_FLOAT_EQ(Overlap(&a, &b, 4), 1.0f);
    // Either item without a previous observation: f = 1.
    b.prev_seen = 0;
    b.dx = 0;
    EXPECT_FLOAT_EQ(Overlap(&a, &b, 2), 1.0f);
    // A repeated timestamp (empty interval) shifts by one step, never by inf.
    a.prev_seen = a.last_seen;
    b.prev_seen = 2500;
    EXPECT_FLOAT_EQ(Overlap(&a, &b, 2), 1.0f);
}

TEST(Items, InhibitSubClassAndOrientationIndex) {
    VobItem item = Box(0, 0, 1, 1);
    for (int kind = 1; kind <= 3; ++kind) EXPECT_EQ(IsInhibitSet(&item, 1, kind), 0);
    SetInhibit(&item, 1, 2);
    EXPECT_EQ(item.inhibit, 0x2u);
    EXPECT_EQ(IsInhibitSet(&item, 1, 2), 1);
    EXPECT_EQ(IsInhibitSet(&item, 1, 1), 0);
    EXPECT_EQ(IsInhibitSet(&item, 2, 0), 0);
    SetInhibit(&item, 2, 0);
    EXPECT_EQ(item.inhibit, 0x10002u);
    EXPECT_EQ(IsInhibitSet(&item, 2, 7), 1);
    SetInhibit(&item, 3, 1);
    EXPECT_EQ(item.inhibit, 0x10002u);
    EXPECT_EQ(IsInhibitSet(&item, 3, 1), 0);

    EXPECT_EQ(SubClassMatch(ITEM_CHILD | ITEM_MARK, ITEM_CHILD), 1);
    EXPECT_EQ(SubClassMatch(0, ITEM_MARK), 1);
    EXPECT_EQ(SubClassMatch(ITEM_CHILD, 0), 0);

    for (int k = 0; k < 6; ++k) EXPECT_EQ(Ori2Index((ORI_0 << k) | ITEM_DETECTED), k);
    EXPECT_EQ(Ori2Index(0), 1000);
    EXPECT_EQ(Ori2Index(ORI_0 | ORI_90), 1000);
    EXPECT_EQ(Ori2Index(ORI_ALL), 1000);
}

// The upright image oriented as the pyramid's variants are: mirrored by
// cv::flip, quarter turns by cv::rotate (clockwise: the top row becomes the
// right-hand column).
cv::Mat Orient(const cv::Mat& upright, uint32_t orientation) {
    cv::Mat out;
    switch (orientation) {
        case ORI_0_MIRRORED:
        case ORI_45_MIRRORED:
            cv::flip(upright, out, 1);
            break;
        case ORI_90:
            cv::rotate(upright, out, cv::ROTATE_90_CLOCKWISE);
            break;
        case ORI_90_MIRRORED: {
            cv::Mat flipped;
            cv::flip(upright, flipped, 1);
            cv::rotate(flipped, out, cv::ROTATE_90_CLOCKWISE);
            break;
        }
        default:
            out = upright.clone();
    }
    return out;
}

// Bounding box of the non-zero pixels (cv::boundingRect of the point set:
// its mask form misreads some narrow masks).
cv::Rect NonZeroBox(const cv::Mat& mask) {
    std::vector<cv::Point> points;
    cv::findNonZero(mask, points);
    return cv::boundingRect(points);
}

const uint32_t kOrientations[] = {ORI_0,           ORI_0_MIRRORED, ORI_90,
                                  ORI_90_MIRRORED, ORI_45,         ORI_45_MIRRORED};

TEST(OrientationTransforms, BoxFoundInOrientedImageMapsBackToTheUprightBox) {
    const cv::Size sizes[] = {{37, 23}, {23, 37}, {31, 31}, {64, 17}};
    cv::RNG rng(12);
    for (const cv::Size size : sizes) {
        for (int trial = 0; trial < 20; ++trial) {
            const int x0 = rng.uniform(0, size.width), x1 = rng.uniform(x0, size.width);
            const int y0 = rng.uniform(0, size.height), y1 = rng.uniform(y0, size.height);
            cv::Mat upright = cv::Mat::zeros(size, CV_8U);
            cv::rectangle(upright, cv::Point(x0, y0), cv::Point(x1, y1), 255, cv::FILLED);
            for (uint32_t ori : kOrientations) {
                const cv::Rect found = NonZeroBox(Orient(upright, ori));
                int32_t p0[2] = {found.x, found.y};
                int32_t p1[2] = {found.x + found.width - 1, found.y + found.height - 1};
                TransformBB_Ori2Global(p0, p1, ori, size.width, size.height);
                EXPECT_EQ(p0[0], x0) << size << " ori " << std::hex << ori;
                EXPECT_EQ(p0[1], y0) << size << " ori " << std::hex << ori;
                EXPECT_EQ(p1[0], x1) << size << " ori " << std::hex << ori;
                EXPECT_EQ(p1[1], y1) << size << " ori " << std::hex << ori;
            }
        }
    }
}

TEST(OrientationTransforms, QuarterTurnEdgeCase) {
    int32_t p0[2] = {0, 0}, p1[2] = {9, 19};
    TransformBB_Ori2Global(p0, p1, ORI_90, 640, 480);
    EXPECT_EQ(p0[0], 0);
    EXPECT_EQ(p0[1], 470);
    EXPECT_EQ(p1[0], 19);
    EXPECT_EQ(p1[1], 479);
}

TEST(OrientationTransforms, RegionIntoOrientedImage) {
    // The region transform places a region one pixel towards the origin
    // along each flipped axis of the exact image of the region (a search
    // region with one pixel of slack), clamped into the oriented image.
    const cv::Size sizes[] = {{37, 23}, {23, 37}, {29, 29}};
    cv::RNG rng(7);
    for (const cv::Size size : sizes) {
        for (int trial = 0; trial < 30; ++trial) {
            const int x = rng.uniform(0, size.width), w = rng.uniform(1, size.width - x + 1);
            const int y = rng.uniform(0, size.height), h = rng.uniform(1, size.height - y + 1);
            cv::Mat upright = cv::Mat::zeros(size, CV_8U);
            upright(cv::Rect(x, y, w, h)).setTo(255);
            for (uint32_t ori : kOrientations) {
                const cv::Mat oriented = Orient(upright, ori);
                const cv::Rect exact = NonZeroBox(oriented);
                const bool flips_x = ori != ORI_0 && ori != ORI_45;
                const bool flips_y = ori == ORI_90_MIRRORED;
                cv::Rect expected(exact.x - (flips_x ? 1 : 0), exact.y - (flips_y ? 1 : 0),
                                  exact.width, exact.height);
                expected &= cv::Rect(0, 0, oriented.cols, oriented.rows);
                CvRect region = cvRect(x, y, w, h);
                TransformROI_Global2Ori(&region, ori, size.width, size.height);
                const cv::Rect got(region.x, region.y, region.width, region.height);
                if (expected.empty()) {
                    EXPECT_TRUE(got.empty()) << size << " " << got << " " << cv::Rect(x, y, w, h)
                                             << " ori " << std::hex << ori << " exact " << exact;
                    EXPECT_TRUE(got.x >= 0 && got.y >= 0 && got.br().x <= oriented.cols &&
                                got.br().y <= oriented.rows)
                        << got;
                    continue;
                }
                EXPECT_EQ(got, expected)
                    << size << " " << cv::Rect(x, y, w, h) << " ori " << std::hex << ori;
            }
        }
    }
}

TEST(OrientationTransforms, RegionAtTheFarBorderStaysInside) {
    // A region touching the right border of a 40 x 30 image.
    CvRect region = cvRect(30, 5, 10, 8);
    TransformROI_Global2Ori(&region, ORI_0_MIRRORED, 40, 30);
    EXPECT_EQ(region.x, 0);
    EXPECT_EQ(region.width, 9);
    // The whole image under a quarter turn of the mirror: both axes clamp.
    region = cvRect(0, 0, 40, 30);
    TransformROI_Global2Ori(&region, ORI_90_MIRRORED, 40, 30);
    EXPECT_EQ(region.x, 0);
    EXPECT_EQ(region.y, 0);
    EXPECT_EQ(region.width, 29);
    EXPECT_EQ(region.height, 39);
}

TEST(MetricPositions, AgainstEigenInverseCamera) {
    // pos = Z K^-1 (m, 1) with Z chosen so that the box's half width spans
    // half the pose's metric width.
    const float K[9] = {593.465f, 1.5f, 331.271f, 0, 593.343f, 234.497f, 0, 0, 1};
    Eigen::Matrix3d Kd;
    Kd << K[0], K[1], K[2], K[3], K[4], K[5], K[6], K[7], K[8];
    const Eigen::Matrix3d Kinv = Kd.inverse();
    cv::RNG rng(3);
    std::vector<VobItem> buffer;
    for (int i = 0; i < 40; ++i) {
        const float x0 = rng.uniform(0.f, 560.f), y0 = rng.uniform(0.f, 400.f);
        const float w = rng.uniform(8.f, 80.f), h = rng.uniform(8.f, 80.f);
        VobItem item = Box(0, 0, 1, 1);
        item.box_f[0] = x0, item.box_f[1] = y0, item.box_f[2] = x0 + w, item.box_f[3] = y0 + h;
        item.pose = i % 2 ? 11 : 14;
        buffer.push_back(item);
    }
    VobItemList list = {};
    list.items = buffer.data();
    list.count = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(GetCamera3DPositionsK(&list, K), MORVA_OK);
    for (const VobItem& item : buffer) {
        const double mx = 0.5 * (item.box_f[0] + item.box_f[2]);
        const double my = 0.5 * (item.box_f[1] + item.box_f[3]);
        const Eigen::Vector3d m = Kinv * Eigen::Vector3d(mx, my, 1);
        const Eigen::Vector3d r = Kinv * Eigen::Vector3d(item.box_f[2], my, 1);
        const double d = (m.head<2>() / m.z() - r.head<2>() / r.z()).norm();
        const double Z = 0.5 * GetPoseMetricWidth(item.pose) / d;
        const Eigen::Vector3d expected = Z * m / m.z();
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(item.pos3d[k], expected[k], 1e-4 * std::fabs(expected.z()))
                << item.box_f[0] << " " << k;
        }
    }
}

TEST(MetricPositions, OnlyLivePoseItemsAndSingularCamera) {
    const float K[9] = {500, 0, 320, 0, 500, 240, 0, 0, 1};
    std::vector<VobItem> buffer = {Box(100, 100, 149, 149), Box(0, 0, 9, 9, ITEM_MOTION),
                                   Box(0, 0, 9, 9, ITEM_DETECTED | ITEM_MARK)};
    for (VobItem& item : buffer) item.pos3d[2] = -7;
    VobItemList list = {};
    list.items = buffer.data();
    list.count = 3;
    EXPECT_EQ(GetCamera3DPositionsK(&list, K), MORVA_OK);
    EXPECT_GT(buffer[0].pos3d[2], 0);
    EXPECT_EQ(buffer[1].pos3d[2], -7);
    EXPECT_EQ(buffer[2].pos3d[2], -7);
    // A zero camera matrix is singular: the position stays as it was.
    const float zero[9] = {};
    buffer[0].pos3d[2] = -7;
    EXPECT_EQ(GetCamera3DPositionsK(&list, zero), MORVA_SINGULAR_MATRIX);
    EXPECT_EQ(buffer[0].pos3d[2], -7);
    // An empty list and a box without width.
    list.count = 0;
    EXPECT_EQ(GetCamera3DPositionsK(&list, K), MORVA_OK);
    VobItem flat = Box(50, 50, 50, 60);
    list.items = &flat;
    list.count = 1;
    EXPECT_EQ(GetCamera3DPositionsK(&list, K), MORVA_SINGULAR_MATRIX);
    EXPECT_EQ(flat.pos3d[2], 0);
}

TEST(ScoreTests, MinRectConditionAndSetup) {
    std::unique_ptr<Vob> vob(new Vob());
    std::memset(vob.get(), 0, sizeof(Vob));
    vob->slot_count = 2;
    vob->slots[0].pose = 10;  // balancing 0.93
    vob->slots[0].min_score = 5;
    vob->slots[1].pose = 11;  // balancing 1
    vob->slots[1].min_score = 5;
    VobItem a = Box(0, 0, 9, 9);
    a.pose = 10, a.best_slot = 0;
    a.scores[0] = 4.65f - 0.01f;  // 0.93 x 5 - 0.01 passes
    EXPECT_FLOAT_EQ(GetBalancedMinRect(vob.get(), &a), 4.65f);
    EXPECT_EQ(MinRectCondition(vob.get(), &a), 1);
    a.scores[0] = 4.6f;
    EXPECT_EQ(MinRectCondition(vob.get(), &a), 0);
    VobItem m = Box(0, 0, 9, 9, ITEM_MOTION);
    VobItem f = Box(0, 0, 9, 9, ITEM_FINGER3D);
    EXPECT_EQ(GetBalancedMinRect(vob.get(), &m), 5.0f);
    EXPECT_NE(MinRectCondition(vob.get(), &m), 0);
    EXPECT_NE(MinRectCondition(vob.get(), &f), 0);

    // SetupNewItems: the weak item is marked and removed, the others get
    // consecutive uids; an item that already has a uid keeps it.
    VobItem b = Box(0, 0, 9, 9);
    b.pose = 11, b.best_slot = 1, b.scores[1] = 6, b.flags |= ITEM_TRACKED;
    VobItem c = b;
    c.uid = 77;
    std::vector<VobItem> buffer = {a, b, c, m};
    vob->current.items = buffer.data();
    vob->current.count = 4;
    vob->current.timestamp = 123456;
    next_uid = 0xFFFFFF;
    SetupNewItems(vob.get(), &vob->current, ITEM_DETECTED);
    ASSERT_EQ(vob->current.count, 3u);
    EXPECT_EQ(buffer[0].uid, 0xFFFFFFu);
    EXPECT_EQ(buffer[0].flags & (ITEM_NEW | ITEM_TRACKED), ITEM_NEW);
    EXPECT_EQ(buffer[0].first_seen, 123456u);
    EXPECT_EQ(buffer[1].uid, 77u);
    EXPECT_EQ(buffer[1].last_seen, 123456u);
    EXPECT_EQ(buffer[2].uid, 0u);  // the moving object is not in the mask
    EXPECT_EQ(next_uid, 1);

    EXPECT_EQ(IsAnyPoseDetected(vob.get()), 1);
    vob->current.items = &m;
    vob->current.count = 1;
    EXPECT_EQ(IsAnyPoseDetected(vob.get()), 0);
    vob->current.count = 0;
    EXPECT_EQ(IsAnyPoseDetected(vob.get()), 0);
    next_uid = 1;
}

}  // namespace
