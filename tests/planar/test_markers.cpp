// Square markers on rendered frames: found, read, posed and tracked with the
// marker flag set; refused poses; bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "planar/detection.h"
#include "planar/formats.h"
#include "planar/frames.h"
#include "planar/groups.h"
#include "planar/header_code.h"
#include "planar/markers.h"
#include "planar/metric_words.h"
#include "planar/stages.h"
#include "planar/marker_scene.h"

namespace orbel {
namespace {

namespace ms = marker_scene;

// Codes of each format's length; byte 1's high nibble 3: printed at the
// format's own size.
std::vector<uint8_t> CodeFor(int format, uint8_t salt = 0) {
    const std::vector<uint8_t> base = {0x13, 0x31, static_cast<uint8_t>(0x5A ^ salt), 0xC3, 0x0F, 0x96};
    return std::vector<uint8_t>(base.begin(), base.begin() + ms::FormatLayout(format).data_bytes);
}

ms::Marker MarkerAt(int format, cv::Vec3d at, double pitch, double yaw, double roll,
                    const std::vector<uint8_t>& code) {
    ms::Marker m;
    m.format = format;
    m.code = code;
    const float s = ms::FormatLayout(format).side * ms::Scale(code);
    m.pose = ms::LookAt({s / 2, s / 2}, at, pitch, yaw, roll);
    return m;
}

// The camera pose of 4 coplanar correspondences by OpenCV: IPPE, then
// Levenberg-Marquardt on the same points.
void PeerPose(const PlanarRecord& m, cv::Matx33d* R, cv::Vec3d* t) {
    std::vector<cv::Point3f> obj;
    std::vector<cv::Point2f> img;
    for (int i = 0; i < m.regions.count; ++i) {
        const Morva_Region& g = m.regions.items[i];
        const Morva_Point3f p = RegionMetric(g);
        obj.push_back({p.x, p.y, p.z});
        img.push_back({g.gcx, g.gcy});
    }
    cv::Mat rvec, tvec;
    ASSERT_TRUE(cv::solvePnP(obj, img, cv::Mat(ms::K()), cv::noArray(), rvec, tvec, false,
                             cv::SOLVEPNP_IPPE));
    cv::solvePnPRefineLM(obj, img, cv::Mat(ms::K()), cv::noArray(), rvec, tvec);
    cv::Mat Rm;
    cv::Rodrigues(rvec, Rm);
    *R = cv::Matx33d(Rm);
    *t = cv::Vec3d(tvec);
}

cv::Matx33d RotationOf(const PlanarRecord& m) {
    const float* T = m.pose.T;
    return {T[0], T[1], T[2], T[4], T[5], T[6], T[8], T[9], T[10]};
}
cv::Vec3d TranslationOf(const PlanarRecord& m) {
    return {m.pose.T[3], m.pose.T[7], m.pose.T[11]};
}

// Angle of the rotation between a and b, degrees.
double AngleBetween(const cv::Matx33d& a, const cv::Matx33d& b) {
    const cv::Matx33d d = a.t() * b;
    const double c = std::max(-1.0, std::min(1.0, (cv::trace(d) - 1) / 2));
    return std::acos(c) * 180 / CV_PI;
}

// A started library fed rendered frames with the marker flag.
class Markers : public ::testing::Test {
protected:
    void SetUp() override {
        const Morva_CalInt cal = ms::Calibration();
        ASSERT_EQ(Brenn_InitDetection(ms::kW, ms::kH, &cal, 0, 0, 2, 0, &newest_, &work_), 0);
    }
    void TearDown() override { Brenn_CloseDetection(); }

    int32_t Feed(const cv::Mat& image, uint32_t flags = FIND_MARKERS) {
        std::memcpy(work_->image, image.data, static_cast<size_t>(ms::kW) * ms::kH);
        return Brenn_FindPlanars(&newest_, &work_, 1000 * ++frames_, flags, &uid_);
    }
    const PlanarRecord* Detected(const std::vector<uint8_t>& code) const {
        for (int i = 0; i < newest_->marker_count; ++i) {
            const PlanarRecord& m = newest_->markers[i];
            if ((m.flags & PLANAR_DETECTED) && m.code_length == code.size() &&
                std::memcmp(m.code, code.data(), code.size()) == 0)
                return &m;
        }
        return nullptr;
    }

