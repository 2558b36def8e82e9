// Generated depth frames loaded into the library's frames as the engine's
// adapter would: millimetres into tenths with the limits 190 and 650 mm,
// the generator's camera as the calibration.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "tof/state.h"
#include "tof/tof.h"
#include "toolkit/geometry/pixel_convert.h"
#include "tools/depthgen/depthgen.h"

namespace tof_test {

using namespace orbel;

constexpr int32_t kMode = TOF_HOLO | TOF_HOLO_EDGE;  // the engine's mode with tracking
constexpr int32_t kModeNoTracking = kMode | TOF_NO_TRACKING;

inline Morva_CalInt CalibrationOf(const depthgen::Camera& cam) {
    Morva_CalInt cal = {};
    cal.K[0] = float(cam.fx);
    cal.K[2] = float(cam.cx);
    cal.K[4] = float(cam.fy);
    cal.K[5] = float(cam.cy);
    cal.K[8] = 1;
    return cal;
}

inline void LoadDepth(const cv::Mat& mm, TofFrame* frame) {
    ASSERT_EQ(mm.type(), CV_16UC1);
    ASSERT_EQ(mm.cols, frame->width);
    ASSERT_EQ(mm.rows, frame->height);
    ASSERT_TRUE(mm.isContinuous());
    Morva_Depth_Hololens_16to16(mm.ptr<uint16_t>(), mm.cols, mm.rows, 190, 650, frame->depth);
}

// A running library for the generator's camera; closed at the end.
class Library : public ::testing::Test {
  protected:
    void SetUp() override { Start(cam); }
    void TearDown() override {
        Hallik_SetStageHookForTesting(nullptr);
        Hallik_CloseDetection();
    }
    void Start(const depthgen::Camera& c) {
        const Morva_CalInt cal = CalibrationOf(c);
        ASSERT_EQ(Hallik_InitDetection(c.width, c.height, &cal, 190, 650, &work, &newest), 0);
    }
    // Loads the frame into the work frame and runs it.
    Morva_Error Run(const depthgen::Frame& f, int32_t mode = kMode) {
        LoadDepth(f.depth, work);
        return Hallik_FindFingers(&newest, &work, f.timestamp, mode, &uid);
    }
    depthgen::Camera cam;
    TofFrame* work = nullptr;
    TofFrame* newest = nullptr;
    int32_t uid = 1;
};

inline depthgen::Frame Render(const depthgen::Scene& s, uint64_t seed = 1,
                              const depthgen::Camera& cam = depthgen::Camera()) {
    return depthgen::Render(s, cam, seed);
}

}  // namespace tof_test
