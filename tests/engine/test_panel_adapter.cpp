// The engine's panel adapter: lazy start and restart on a size change, the
// row-by-row image copy, the flags word and its predictive bit, the hand-over
// of panels to the event conversion, and the close.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/core/core_c.h>

#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/items.h"
#include "engine/vob.h"
#include "planar/detection.h"
#include "planar/frames.h"
#include "planar/pool.h"

using namespace orbel;

namespace {

// Both vectors gain one entry per fiducial pass, so entry i belongs to the i-th frame that reached
// the stages. They outlive a single test, which is why SetUp clears them.
std::vector<uint32_t> flags_seen;
std::vector<uint64_t> image_sums;

int32_t Fiducials(DetectionFrame* w, const DetectionFrame*, uint32_t flags, int32_t* p, uint32_t, int32_t* c) {
    flags_seen.push_back(flags);
    uint64_t s = 0;
    // The weight depends on the position: pixel 0 counts once, pixel 250 counts 251 times and
    // pixel 251 once again. A shifted row or two swapped pixels therefore change the sum, which a
    // plain total would miss.
    for (int32_t i = 0; i < w->width * w->height; ++i) s += w->image[i] * uint64_t(i % 251 + 1);
    image_sums.push_back(s);
    *p = *c = 0;
    return 0;
}
int32_t Panels(DetectionFrame* f, const DetectionFrame*, uint32_t, int32_t* uid) {
    f->panel_count = 1;
    PlanarRecord& p = f->panels[0];
    // The uid comes from the caller's counter. SetUp starts that at 1, so the first panel of a
    // test gets 1 and leaves 2 behind.
    p.uid = GetNewUID(uid);
    p.flags = PLANAR_DETECTED;
    p.size_x = 270, p.size_y = 180;
    p.code_length = 3;
    p.code[0] = 1, p.code[1] = 0xCA, p.code[2] = 0xFE;
    // Two fingers are announced but only the second is filled, so a hand-over that copied just the
    // first would be caught.
    p.finger_count = 2;
    p.fingers[1].uid = 77, p.fingers[1].panel_x = 12.5f, p.fingers[1].width = 3;
    return 0;
}
int32_t None(DetectionFrame*, const DetectionFrame*, uint32_t, int32_t*) {
    return 0;
}
int32_t NoFingers(PlanarRecord*, const PlanarRecord*, int32_t*, uint32_t, DetectionFrame*) {
    return 0;
}
// NoFingers leaves the panel record untouched, so the fingers written by Panels survive to the
// hand-over.
const PlanarStages kStages = {None, Fiducials, Panels, NoFingers};

class PanelAdapter : public ::testing::Test {
  protected:
    void SetUp() override {
        flags_seen.clear();
        image_sums.clear();
        SetPlanarStagesForTesting(&kStages);
        // The zeroed Vob starts with no image, no panel frames and no flags. It comes from calloc,
        // so TearDown must return it with free.
        vob = static_cast<Vob*>(std::calloc(1, sizeof(Vob)));
        global_vob = vob;
        std::memset(&cal, 0, sizeof cal);
        cal.K[0] = cal.K[4] = 400, cal.K[8] = 1;
        // The vob only borrows this pointer; cal is a fixture member and so outlives each use.
        vob->current.calibration = &cal;
        next_uid = 1;
    }
    void TearDown() override {
        // Closing comes before the vob is freed, because the next line reads the vob to see that
        // the frame pointer was reset. It must also return 0 when the library was never started,
        // as after the refused images.
        EXPECT_EQ(ClosePanelLibrary(), 0);
        EXPECT_EQ(vob->panel_frame, nullptr);
        if (vob->image) cvReleaseImage(&vob->image);
        global_vob = nullptr;
        std::free(vob);
        SetPlanarStagesForTesting(nullptr);
    }
    // An 8-bit image whose rows are padded to a multiple of 4 bytes.
    void SetImage(int w, int h, int seed) {
        if (vob->image) cvReleaseImage(&vob->image);
        vob->image = cvCreateImage(cvSize(w, h), IPL_DEPTH_8U, 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < vob->image->widthStep; ++x)
                vob->image->imageData[y * vob->image->widthStep + x] =
                    static_cast<char>(x < w ? (x * 7 + y * 13 + seed) & 0xFF : 0xEE);
    }
    // This uses the weights of Fiducials, but reads through widthStep and numbers the pixels as if
    // the rows were packed. With 37-pixel rows, the first pixel of row 1 is read at byte 40 and
    // weighs 38, so the sums agree only if the copy drops the padding.
    uint64_t ExpectedSum() const {
        const IplImage* im = vob->image;
        uint64_t s = 0;
        for (int y = 0; y < im->height; ++y)
            for (int x = 0; x < im->width; ++x)
                s += static_cast<uint8_t>(im->imageData[y * im->widthStep + x]) * uint64_t((y * im->width + x) % 251 + 1);
        return s;
    }
    int Frame(uint64_t t) {
        vob->current.timestamp = t;
        return PlanarDetection(vob);
    }
    Vob* vob = nullptr;
    Morva_CalInt cal;
};

}  // namespace