    DetectionFrame* newest_ = nullptr;
    DetectionFrame* work_ = nullptr;
    int32_t uid_ = 1;
    uint64_t frames_ = 0;
};

// Pose checks of a read marker: against OpenCV on the same corners, and
// against the rendered truth.
void ExpectPose(const PlanarRecord& m, const ms::Truth& truth, const ms::Pose& pose) {
    cv::Matx33d R;
    cv::Vec3d t;
    PeerPose(m, &R, &t);
    EXPECT_LT(AngleBetween(RotationOf(m), R), 0.2);
    EXPECT_LT(cv::norm(TranslationOf(m) - t), 0.002 * cv::norm(t));
    EXPECT_LT(AngleBetween(RotationOf(m), pose.R), 2.0);
    EXPECT_LT(cv::norm(TranslationOf(m) - pose.t), 0.02 * cv::norm(pose.t));
    EXPECT_GE(m.pose.residue, 0.0f);
    // Each corner sits on its rendered fiducial and carries its position.
    for (int k = 0; k < 4; ++k) {
        bool found = false;
        for (int i = 0; i < 4 && !found; ++i) {
            const Morva_Region& g = m.regions.items[i];
            const Morva_Point3f p = RegionMetric(g);
            if (std::hypot(p.x - truth.metric[k].x, p.y - truth.metric[k].y) > 1e-3f) continue;
            found = true;
            EXPECT_LT(std::hypot(g.gcx - truth.corners[k].x, g.gcy - truth.corners[k].y), 1.0f)
                << "corner " << k;
        }
        EXPECT_TRUE(found) << "corner " << k;
    }
}

class EveryFormat : public Markers, public ::testing::WithParamInterface<int> {};

TEST_P(EveryFormat, FoundReadAndPosedInSeveralPoses) {
    struct View {
        cv::Vec3d at;
        double pitch, yaw, roll;
    };
    const View views[] = {
        {{0, 0, 330}, 0, 0, 0},
        {{-40, 20, 360}, 0, 35, 20},
        {{30, -20, 340}, -30, 0, 120},
        {{10, 10, 300}, 20, -20, 200},
    };
    const int format = GetParam();
    for (const View& v : views) {
        SCOPED_TRACE(::testing::Message() << "format " << format << " roll " << v.roll);
        const std::vector<uint8_t> code = CodeFor(format);
        const ms::Marker marker = MarkerAt(format, v.at, v.pitch, v.yaw, v.roll, code);
        std::vector<ms::Truth> truth;
        const cv::Mat image = ms::Render({marker}, &truth);
        // Views far apart: each frame on its own.
        ASSERT_GE(Feed(image, FIND_MARKERS | FIND_NO_TRACKING), 0);
        ASSERT_EQ(newest_->marker_count, 1);
        const PlanarRecord* m = Detected(code);
        ASSERT_NE(m, nullptr);
        EXPECT_NE(m->uid, 0);
        EXPECT_FLOAT_EQ(m->size_x, truth[0].side);
        ExpectPose(*m, truth[0], marker.pose);
    }
}

INSTANTIATE_TEST_SUITE_P(Markers, EveryFormat, ::testing::Range(0, static_cast<int>(MARKER_FORMAT_COUNT)));

TEST_F(Markers, NothingRunsWithoutTheMarkerFlag) {
    const std::vector<uint8_t> code = CodeFor(0);
    const cv::Mat image = ms::Render({MarkerAt(0, {0, 0, 330}, 0, 0, 0, code)}, nullptr);
    ASSERT_GE(Feed(image, FIND_PANELS), 0);
    EXPECT_EQ(newest_->marker_count, 0);
    ASSERT_GE(Feed(image), 0);
    EXPECT_NE(Detected(code), nullptr);
}

TEST_F(Markers, SizeExponentScalesTheMarker) {
    std::vector<uint8_t> code = CodeFor(2);
    code[1] = 0x41;  // exponent 4: twice the format's side
    const ms::Marker marker = MarkerAt(2, {0, 0, 660}, 10, 25, 40, code);
    std::vector<ms::Truth> truth;
    ASSERT_GE(Feed(ms::Render({marker}, &truth)), 0);
    const PlanarRecord* m = Detected(code);
    ASSERT_NE(m, nullptr);
    EXPECT_FLOAT_EQ(m->size_x, 2 * 47.5f);
    EXPECT_FLOAT_EQ(m->size_y, 2 * 47.5f);
    ExpectPose(*m, truth[0], marker.pose);
}

TEST_F(Markers, UnreadMarkersStayListedWithoutIdentity) {
    // Every format switched off: the square and its corners are found, the
    // code is not.
    const std::vector<uint8_t> code = CodeFor(0);
    const cv::Mat image = ms::Render({MarkerAt(0, {0, 0, 330}, 0, 20, 10, code)}, nullptr);
    SwitchMarkerFormats(-1, 0);
    const int32_t rc = Feed(image);
    CreateMarkerFormats();
    ASSERT_GE(rc, 0);
    ASSERT_EQ(newest_->marker_count, 1);
    const PlanarRecord& m = newest_->markers[0];
    EXPECT_EQ(m.flags & PLANAR_DETECTED, 0u);
    EXPECT_EQ(m.uid, 0);
    EXPECT_EQ(m.code_length, 0);
    EXPECT_EQ(m.regions.count, 4);
}

// Frame after frame: a moved marker keeps its uid; one whose code is
// painted over takes over the previous marker's code and uid; one with a
// damaged corner fiducial is completed from the previous frame.
TEST_F(Markers, TrackedAcrossFrames) {
    const std::vector<uint8_t> code = CodeFor(0);
    struct Step {
        const char* what;
        cv::Vec3d at;
        double yaw;
        std::vector<ms::Patch> patches;
        uint32_t tracked;  // PLANAR_TRACKED expected
    };
    const std::vector<ms::Patch> no_code = {{{13.0f, -6.5f, 41.5f, 81.0f}, 220},
                                            {{-6.5f, 13.0f, 81.0f, 41.5f}, 220}};
    // A slice off the left of corner (0, 0)'s fiducial: no longer round.
    const std::vector<ms::Patch> cut = {{{-7.0f, -7.0f, 4.0f, 14.0f}, 220}};
    const Step steps[] = {
        {"first", {0, 0, 330}, 10, {}, 0},
        {"moved", {3, 2, 330}, 11, {}, 0},
        {"code painted over", {6, 4, 331}, 12, no_code, 0},
        {"fiducial cut", {9, 6, 332}, 13, cut, PLANAR_TRACKED},
        {"whole again", {12, 8, 333}, 14, {}, 0},
    };
    {
        // Painted over, the code cannot be read on its own.
        ms::Marker alone = MarkerAt(0, steps[2].at, 0, steps[2].yaw, 0, code);
        alone.patches = no_code;
        ASSERT_GE(Feed(ms::Render({alone}, nullptr), FIND_MARKERS | FIND_NO_TRACKING), 0);
        ASSERT_EQ(Detected(code), nullptr);
    }
    int32_t uid = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        ms::Marker marker = MarkerAt(0, st.at, 0, st.yaw, 0, code);
        marker.patches = st.patches;
        std::vector<ms::Truth> truth;
        ASSERT_GE(Feed(ms::Render({marker}, &truth)), 0);
        const PlanarRecord* m = Detected(code);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->flags & PLANAR_TRACKED, st.tracked);
        if (uid == 0) uid = m->uid;
        EXPECT_EQ(m->uid, uid);
        ASSERT_EQ(m->regions.count, 4);
        cv::Matx33d R;
        cv::Vec3d t;
        PeerPose(*m, &R, &t);
        EXPECT_LT(AngleBetween(RotationOf(*m), R), 0.2);
        EXPECT_LT(cv::norm(TranslationOf(*m) - marker.pose.t), 0.03 * cv::norm(marker.pose.t));
    }
}

