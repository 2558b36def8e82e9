// The fiducial search, the corner search and the header reading together on
// panels drawn by the panel renderer (perspective views, blur and noise, the
// frame's own local-threshold segmentation): the three reference fiducials
// are found as squares and the header reads the printed code, from either
// end of the triplet.
#include <gtest/gtest.h>

#if ORBEL_HAVE_PANELRENDER

#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <vector>

#include "planar/detection.h"
#include "planar/fiducials.h"
#include "planar/records.h"
#include "planar/ref_fiducials.h"
#include "planar/segmentation.h"
#include "toolkit/base/error.h"
#include "tools/panelrender/render.h"

using namespace orbel;
namespace pr = orbel::panelrender;

namespace {

// The pool, the camera and the copy into the work frame all use this one size, and they must
// agree.
constexpr int kW = 1280, kH = 720;

struct Result {
    bool fiducials = false;  // the three squares found
    bool read = false;       // the right length and code
    // Stays -1 until TryReadCode sets it, then 1 if the triplet was given from the far end and 0
    // if not.
    int32_t swapped = -1;
};

// One started library for all panels; each frame clears the integral
// image's flag as the find-planars entry does.
Result FindAndRead(DetectionFrame* work, DetectionFrame* previous, const pr::PanelSpec& spec,
                   const pr::Pose& pose, uint64_t seed, bool reversed) {
    pr::SceneOptions opt;
    opt.camera.width = kW;
    opt.camera.height = kH;
    // The focal length of 1000 is also the factor in the test's distance formula; change both
    // together, or the pixels per module will be wrong.
    opt.camera.fx = opt.camera.fy = 1000;
    opt.camera.cx = (kW - 1) / 2.0;
    opt.camera.cy = (kH - 1) / 2.0;
    opt.blur_sigma = 0.6f;
    opt.noise_sigma = 2.0f;
    opt.seed = seed;
    cv::Mat image;
    std::vector<pr::PanelTruth> truth;
    Result out;
    EXPECT_EQ(pr::RenderScene(opt, {{spec, pose, {}}}, &image, &truth), 0);
    // Everything below reads truth[0], so a failed render returns with nothing found and nothing
    // read.
    if (truth.size() != 1) return out;

    std::memcpy(work->image, image.data, static_cast<size_t>(kW) * kH);
    valid_integral = 0;
    int32_t predictive = 0, candidates = 0;
    EXPECT_GE(FindFiducials(work, previous, 0x04000000, &predictive,
                            REGION_FIDUCIAL | REGION_DOT | REGION_BLOB, &candidates),
              0);
    // Holds indices into fid_regions, with -1 for a fiducial that was not found.
    int32_t triplet[3] = {-1, -1, -1};
    for (int f = 0; f < 3; ++f) {
        // The limit shrinks to each closer hit, so the nearest region flagged as a fiducial wins,
        // and nothing 4 pixels or more away is accepted.
        float best = 4.0f;  // pixels
        for (int32_t k = 0; k < work->fid_regions.count; ++k) {
            const Morva_Region& r = work->fid_regions.items[k];
            const float d =
                std::hypot(r.gcx - truth[0].fiducials[f].x, r.gcy - truth[0].fiducials[f].y);
            if ((r.flags & REGION_FIDUCIAL) && d < best) {
                best = d;
                // Reversing swaps slots 0 and 2 and leaves the middle one in place, which hands
                // the reader the triplet from its other end.
                triplet[reversed ? 2 - f : f] = k;
            }
        }
    }
    out.fiducials = triplet[0] >= 0 && triplet[1] >= 0 && triplet[2] >= 0;
    if (out.fiducials) {
        RefFidBar bars[3] = {};
        int32_t rc = GetRefFid(triplet, work->fid_labels, kW, kH, &work->fid_regions, bars);
        std::unique_ptr<PlanarRecord> rec(new PlanarRecord);
        // Zeroed so that a skipped reading leaves code_length at 0, which never equals the length
        // of a real code, and read stays false.
        std::memset(rec.get(), 0, sizeof(PlanarRecord));
        int32_t bytes = 0;
        // An ambiguous solution still goes on to the reading; other codes skip it, but the bars
        // are freed either way.
        if (rc == MORVA_OK || rc == MORVA_MULTIPLE_SOLUTIONS) {
            rc = TryReadCode(bars, triplet, work->image, work->fid_binary, kW, kH, &out.swapped,
                             rec.get(), &bytes);
            EXPECT_GE(rc, 0);
        }
        FreeBars(bars);
        // The lengths are compared first, so memcmp runs only when both codes have the same size.
        out.read = bytes == truth[0].header.n && rec->code_length == spec.code.size() &&
                   std::memcmp(rec->code, spec.code.data(), spec.code.size()) == 0;
    }
    return out;
}

}  // namespace

