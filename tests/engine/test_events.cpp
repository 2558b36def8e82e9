// Event records: the item conversion's golden values, panels and panel
// fingertips built from synthetic panel poses against cv::projectPoints and
// Eigen, depth fingertips, and whole frames through orbel_detect with test
// detection modes: which events appear, in which order, only for the frame
// whose library produced them, and the code texts freed with the array.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/core_c.h>
#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>

#include "engine/driver.h"
#include "engine/events.h"
#include "engine/frame_intake.h"
#include "engine/orbel.h"
#include "engine/vob.h"

namespace {

using namespace orbel;

// The expected values below depend on this size: 1280 and 960 in ItemGoldenValues are twice 640
// and twice 480.
constexpr int kW = 640, kH = 480;

// Test modes: the hand-pose pass appends the items of `pending_items`;
// the panel library reports `panel_result`.
std::vector<VobItem> pending_items;
// 0 means the library produced a result for this frame, so `panels` are reported; 1 means nothing
// new, and they stay out of the event list even while the vector still holds them. `depth_result`
// works the same way for `depth_fingers`.
int panel_result = 1;
int depth_result = 1;

int NoTof(Vob*) {
    return depth_result;
}
int NoFinger3D(Vob*, const uint8_t*, int32_t, int32_t, VobItemList*) {
    return 0;
}
int Planar(Vob*) {
    return panel_result;
}
void NoCounters(Vob*) {}
// `pending_items` is not consumed, so every Detect appends the same items again until a test
// changes the vector. Nothing checks the capacity of `current.items`; the tests append at most
// five.
int32_t AppendItems(Vob* vob) {
    for (const VobItem& it : pending_items) vob->current.items[vob->current.count++] = it;
    return 0;
}
int NoMotion(Vob*) {
    return 0;
}
const DetectionModes kModes = {NoTof, NoFinger3D, Planar, NoCounters, AppendItems, NoMotion};

// Panel sources: `panels` with their fingers.
std::vector<PanelSource> panels;
std::vector<DepthFingerSource> depth_fingers;
// Returns 0 with a copy, or 1 past the end with *out untouched. The copy is shallow: its `fingers`
// pointer still refers to the test's own array, which has to outlive the Detect call.
int PanelAt(const Vob*, int32_t i, PanelSource* out) {
    if (i < 0 || i >= static_cast<int32_t>(panels.size())) return 1;
    *out = panels[i];
    return 0;
}
int DepthAt(const Vob*, int32_t i, DepthFingerSource* out) {
    if (i < 0 || i >= static_cast<int32_t>(depth_fingers.size())) return 1;
    *out = depth_fingers[i];
    return 0;
}
const EventSources kSources = {PanelAt, DepthAt};

// Swipe and transition steps that make one event each.
void OneEvent(int type, CvSeq** events) {
    *events = cvCreateSeq(0, sizeof(CvSeq), sizeof(Event), bbstorage);
    // A local event is enough, because cvSeqPush copies it into the sequence, whose memory belongs
    // to bbstorage and not to the caller.
    Event ev;
    // Zeroing leaves `item.code` null, so orbel_free_events finds no stray text pointer if this
    // event reaches a list.
    std::memset(&ev, 0, sizeof(ev));
    ev.type = type;
    cvSeqPush(*events, &ev);
}
void OneSwipe(Vob*, VobItemList*, CvSeq** events) {
    OneEvent(EVENT_SWIPE, events);
}
void OneTransition(Vob*, VobItemList*, CvSeq** events) {
    OneEvent(EVENT_TRANSITION, events);
}
// The swipe step stands first here, yet the finished list has the transition before the swipe;
// FrameOrderAndFreshness checks exactly that.
const EventDetectors kDetectors = {OneSwipe, OneTransition};

// Builds a detected item from its box corners in pixels. The score of 4 sits in slot 0, which is
// also `best_slot`; a test that moves `best_slot` has to clear slot 0, or the 4 counts as a rival.
// Sub-id, parent, position and weight stay zero.
VobItem PoseItem(uint32_t uid, int32_t pose, float x0, float y0, float x1, float y1,
                 uint32_t ori = ORI_0) {
    VobItem it;
    std::memset(&it, 0, sizeof(it));
    it.uid = uid;
    it.pose = pose;
    it.box_f[0] = x0;
    it.box_f[1] = y0;
    it.box_f[2] = x1;
    it.box_f[3] = y1;
    it.flags = ori | ITEM_DETECTED;
    it.best_slot = 0;
    it.scores[0] = 4;
    return it;
}

// Starts the engine for each test with the detection passes and event sources replaced by the ones
// above, so that a test decides what a frame contains by filling the file-level variables. Those
// variables outlive a test, which is why SetUp resets them before the first frame.
class Events : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(orbel_init(), 0);
        pending_items.clear();
        panels.clear();
        depth_fingers.clear();
        panel_result = depth_result = 1;
        // The replacements have to be in place before the first Detect below, or the real passes
        // would run on the flat grey image.
        SetDetectionModesForTesting(&kModes);
        SetEventSourcesForTesting(&kSources);
        pixels.assign(kW * kH, 100);
        std::memset(&frame, 0, sizeof(frame));
        frame.width = kW;
        frame.height = kH;
        frame.pixels = pixels.data();
        std::memset(&list, 0, sizeof(list));
        // One frame gives the engine its 640 x 480 image.
        ASSERT_EQ(Detect(), vob()->slot_count);
        // The list is reused by the test body, so whatever the first frame put into it is released
        // here.
        orbel_free_events(&list);
    }
    void TearDown() override {
        orbel_free_events(&list);
        SetDetectionModesForTesting(nullptr);
        SetEventSourcesForTesting(nullptr);
        SetEventDetectorsForTesting(nullptr);
        orbel_unload();
    }
    // Moves the clock on by 33 ms per call, so each frame is later than the one before. The list
    // is not released first: a test that detects again calls orbel_free_events in between, or the
    // old array and its texts leak.
    int32_t Detect() {
        frame.timestamp += 33000;
        return orbel_detect(&frame, &list);
    }
    static Vob* vob() { return global_vob; }

    // Backs `frame.pixels`, so it must not be resized while the frame still points at it.
    std::vector<uint8_t> pixels;
    FrameInput frame;
    EventList list;
};