// A read marker, its corners as detected: the pose is accepted. Corners that
// no rigid pose explains are refused with a positive code and the marker
// loses its detected bit; so does a degenerate quadrilateral.
TEST_F(Markers, RefusedPosesReportAPositiveCode) {
    const std::vector<uint8_t> code = CodeFor(0);
    ASSERT_GE(Feed(ms::Render({MarkerAt(0, {0, 0, 330}, 0, 25, 15, code)}, nullptr)), 0);
    const PlanarRecord* read = Detected(code);
    ASSERT_NE(read, nullptr);
    struct Case {
        const char* what;
        float dx, dy;   // moved corner 0
        bool collapse;  // every corner on corner 0
        bool accepted;
    };
    const Case cases[] = {
        {"as detected", 0, 0, false, true},
        {"a corner 25 px off", 25, -12, false, false},
        {"all corners on one point", 0, 0, true, false},
    };
    std::vector<Morva_Region> storage(kMaxRegions);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlanarRecord m = *read;
        m.regions.items = storage.data();
        std::memcpy(storage.data(), read->regions.items, 4 * sizeof(Morva_Region));
        m.regions.items[0].gcx += c.dx;
        m.regions.items[0].gcy += c.dy;
        if (c.collapse)
            for (int i = 1; i < 4; ++i) {
                m.regions.items[i].gcx = m.regions.items[0].gcx;
                m.regions.items[i].gcy = m.regions.items[0].gcy;
            }
        const int32_t rc = CalculateMarkerTransforms(newest_, &m, nullptr);
        if (c.accepted) {
            EXPECT_EQ(rc, 0);
            EXPECT_NE(m.flags & PLANAR_DETECTED, 0u);
        } else {
            EXPECT_GT(rc, 0);
            EXPECT_EQ(m.flags & PLANAR_DETECTED, 0u);
        }
    }
}