TEST(RenderedHeaders, FoundAndReadFromThreeToEightPixelsAModule) {
    DetectionFrame *work = nullptr, *previous = nullptr;
    ASSERT_EQ(Brenn_InitDetection(kW, kH, nullptr, 0, 0, 4, 0, &work, &previous), 0);
    // The fixed seed makes the set of panels repeatable. Adding or moving a draw changes all
    // panels after it, and the limits at the end were set for this sequence.
    std::mt19937 rng(2026);
    int found = 0, read = 0, total = 0;
    for (int i = 0; i < 60; ++i) {
        pr::PanelSpec spec;
        // One to twelve payload bytes follow a first byte of 0 to 3, so a code has 2 to 13 bytes.
        const int payload = 1 + static_cast<int>(rng() % 12);
        spec.code.assign(1, static_cast<uint8_t>(rng() % 4));
        for (int k = 0; k < payload; ++k) spec.code.push_back(static_cast<uint8_t>(rng()));
        spec.check = rng() % 2 ? pr::Check::kXor : pr::Check::kFletcher;
        // About one panel in three takes this branch. A 1 in the shifted field and a 3 in the low
        // one give 0x2000 | 0x20 | 3 = 0x2023.
        if (rng() % 3 == 0) {
            // Module size 2.5, a few widths and heights.
            spec.layout =
                pr::StandardLayout(static_cast<uint16_t>(0x2000 | (rng() % 4) << 5 | (rng() % 4)));
        } else {
            spec.layout = pr::PatternLayout(2.5f, 100, 60);
        }
        // A draw of 0 gives 3 pixels per module, 500 gives 5.5 and 1000 gives 8.
        const float px = 3.0f + 5.0f * static_cast<float>(rng() % 1001) / 1000.0f;
        // Solves the pinhole rule px = 1000 * size / z for z: modules of 2.5 at 5 pixels need a
        // distance of 500.
        const double z = spec.layout.module_size * 1000.0 / px;
        const double pitch = static_cast<double>(rng() % 61) - 30;
        const double yaw = static_cast<double>(rng() % 61) - 30;
        const double roll = static_cast<double>(rng() % 360);
        const pr::Pose pose = pr::LookAtPose({0, 0}, {0, 0, z}, pitch, yaw, roll);
        const bool reversed = rng() % 2;
        const Result r = FindAndRead(work, previous, spec, pose, 100 + i, reversed);
        total++;
        found += r.fiducials;
        read += r.read;
        if (r.read) {
            EXPECT_EQ(r.swapped, reversed ? 1 : 0) << i;
        }
        // Misses are only printed, because the limits below allow a few: 2 of 60 for the fiducials
        // and 3 for the reading.
        if (!r.read) {
            std::cout << "not read: panel " << i << " px " << px << " pitch " << pitch << " yaw "
                      << yaw << " roll " << roll << ": fiducials " << r.fiducials << "\n";
        }
    }
    std::printf("rendered panels: fiducials found in %d of %d, code read in %d\n", found, total,
                read);
    EXPECT_GE(found, 58);
    EXPECT_GE(read, 57);
    EXPECT_EQ(Brenn_CloseDetection(), 0);
}

#else

// Keeps the suite visible as skipped when the renderer is not built, instead of having it vanish
// from the results.
TEST(RenderedHeaders, NeedsThePanelRenderer) {
    GTEST_SKIP() << "built without the panel renderer (tools off)";
}

#endif