TEST_F(Events, ItemGoldenValues) {
    // Centre x is (100 + 199) / 2 = 149.5 pixels, divided by 640 gives 299/1280; y is 99.5 / 480 =
    // 199/960. The width is 199 - 100 = 99 pixels, without one added for the last pixel: 99 / 640
    // = 0.1546875.
    const VobItem it = PoseItem(5, 11, 100, 50, 199, 149);
    EventItem e;
    VobItem2EventItem(vob(), &it, &e);
    // The uid sits above the low eight bits, which hold the sub-id, zero here.
    EXPECT_EQ(e.id, 5 * 256);
    EXPECT_FLOAT_EQ(e.x, 299.0f / 1280);
    EXPECT_FLOAT_EQ(e.y, 199.0f / 960);
    EXPECT_FLOAT_EQ(e.width, 0.1546875f);
    EXPECT_FLOAT_EQ(e.height, 0.20625f);
    EXPECT_EQ(e.z, 1);
    EXPECT_EQ(e.pose, 11);
    EXPECT_EQ(e.orientation_bits, ORI_0);
    EXPECT_EQ(e.code, nullptr);
    // Square box: the metric height equals the metric width.
    EXPECT_GT(e.metric_width, 0);
    // The normalised sizes differ (99/640 against 99/480), so equality holds only if the metric
    // sizes are worked out in pixels or an equivalent common scale.
    EXPECT_FLOAT_EQ(e.metric_height, e.metric_width);
}

// An id is uid * 256 + sub-id. The largest 24-bit uid with sub-id 0xFF fills all 32 bits and reads
// as -1 in the signed field, hence the casts. The parent's id is filled from the item itself,
// although no such parent is in the current list.
TEST_F(Events, IdsAreUnsigned) {
    VobItem it = PoseItem(0xFFFFFF, 11, 0, 0, 9, 9);
    it.sub_id = 0xFF;
    it.parent_uid = 0xFFFFFE;
    it.parent_sub_id = 3;
    EventItem e;
    VobItem2EventItem(vob(), &it, &e);
    EXPECT_EQ(static_cast<uint32_t>(e.id), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<uint32_t>(e.parent_id), 0xFFFFFE03u);
}

