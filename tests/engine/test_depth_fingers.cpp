// The depth finger library behind the public interface: format-5 frames with
// the depth-fingertip detector registered reach the library through the
// engine's adapter (lazy start, restart at a new size, millimetres into
// tenths, the mode from the tracking setting) and come back as events.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/items.h"
#include "engine/orbel.h"
#include "engine/vob.h"
#include "tof/tof.h"
#include "tools/depthgen/depthgen.h"

using namespace orbel;

namespace {

class DepthFingers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(orbel_init(), 0);
        ASSERT_EQ(orbel_register_cond(33, 0, 0, 0, 0, 0, 1), 0);  // the depth fingertip
    }
    void TearDown() override {
        orbel_free_events(&list);
        orbel_unload();
    }
    int32_t Detect(const cv::Mat& mm, uint64_t timestamp, const depthgen::Camera& c) {
        FrameInput f;
        std::memset(&f, 0, sizeof(f));
        f.timestamp = timestamp;
        f.width = uint16_t(mm.cols);
        f.height = uint16_t(mm.rows);
        f.fx = c.fx, f.fy = c.fy, f.cx = c.cx, f.cy = c.cy;
        f.format = ORBEL_FORMAT_DEPTH16;
        f.pixels = mm.ptr<uint16_t>();
        orbel_free_events(&list);
        return orbel_detect(&f, &list);
    }
    int32_t Detect(const depthgen::Frame& fr) { return Detect(fr.depth, fr.timestamp, cam); }
    static Vob* vob() { return global_vob; }
    depthgen::Camera cam;
    EventList list{};
};

}  // namespace

// The first depth frame starts the library and is analysed at once; the
// sensor's millimetres arrive as tenths, near depths raised to 190 mm and
// far ones dropped.
TEST_F(DepthFingers, FirstFrameStartsTheLibrary) {
    EXPECT_EQ(vob()->tof_frame, nullptr);
    cv::Mat mm = depthgen::Render(depthgen::Scene(), cam, 1).depth;
    mm.at<uint16_t>(225, 30) = 120;  // too near: 190 mm
    mm.at<uint16_t>(225, 31) = 700;  // too far: none
    mm.at<uint16_t>(225, 32) = 650;
    ASSERT_GE(Detect(mm, 1000000, cam), 0);
    const TofFrame* f = vob()->tof_frame;
    ASSERT_NE(f, nullptr);
    ASSERT_NE(vob()->tof_work_frame, nullptr);
    EXPECT_EQ(f->width, 448);
    EXPECT_EQ(f->height, 450);
    EXPECT_EQ(f->timestamp, 1000000u);
    EXPECT_EQ(f->calibration.K[0], 180);
    EXPECT_EQ(f->depth[225 * 448 + 30], 1900);
    EXPECT_EQ(f->depth[225 * 448 + 31], 0);
    EXPECT_EQ(f->depth[225 * 448 + 32], 6500);
    const int i = 300 * 448 + 224;  // on the arm
    EXPECT_EQ(f->depth[i], mm.at<uint16_t>(300, 224) * 10);
    EXPECT_GT(f->hand.area, 0);
}

// A new image size closes and restarts the library in the same call; the
// uid counter is not reset.
TEST_F(DepthFingers, SizeChangeRestarts) {
    ASSERT_GE(Detect(depthgen::Render(depthgen::Scene(), cam, 1).depth, 1000000, cam), 0);
    const TofFrame* before = vob()->tof_frame;
    ASSERT_NE(before, nullptr);
    next_uid = 500;
    depthgen::Camera small = cam;
    small.width = 224, small.height = 225, small.fx = small.fy = 90, small.cx = 112,
    small.cy = 112.5, small.valid_radius = 107;
    depthgen::Frame f = depthgen::Render(depthgen::Scene(), small, 2);
    ASSERT_GE(Detect(f.depth, 2000000, small), 0);
    ASSERT_NE(vob()->tof_frame, nullptr);
    EXPECT_EQ(vob()->tof_frame->width, 224);
    EXPECT_EQ(vob()->tof_work_frame->height, 225);
    EXPECT_EQ(vob()->tof_frame->timestamp, 2000000u);
    EXPECT_GE(next_uid, 500);
    // And back.
    ASSERT_GE(Detect(depthgen::Render(depthgen::Scene(), cam, 3).depth, 3000000, cam), 0);
    EXPECT_EQ(vob()->tof_frame->width, 448);
}

// The engine's reset closes the library; the next depth frame starts it.
TEST_F(DepthFingers, ResetClosesTheLibrary) {
    ASSERT_GE(Detect(depthgen::Render(depthgen::Scene(), cam, 1)), 0);
    ASSERT_NE(vob()->tof_frame, nullptr);
    ASSERT_EQ(orbel_init(), 0);
    EXPECT_EQ(vob()->tof_frame, nullptr);
    EXPECT_EQ(Hallik_CloseDetection(), MORVA_UNINITIALIZED);
    ASSERT_EQ(orbel_register_cond(33, 0, 0, 0, 0, 0, 1), 0);
    ASSERT_GE(Detect(depthgen::Render(depthgen::Scene(), cam, 2)), 0);
    EXPECT_NE(vob()->tof_frame, nullptr);
}