TEST_F(PanelAdapter, StartsLazilyAndCopiesPaddedRows) {
    SetImage(37, 20, 1);  // 37-byte rows padded to 40
    // Without padding, a single block copy would pass too and the test would prove nothing.
    ASSERT_GT(vob->image->widthStep, 37);
    EXPECT_EQ(vob->panel_frame, nullptr);
    ASSERT_EQ(Frame(2000000), 0);
    ASSERT_NE(vob->panel_frame, nullptr);
    ASSERT_NE(vob->panel_work_frame, nullptr);
    EXPECT_EQ(orbel::brenn_n_threads, 4);
    ASSERT_EQ(image_sums.size(), 1u);
    EXPECT_EQ(image_sums[0], ExpectedSum());
    EXPECT_EQ(vob->panel_frame->calibration.K[0], 400);
    EXPECT_EQ(vob->panel_frame->panels[0].uid, 1);
    EXPECT_EQ(next_uid, 2);
}

TEST_F(PanelAdapter, RestartsOnASizeChange) {
    SetImage(64, 48, 2);
    ASSERT_EQ(Frame(2000000), 0);
    SetImage(80, 60, 3);
    ASSERT_EQ(Frame(2100000), 0);
    EXPECT_EQ(vob->panel_frame->width, 80);
    EXPECT_EQ(vob->panel_work_frame->height, 60);
    EXPECT_EQ(image_sums.back(), ExpectedSum());
}

TEST_F(PanelAdapter, FlagsWordAndPredictiveSearch) {
    SetImage(64, 48, 4);
    vob->flags = VOB_FLAG_TRACKING;
    // Full searches more than a second apart, predictive ones between.
    const struct {
        uint64_t t;
        bool predictive;
    } frames[] = {{5000000, false}, {5500000, true}, {6000000, true}, {6500000, false},
                  {7000000, true},  {100, false},    {200, true}};
    // Traced: 5500000 is half a second after the full search at 5000000, and 6000000 exactly one
    // second, which is not yet more than one. 6500000 is 1.5 s later, so it searches fully. At 100
    // the clock has gone backwards, which also forces a full search.
    for (const auto& f : frames) ASSERT_EQ(Frame(f.t), 0);
    ASSERT_EQ(flags_seen.size(), 7u);
    for (size_t i = 0; i < flags_seen.size(); ++i) {
        // Bit 0 is masked out here and checked alone below, so the rest of the word must be the
        // same in both kinds of search.
        EXPECT_EQ(flags_seen[i] & ~1u, 0x0400000Au) << i;
        EXPECT_EQ((flags_seen[i] & 1u) != 0, frames[i].predictive) << i;
    }
    // Tracking off: never predictive.
    vob->flags = 0;
    ASSERT_EQ(Frame(300), 0);
    ASSERT_EQ(Frame(400), 0);
    EXPECT_EQ(flags_seen[7], 0x0400000Au);
    EXPECT_EQ(flags_seen[8], 0x0400000Au);
    // With the panel-fingertip detector registered the fingertips are sought.
    vob->slot_count = 1;
    vob->slots[0].pose = 39;
    // Registrations are indexed by pose minus 7, so pose 39 is entry 32. The slot alone is not
    // enough; the count marks it as registered.
    vob->registrations[39 - 7].counts[0] = 1;
    ASSERT_EQ(Frame(500), 0);
    // This is the earlier word 0x0400000A with 0x08000000 added.
    EXPECT_EQ(flags_seen.back(), 0x0C00000Au);
}

TEST_F(PanelAdapter, HandsPanelsToTheEventConversion) {
    SetImage(64, 48, 5);
    PanelSource src;
    EXPECT_EQ(GetPanelSource(vob, 0, &src), 1);  // not started
    ASSERT_EQ(Frame(3000000), 0);
    ASSERT_EQ(GetPanelSource(vob, 0, &src), 0);
    EXPECT_EQ(src.uid, 1u);
    EXPECT_EQ(src.flags, PLANAR_DETECTED);
    EXPECT_EQ(src.size_x, 270);
    EXPECT_EQ(src.code_length, 3);
    EXPECT_EQ(src.code[2], 0xFE);
    ASSERT_EQ(src.finger_count, 2);
    EXPECT_EQ(src.fingers[1].uid, 77u);
    EXPECT_EQ(src.fingers[1].panel_x, 12.5f);
    EXPECT_EQ(src.fingers[1].parent_uid, 0u);
    EXPECT_EQ(src.timestamp, 3000000u);
    // The stub reports one panel, so index 1 is just past the end; a negative index is refused the
    // same way.
    EXPECT_EQ(GetPanelSource(vob, 1, &src), 1);
    EXPECT_EQ(GetPanelSource(vob, -1, &src), 1);
}

TEST_F(PanelAdapter, RefusesUnsuitableImages) {
    EXPECT_LT(PlanarDetection(vob), 0);  // no image
    // The image is made directly because SetImage only makes 8-bit ones. The pointer is still null
    // here, so nothing leaks, and TearDown releases it.
    vob->image = cvCreateImage(cvSize(16, 16), IPL_DEPTH_16U, 1);
    EXPECT_LT(PlanarDetection(vob), 0);
    EXPECT_EQ(vob->panel_frame, nullptr);
}