TEST(EventQuaternions, OrientationTable) {
    // Quaternions are in w, x, y, z order. Upright is a half turn about x; the others add a turn
    // about z, whose half angle shows in x and y: for ORI_45, cos 22.5° = 0.9239 and -sin 22.5° =
    // -0.3827. Mirroring flips the sign of y. A mix such as ORI_0 | ORI_90, or no orientation,
    // gives all zeros, which is no rotation.
    struct Row {
        uint32_t bits;
        float q[4];
    } rows[] = {
        {ORI_0, {0, 1, 0, 0}},
        {ORI_0_MIRRORED, {0, 1, 0, 0}},
        {ORI_ALL, {0, 1, 0, 0}},
        {ORI_90, {0, 0.70710677f, -0.70710677f, 0}},
        {ORI_90_MIRRORED, {0, 0.70710677f, 0.70710677f, 0}},
        {ORI_45, {0, 0.9238795f, -0.38268343f, 0}},
        {ORI_45_MIRRORED, {0, 0.9238795f, 0.38268343f, 0}},
        {ORI_0 | ORI_90, {0, 0, 0, 0}},
        {0, {0, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        float q[4];
        // ITEM_DETECTED is mixed in to show that flags outside the orientation bits do not disturb
        // the lookup.
        OrientationQuaternion(r.bits | ITEM_DETECTED, q);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(q[k], r.q[k]) << std::hex << r.bits;
    }
}

TEST_F(Events, ScoreAndDistinctness) {
    // The plain rows fit 1 - rival / own, limited to 0..1: 4 against 2 gives 0.5, 4 against 6
    // would be -0.5 and gives 0, 4 against -3 would be 1.75 and gives 1. An own score of 0 gives 0
    // instead of a division. Motion items report 1 and 1, and 3D finger items report their weight
    // as the score.
    struct Row {
        uint32_t flags;
        float own, rival, weight;
        float score, distinctness;
    } rows[] = {
        {0, 4, 0, 0, 4, 1},  {0, 4, 2, 0, 4, 0.5f},        {0, 4, 6, 0, 4, 0},
        {0, 0, 1, 0, 0, 0},  {ITEM_MOTION, 0, 0, 0, 1, 1}, {ITEM_FINGER3D, 0, 0, 0.8f, 0.8f, 1},
        {0, 4, -3, 0, 4, 1},
    };
    for (const Row& r : rows) {
        VobItem it = PoseItem(1, 11, 0, 0, 9, 9);
        it.flags |= r.flags;
        // A slot other than 0 shows that the score is read through `best_slot`.
        it.best_slot = 2;
        // PoseItem left a 4 here, which would otherwise compete with slot 2 and turn the first
        // row's distinctness from 1 into 0.
        it.scores[0] = 0;
        it.scores[2] = r.own;
        it.scores[5] = r.rival;
        it.weight = r.weight;
        EventItem e;
        VobItem2EventItem(vob(), &it, &e);
        EXPECT_FLOAT_EQ(e.score, r.score) << r.own << " " << r.rival;
        EXPECT_FLOAT_EQ(e.distinctness, r.distinctness) << r.own << " " << r.rival;
    }
}

TEST_F(Events, FingertipInsideItsParent) {
    ASSERT_EQ(orbel_register(8, ORI_0, 1), 0);
    ASSERT_EQ(orbel_register_cond(33, 8, 0.25f, 0, 0.5f, 0.5f, 1), 0);
    Vob* v = vob();
    // The parent's centre is (100 + 299) / 2 = 199.5 on both axes, the same as the tip's (190 +
    // 209) / 2. With no offset between them, the tip must take over the parent's position
    // unchanged.
    VobItem parent = PoseItem(7, 8, 100, 100, 299, 299);
    parent.pos3d[0] = 10;
    parent.pos3d[1] = -20;
    parent.pos3d[2] = 400;
    // The parent is written straight into the current list, without a Detect; the conversion finds
    // it there through the tip's `parent_uid`.
    v->current.items[0] = parent;
    v->current.count = 1;
    // A fingertip box centred on the parent's centre.
    VobItem tip = PoseItem(9, 33, 190, 190, 209, 209);
    tip.parent_uid = 7;
    EventItem e;
    VobItem2EventItem(v, &tip, &e);
    EXPECT_EQ(e.parent_id, 7 * 256);
    EXPECT_NEAR(e.position[0], 10, 1e-3);
    EXPECT_NEAR(e.position[1], -20, 1e-3);
    EXPECT_EQ(e.position[2], 400);
    // Centre x 0.5 of the parent is 0.5 of the region [0.25, 0.75].
    EXPECT_NEAR(e.relative[0], 0.5f, 1e-5);
    // The centre is at 0.5 of the parent's height, and the region ends at 0.5, so the unclamped
    // value would be 1. It is pulled back by half the tip's relative height, so that the whole tip
    // box stays inside.
    EXPECT_NEAR(e.relative[1], 1 - e.relative[4] / 2, 1e-5);  // clamped into the region
    // The parent counts as 200 pixels wide here, both edge pixels included, while the tip counts
    // as 209 - 190 = 19: 19 / 200 / 0.5 = 0.19. Using 199 would miss the tolerance.
    EXPECT_NEAR(e.relative[3], (19.0f / 640) / (200.0f / 640) / 0.5f, 1e-5);
    EXPECT_EQ(e.relative[5], e.orientation[0]);
    EXPECT_EQ(e.relative[6], e.orientation[1]);
    // Without the parent in the list nothing metric is filled.
    v->current.count = 0;
    // `e` still holds the first call's values, such as 400 in `position[2]`, so the zeros below
    // also show that the conversion clears the record.
    VobItem2EventItem(v, &tip, &e);
    EXPECT_EQ(e.metric_width, 0);
    EXPECT_EQ(e.position[2], 0);
    EXPECT_EQ(e.relative[0], 0);
}

// A panel pose from a rotation and translation; P = K [R | t].
struct PanelPose {
    // The two focal lengths differ, so mixing up the axes changes the results.
    cv::Matx33d K{500, 0, 320, 0, 510, 240, 0, 0, 1};
    cv::Vec3d rvec{0.3, -0.2, 0.15};
    cv::Vec3d tvec{-30, 20, 400};
    cv::Matx33d R() const {
        cv::Matx33d r;
        cv::Rodrigues(rvec, r);
        return r;
    }
    // Writes both matrices row by row as 4 x 4: T is [R | t] and P is K [R | t], with the last row
    // 0 0 0 1. It clears the whole source first, fingers and code included, so call it before
    // setting any other field.
    void Fill(PanelSource* p) const {
        std::memset(p, 0, sizeof(*p));
        const cv::Matx33d r = R();
        const cv::Matx33d kr = K * r;
        const cv::Vec3d kt = K * tvec;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                p->pose.T[4 * i + j] = static_cast<float>(r(i, j));
                p->pose.P[4 * i + j] = static_cast<float>(kr(i, j));
            }
            p->pose.T[4 * i + 3] = static_cast<float>(tvec[i]);
            p->pose.P[4 * i + 3] = static_cast<float>(kt[i]);
        }
        p->pose.T[15] = p->pose.P[15] = 1;
    }
    // Projects a point of the panel's plane (z = 0) to pixels without distortion. It goes through
    // OpenCV from the rotation vector and not through P, so it checks the engine's use of P
    // independently.
    cv::Point2d Project(double x, double y) const {
        std::vector<cv::Point3d> obj{{x, y, 0}};
        std::vector<cv::Point2d> img;
        cv::projectPoints(obj, rvec, tvec, K, cv::noArray(), img);
        return img[0];
    }
    Eigen::Quaternionf Quaternion() const {
        Eigen::Matrix3f m;
        const cv::Matx33d r = R();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m(i, j) = static_cast<float>(r(i, j));
        return Eigen::Quaternionf(m);
    }
};