// An unread marker on a previous marker's place takes over its code and uid
// only when the taken-over corners give an accepted pose.
TEST_F(Markers, TakeOverNeedsAnAcceptedPose) {
    const std::vector<uint8_t> code = CodeFor(0);
    ASSERT_GE(Feed(ms::Render({MarkerAt(0, {0, 0, 330}, 0, 25, 15, code)}, nullptr)), 0);
    const PlanarRecord* q = Detected(code);
    ASSERT_NE(q, nullptr);
    struct Case {
        const char* what;
        float dx, dy;  // corner 0 moved, within the gate
        bool taken;
    };
    const Case cases[] = {{"consistent corners", 0, 0, true}, {"a corner 25 px off", 25, -12, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DetectionFrame* cur = work_;
        Brenn_ResetFrame(cur);
        PlanarRecord* r = &cur->markers[0];
        r->code_length = 0;  // not read
        r->regions.count = 4;
        for (int i = 0; i < 4; ++i) {
            r->regions.items[i] = q->regions.items[i];
            SetRegionMetric(&r->regions.items[i], 0, 0, 0);
            r->regions.items[i].gcx += 1.5f;
        }
        r->regions.items[0].gcx += c.dx;
        r->regions.items[0].gcy += c.dy;
        cur->marker_count = 1;
        int32_t uid = 100;
        ASSERT_EQ(TrackMarkers(cur, newest_->markers, newest_->marker_count, 0, &uid), 0);
        if (c.taken) {
            EXPECT_EQ(r->uid, q->uid);
            EXPECT_EQ(r->code_length, q->code_length);
            EXPECT_NE(r->flags & PLANAR_DETECTED, 0u);
        } else {
            EXPECT_EQ(r->uid, 0);
            EXPECT_EQ(r->code_length, 0);
            EXPECT_EQ(r->flags & PLANAR_DETECTED, 0u);
            EXPECT_EQ(uid, 100);  // no new identity for a dropped marker
        }
    }
}

// Two markers of one group in one frame: tagged, and the second's pose
// derived from the joint fit.
TEST_F(Markers, GroupMembersGetTheJointPose) {
    const std::vector<uint8_t> a = CodeFor(0, 0x01), b = CodeFor(0, 0x02);
    // b's frame is a's moved by 110 units along x.
    float to_a[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float to_b[16] = {1, 0, 0, -110, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ASSERT_EQ(AddPlanarSpec(9, to_a, a.data(), static_cast<int32_t>(a.size()), 0, 0), 0);
    ASSERT_EQ(AddPlanarSpec(9, to_b, b.data(), static_cast<int32_t>(b.size()), 0, 0), 0);
    ms::Marker ma = MarkerAt(0, {-75, 0, 420}, 0, 15, 0, a);
    ms::Marker mb = ma;
    mb.code = b;
    // The same rigid frame, shifted along its x: marker (x, y) of b is
    // marker (x + 110, y) of a.
    mb.pose.t = ma.pose.t + ma.pose.R * cv::Vec3d(110, 0, 0);
    std::vector<ms::Truth> truth;
    ASSERT_GE(Feed(ms::Render({ma, mb}, &truth)), 0);
    const PlanarRecord* ra = Detected(a);
    const PlanarRecord* rb = Detected(b);
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(ra->group_id, 9);
    EXPECT_EQ(rb->group_id, 9);
    EXPECT_NE((ra->flags | rb->flags) & PLANAR_GROUP_A, 0u);
    EXPECT_EQ((ra->flags | rb->flags) & PLANAR_GROUP_B, 0u);
    for (const auto& [rec, pose] : {std::make_pair(ra, ma.pose), std::make_pair(rb, mb.pose)}) {
        EXPECT_LT(AngleBetween(RotationOf(*rec), pose.R), 2.0);
        EXPECT_LT(cv::norm(TranslationOf(*rec) - pose.t), 0.02 * cv::norm(pose.t));
    }
}

TEST(MarkerInput, AreaLimitsFollowTheShorterSide) {
    struct Case {
        int32_t w, h, min_area, max_area;
    };
    const Case cases[] = {{640, 480, 187, 57600}, {1280, 720, 281, 129600}, {320, 240, 150, 14400},
                          {480, 640, 187, 57600}};
    for (const Case& c : cases) {
        DetectionFrame a{}, b{};
        b.width = c.w, b.height = c.h;
        AdaptMinMaxMkrArea(&a, &b);
        EXPECT_EQ(a.mkr_min_area, c.min_area) << c.w << "x" << c.h;
        EXPECT_EQ(b.mkr_max_area, c.max_area) << c.w << "x" << c.h;
    }
    AdaptMinMaxMkrArea(nullptr, nullptr);  // nothing to do
}

TEST_F(Markers, BadInputIsRefusedAndChangesNothing) {
    int32_t uid = 7;
    EXPECT_EQ(FindMarkers(nullptr, nullptr, FIND_MARKERS, &uid), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(FindMarkers(work_, newest_, FIND_MARKERS, nullptr), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(TrackMarkers(work_, newest_->markers, -1, 0, &uid), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(TrackMarkers(work_, nullptr, 3, 0, &uid), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(TrackMarkers(work_, newest_->markers, kMaxPlanars + 1, 0, &uid), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(CalculateMarkerTransforms(nullptr, &work_->markers[0], nullptr), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(CalculateMarkerTransforms(work_, nullptr, nullptr), MORVA_INVALID_ARGUMENT);
    int32_t count = 5;
    EXPECT_EQ(ResuscitateMarkerFiducials(work_, nullptr, &count), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(uid, 7);

    // The reader wants exactly four corners.
    CodeBuffers buffers;
    PlanarRecord& m = work_->markers[0];
    m.regions.count = 3;
    EXPECT_EQ(ReadMarkerCode(&buffers, &m, work_->image, work_->mkr_binary, ms::kW, ms::kH),
              MORVA_INVALID_ARGUMENT);
    m.regions.count = 4;
    EXPECT_EQ(ReadMarkerCode(nullptr, &m, work_->image, work_->mkr_binary, ms::kW, ms::kH),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(ReadMarkerCode(&buffers, &m, nullptr, work_->mkr_binary, ms::kW, ms::kH),
              MORVA_INVALID_ARGUMENT);
    m.regions.count = 0;
}

// Corners whose sampled code leaves the image: unreadable, never out of
// bounds.
TEST_F(Markers, CornersNearTheBorderReadNothingOutside) {
    CodeBuffers buffers;
    PlanarRecord& m = work_->markers[0];
    std::memset(work_->image, 200, static_cast<size_t>(ms::kW) * ms::kH);
    std::memset(work_->mkr_binary, 1, static_cast<size_t>(ms::kW) * ms::kH);
    const float corners[4][2] = {{1, 1}, {1, 60}, {60, 60}, {60, 1}};
    m.regions.count = 4;
    for (int i = 0; i < 4; ++i) {
        m.regions.items[i] = Morva_Region{};
        m.regions.items[i].gcx = corners[i][0];
        m.regions.items[i].gcy = corners[i][1];
    }
    m.uid = 5;
    EXPECT_EQ(ReadMarkerCode(&buffers, &m, work_->image, work_->mkr_binary, ms::kW, ms::kH),
              MORVA_READ_FAILURE);
    EXPECT_EQ(m.uid, 0);
    EXPECT_EQ(m.flags & PLANAR_DETECTED, 0u);
    m.regions.count = 0;
}

}  // namespace
}  // namespace orbel