// `q` is in w, x, y, z order. A negative dot product means the two have opposite signs, and the
// expected one is flipped: q = (-1, 0, 0, 0) against the identity gives -1, so -1 is compared with
// -1.
void ExpectSameRotation(const float q[4], const Eigen::Quaternionf& e) {
    // q and -q are the same rotation.
    const float s = (q[0] * e.w() + q[1] * e.x() + q[2] * e.y() + q[3] * e.z()) < 0 ? -1.0f : 1.0f;
    EXPECT_NEAR(q[0], s * e.w(), 1e-5);
    EXPECT_NEAR(q[1], s * e.x(), 1e-5);
    EXPECT_NEAR(q[2], s * e.y(), 1e-5);
    EXPECT_NEAR(q[3], s * e.z(), 1e-5);
}

TEST_F(Events, PanelAgainstProjectPointsAndEigen) {
    const PanelPose pose;
    PanelSource panel;
    pose.Fill(&panel);
    panel.uid = 12;
    panel.flags = PANEL_DETECTED;
    panel.size_x = 80;
    panel.size_y = 50;
    // Each byte becomes two upper-case hex digits with the leading zero kept, so 0x0A reads "0A".
    panel.code[0] = 0x0A;
    panel.code[1] = 0xFF;
    panel.code_length = 2;
    panel.timestamp = 777;
    Event ev;
    ASSERT_EQ(CopyPanel2Event(vob(), &ev, &panel), 0);
    const EventItem& e = ev.item;
    ASSERT_NE(e.code, nullptr);
    EXPECT_STREQ(e.code, "0AFF");
    // This event never enters an EventList, so orbel_free_events will not release its text and the
    // test has to.
    std::free(e.code);
    EXPECT_EQ(ev.type, EVENT_OBJECT);
    EXPECT_EQ(e.id, 12 * 256);
    EXPECT_EQ(e.pose, 38);
    EXPECT_EQ(e.score, 100);
    EXPECT_EQ(e.distinctness, 1);
    EXPECT_EQ(e.orientation_bits, ORI_ALL);
    EXPECT_EQ(e.last_seen, 777u);
    EXPECT_EQ(e.z, 1);
    // The reported point is the projection of the panel's middle, (80 / 2, 50 / 2), and not the
    // middle of a box around its corners.
    const cv::Point2d c = pose.Project(40, 25);
    EXPECT_NEAR(e.x, c.x / kW, 1e-5);
    EXPECT_NEAR(e.y, c.y / kH, 1e-5);
    // Width is the image distance between the midpoints of the left and right edges, height that
    // between the other two edges; under perspective this differs from an upright bounding box.
    EXPECT_NEAR(e.width, cv::norm(pose.Project(0, 25) - pose.Project(80, 25)) / kW, 1e-5);
    EXPECT_NEAR(e.height, cv::norm(pose.Project(40, 0) - pose.Project(40, 50)) / kH, 1e-5);
    const cv::Vec3d centre = pose.R() * cv::Vec3d(40, 25, 0) + pose.tvec;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(e.position[k], centre[k], 1e-3);
    EXPECT_EQ(e.metric_width, 80);
    EXPECT_EQ(e.metric_height, 50);
    ExpectSameRotation(e.spatial_orientation, pose.Quaternion());
    ExpectSameRotation(e.orientation, pose.Quaternion());
}

TEST_F(Events, UnknownFormatPanel) {
    PanelSource panel;
    PanelPose().Fill(&panel);
    panel.uid = 3;
    panel.flags = PANEL_UNKNOWN_FORMAT;
    panel.code_length = 3;
    // code[1] keeps the zero from Fill. It has to appear as "00" in the text, so the length comes
    // from `code_length` and a zero byte does not end the code.
    panel.code[0] = 0x01;
    panel.code[2] = 0xC3;
    panel.timestamp = 5;
    Event ev;
    ASSERT_EQ(CopyPanel2Event(vob(), &ev, &panel), 0);
    EXPECT_STREQ(ev.item.code, "0100C3");
    std::free(ev.item.code);
    EXPECT_EQ(ev.item.pose, 42);
    // The source has uid 3 and a full pose, but a panel of unknown format carries neither an id
    // nor a place, only its code, score and time.
    EXPECT_EQ(ev.item.id, 0);
    EXPECT_EQ(ev.item.z, 0);
    EXPECT_EQ(ev.item.x, 0);
    EXPECT_EQ(ev.item.score, 100);
    EXPECT_EQ(ev.item.last_seen, 5u);
}

TEST_F(Events, PanelFingertip) {
    ASSERT_EQ(orbel_register(38, ORI_0, 1), 0);
    ASSERT_EQ(orbel_register_cond(33, 38, 0.1f, 0.2f, 0.8f, 0.6f, 1), 0);
    const PanelPose pose;
    PanelSource panel;
    pose.Fill(&panel);
    panel.uid = 4;
    panel.size_x = 100;
    panel.size_y = 60;
    panel.timestamp = 99;
    // The caller passes the panel's rotation in, in w, x, y, z order, next to the panel itself.
    const float q[4] = {pose.Quaternion().w(), pose.Quaternion().x(), pose.Quaternion().y(),
                        pose.Quaternion().z()};
    // In order: uid, the panel's uid, x and y on the panel, the angle on the panel, the angle in
    // the image, and the size.
    PanelFingerSource f = {21, 4, 50, 30, 0.4f, -0.7f, 6};
    Event ev;
    ASSERT_EQ(CopyPanelFinger2Event(vob(), &ev, &f, &panel, q), 0);
    const EventItem& e = ev.item;
    // The reported tip lies 2 units beyond the given point along the panel angle: 50 + 2 cos 0.4 =
    // 51.84 and 30 + 2 sin 0.4 = 30.78. Position and relative values follow from this shifted
    // point.
    const double qx = 50 + std::cos(0.4) * 2, qy = 30 + std::sin(0.4) * 2;
    const cv::Point2d tip = pose.Project(qx, qy);
    EXPECT_NEAR(e.x, tip.x / kW, 1e-5);
    EXPECT_NEAR(e.y, tip.y / kH, 1e-5);
    // The size is the projected diagonal from the tip to the point 6 further on both axes, divided
    // by the square root of 2; width and height thus share one pixel length.
    const double d = cv::norm(pose.Project(qx + 6, qy + 6) - tip) / std::sqrt(2.0);
    EXPECT_NEAR(e.width, d / kW, 1e-5);
    EXPECT_NEAR(e.height, d / kH, 1e-5);
    const cv::Vec3d p = pose.R() * cv::Vec3d(qx, qy, 0) + pose.tvec;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(e.position[k], p[k], 1e-3);
    const Eigen::Quaternionf spatial =
        pose.Quaternion() * Eigen::Quaternionf(Eigen::AngleAxisf(0.4f, Eigen::Vector3f::UnitZ()));
    ExpectSameRotation(e.spatial_orientation, spatial);
    // The image angle of -0.7 comes out as a turn of +0.7 about z, with the sign reversed and
    // without the panel's rotation.
    ExpectSameRotation(e.orientation,
                       Eigen::Quaternionf(Eigen::AngleAxisf(0.7f, Eigen::Vector3f::UnitZ())));
    EXPECT_EQ(e.id, 21 * 256);
    EXPECT_EQ(e.parent_id, 4 * 256);
    EXPECT_EQ(e.pose, 33);
    EXPECT_EQ(e.orientation_bits, ORI_ALL);
    EXPECT_NEAR(e.relative[0], (qx / 100 - 0.1) / 0.8, 1e-5);
    // The region's y runs against the panel's, so it is turned round first: (60 - 30.78) / 60 =
    // 0.487, then (0.487 - 0.2) / 0.6 = 0.478.
    EXPECT_NEAR(e.relative[1], ((60 - qy) / 60 - 0.2) / 0.6, 1e-5);
    EXPECT_NEAR(e.relative[3], 6.0 / 100 / 0.8, 1e-6);

    // Outside the region (x below 0.1 of the width, or too high): no event.
    for (float x : {5.0f, 95.0f}) {
        // With the 2-unit shift, 5 becomes 6.84, below 0.1 of the width, and 95 becomes 96.84,
        // beyond the region's end at 0.1 + 0.8 = 0.9.
        PanelFingerSource out = f;
        out.panel_x = x;
        // The pattern makes a write visible: a refused fingertip has to leave the caller's event
        // as it was.
        std::memset(&ev, 0x5a, sizeof(ev));
        EXPECT_EQ(CopyPanelFinger2Event(vob(), &ev, &out, &panel, q), 1) << x;
        EXPECT_EQ(ev.type, 0x5a5a5a5a);  // untouched
    }
    PanelFingerSource high = f;
    high.panel_y = 55;  // 60 - 55 = 5 < 0.2 * 60
    EXPECT_EQ(CopyPanelFinger2Event(vob(), &ev, &high, &panel, q), 1);
}

TEST_F(Events, DepthFingertip) {
    // In order: uid, position (1, 2, 300), size 40, angle 0.5, image point (320, 120), pixels per
    // unit of size, time and the rejection mark. The box is 40 * 2 = 80 pixels; the quaternions
    // take half the angle, 0.25, with opposite signs for space and image.
    const DepthFingerSource d = {6, 1, 2, 300, 40, 0.5f, 320, 120, 2, 1234, 0};
    Event ev;
    EXPECT_EQ(CopyToFFinger2Event(vob(), &ev, &d), 0);
    const EventItem& e = ev.item;
    EXPECT_EQ(e.id, 6 * 256);
    EXPECT_EQ(e.parent_id, 0);
    EXPECT_EQ(e.position[2], 300);
    EXPECT_EQ(e.metric_width, 40);
    EXPECT_FLOAT_EQ(e.x, 0.5f);
    EXPECT_FLOAT_EQ(e.y, 0.25f);
    EXPECT_FLOAT_EQ(e.width, 80.0f / kW);
    EXPECT_FLOAT_EQ(e.height, 80.0f / kH);
    EXPECT_FLOAT_EQ(e.spatial_orientation[0], std::cos(0.25f));
    EXPECT_FLOAT_EQ(e.spatial_orientation[3], std::sin(0.25f));
    EXPECT_FLOAT_EQ(e.orientation[3], -std::sin(0.25f));
    EXPECT_EQ(e.pose, 33);
    EXPECT_EQ(e.orientation_bits, ORI_ALL);
    EXPECT_EQ(e.last_seen, 1234u);
}

TEST_F(Events, UploadRefusesForeignSequences) {
    EXPECT_EQ(Upload2Events(vob(), nullptr), MORVA_INVALID_ARGUMENT);
    // Valid sequence, wrong element size: appending events to it would write past its int
    // elements, so it must be refused and stay empty.
    CvSeq* ints = cvCreateSeq(0, sizeof(CvSeq), sizeof(int), bbstorage);
    EXPECT_EQ(Upload2Events(vob(), ints), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(ints->total, 0);
}

// Best item per pose, orientation and sub-class; moving objects only
// without the best-in-class option.
TEST_F(Events, BestInClassSelection) {
    ASSERT_EQ(orbel_register(11, ORI_0, 1), 0);
    VobItem a = PoseItem(1, 11, 0, 0, 50, 50), b = PoseItem(2, 11, 100, 0, 150, 50),
            c = PoseItem(3, 11, 200, 0, 250, 50, ORI_0_MIRRORED),
            d = PoseItem(4, 14, 300, 0, 350, 50), m = PoseItem(5, 37, 0, 200, 50, 250);
    // `b` now beats `a`, 6 against 4, in the same pose and orientation. `c` survives as the
    // mirrored one and `d` as a child of another pose; `m` drops out as a moving object, which
    // leaves 2, 3, 4 in item order.
    b.scores[0] = 6;
    d.flags |= ITEM_CHILD;
    m.flags = ORI_ALL | ITEM_MOTION;
    pending_items = {a, b, c, d, m};
    ASSERT_GT(Detect(), 0);
    std::vector<int32_t> ids;
    for (uint32_t i = 0; i < list.count; ++i) ids.push_back(list.events[i].item.id / 256);
    EXPECT_EQ(ids, (std::vector<int32_t>{2, 3, 4}));
    // The mark must not outlive the frame's selection, or it would still be set on items kept in
    // the current list.
    for (uint32_t i = 0; i < vob()->current.count; ++i)
        EXPECT_FALSE(vob()->current.items[i].flags & ITEM_MARK);
    orbel_free_events(&list);
    // Every item, but the moving object goes while a pose is seen...
    vob()->flags &= ~VOB_FLAG_BEST_IN_CLASS;
    ASSERT_GT(Detect(), 0);
    EXPECT_EQ(list.object_events, 4u);
    orbel_free_events(&list);
    // ...unless that option is off too.
    vob()->flags &= ~VOB_FLAG_NO_MOTION_IF_POSE;
    ASSERT_GT(Detect(), 0);
    EXPECT_EQ(list.object_events, 5u);
}

// A whole frame: items, then each panel with its fingertips, then the
// transitions and swipes; the panels only for the frame whose library ran.
TEST_F(Events, FrameOrderAndFreshness) {
    ASSERT_EQ(orbel_register(11, ORI_0, 1), 0);
    ASSERT_EQ(orbel_register(38, ORI_0, 1), 0);
    ASSERT_EQ(orbel_register(42, ORI_0, 1), 0);
    ASSERT_EQ(orbel_register_cond(33, 38, 0, 0, 1, 1, 1), 0);
    SetEventDetectorsForTesting(&kDetectors);
    pending_items = {PoseItem(1, 11, 10, 10, 60, 60)};
    // (500, 20) is five times the panel's width of 100 away, so even the full region 0..1 excludes
    // it.
    static PanelFingerSource fingers[2] = {{31, 8, 20, 20, 0, 0, 3}, {32, 8, 500, 20, 0, 0, 3}};
    PanelSource known, unknown, unread;
    PanelPose().Fill(&known);
    known.uid = 8;
    known.flags = PANEL_DETECTED;
    known.size_x = known.size_y = 100;
    known.code_length = 1;
    known.code[0] = 0xAB;
    known.fingers = fingers;  // the second lies outside the panel
    known.finger_count = 2;
    unknown = known;
    unknown.flags = PANEL_UNKNOWN_FORMAT;
    unknown.fingers = nullptr;
    unknown.finger_count = 0;
    // It keeps the copied fingers, so the total of six below also shows that an unreported panel
    // brings no fingertips with it.
    unread = known;
    unread.flags = 0;  // neither read nor unknown: not reported
    panels = {known, unread, unknown};
    panel_result = 0;
    ASSERT_EQ(Detect(), vob()->slot_count);
    // One item, the known panel, its one fingertip inside, the unknown panel, one transition and
    // one swipe.
    ASSERT_EQ(list.count, 6u);
    EXPECT_EQ(list.object_events, 4u);
    EXPECT_EQ(list.transition_events, 1u);
    EXPECT_EQ(list.swipe_events, 1u);
    const int32_t poses[] = {11, 38, 33, 42};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(list.events[i].type, EVENT_OBJECT);
        EXPECT_EQ(list.events[i].item.pose, poses[i]) << i;
    }
    EXPECT_STREQ(list.events[1].item.code, "AB");
    EXPECT_STREQ(list.events[3].item.code, "AB");
    EXPECT_EQ(list.events[2].item.code, nullptr);
    EXPECT_EQ(list.events[4].type, EVENT_TRANSITION);
    EXPECT_EQ(list.events[5].type, EVENT_SWIPE);
    orbel_free_events(&list);
    orbel_free_events(&list);  // the second call finds nothing to free
    EXPECT_EQ(list.events, nullptr);
    EXPECT_EQ(list.count, 0u);

    // The library produced nothing new: its old panels are not reported again.
    panel_result = 1;
    // With the test steps gone too, the pose item is the only event that can remain.
    SetEventDetectorsForTesting(nullptr);
    ASSERT_EQ(Detect(), vob()->slot_count);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.events[0].item.pose, 11);
    orbel_free_events(&list);

    // Without the panel registrations nothing of the panels is reported.
    panel_result = 0;
    ASSERT_EQ(orbel_register(38, ORI_0, -1), 0);
    ASSERT_EQ(orbel_register(42, ORI_0, -1), 0);
    ASSERT_EQ(Detect(), vob()->slot_count);
    EXPECT_EQ(list.count, 1u);
}

TEST_F(Events, DepthFingertipsOnlyForFreshDepthFrames) {
    // A fingertip registered with parent pose 0 has no pose to lie in; its region values are all
    // zero.
    ASSERT_EQ(orbel_register_cond(33, 0, 0, 0, 0, 0, 1), 0);  // depth fingertips (44)
    depth_fingers = {{6, 0, 0, 300, 40, 0, 10, 10, 2, 0, 0}, {7, 0, 0, 310, 40, 0, 20, 10, 2, 0, 0}};
    std::vector<uint16_t> depth(kW * kH, 500);
    frame.format = ORBEL_FORMAT_DEPTH16;
    frame.pixels = depth.data();
    depth_result = 0;
    ASSERT_EQ(Detect(), vob()->slot_count);
    ASSERT_EQ(list.object_events, 2u);
    EXPECT_EQ(list.events[1].item.id, 7 * 256);
    orbel_free_events(&list);
    // `depth_fingers` stays filled, so an empty list shows that the old fingertips are held back
    // by the result alone.
    depth_result = 1;
    ASSERT_EQ(Detect(), vob()->slot_count);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.events, nullptr);
}

// Fingertips that a check discarded are not reported; the others keep
// their order.
TEST_F(Events, RejectedDepthFingertipsAreSkipped) {
    ASSERT_EQ(orbel_register_cond(33, 0, 0, 0, 0, 0, 1), 0);
    // The last value of each row is the rejection mark: 6 and 8 carry it, 7 and 9 do not. Rejected
    // ones at the front and in the middle show that the scan goes on past them.
    depth_fingers = {{6, 0, 0, 300, 40, 0, 10, 10, 2, 0, 1},
                     {7, 0, 0, 310, 40, 0, 20, 10, 2, 0, 0},
                     {8, 0, 0, 320, 40, 0, 30, 10, 2, 0, 1},
                     {9, 0, 0, 330, 40, 0, 40, 10, 2, 0, 0}};
    std::vector<uint16_t> depth(kW * kH, 500);
    frame.format = ORBEL_FORMAT_DEPTH16;
    frame.pixels = depth.data();
    depth_result = 0;
    ASSERT_EQ(Detect(), vob()->slot_count);
    ASSERT_EQ(list.object_events, 2u);
    EXPECT_EQ(list.events[0].item.id, 7 * 256);
    EXPECT_EQ(list.events[1].item.id, 9 * 256);
}

// The texts of listed events are freed with the array (LeakSanitizer
// checks); the count is read before the counters are cleared.
TEST(FreeEvents, FreesTextsAndArray) {
    // No engine is started in this test, so releasing has to work without one, for a null list and
    // for an empty one alike.
    orbel_free_events(nullptr);
    EventList empty = {};
    orbel_free_events(&empty);
    EventList list = {};
    list.count = list.object_events = 3;
    list.events = static_cast<Event*>(std::calloc(3, sizeof(Event)));
    // Steps by two, so the middle event keeps its null text from calloc; the release has to pass
    // over it and still reach the third.
    for (int i = 0; i < 3; i += 2) {
        list.events[i].item.code = static_cast<char*>(std::malloc(8));
        std::strcpy(list.events[i].item.code, "C0DE");
    }
    orbel_free_events(&list);
    EXPECT_EQ(list.events, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.object_events, 0u);
    orbel_free_events(&list);
}

}  // namespace
