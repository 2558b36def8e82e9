// Segmentation and labelling on the pool give the same result whatever the
// worker count (and, under ThreadSanitizer, without races). No OpenCV here:
// its own thread pool is not instrumented.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "planar/labelling.h"
#include "planar/pool.h"
#include "planar/segmentation.h"
#include "toolkit/regions/labelling.h"

using namespace orbel;

namespace {

// Blocky random scene: 8 x 8 cells of random level with a little noise.
std::vector<uint8_t> Scene(int w, int h, uint64_t seed) {
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    // The upper 31 bits of the state are handed out, since the low bits of such a generator repeat
    // after short periods. The state is captured by reference, so cells and noise share one stream
    // and equal seeds give equal images.
    auto next = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(seed >> 33);
    };
    // The extra column and row hold the partial cells: w = 333 gives 42 columns, and x = 332 falls
    // in column 41.
    std::vector<uint8_t> cells((w / 8 + 1) * (h / 8 + 1));
    for (uint8_t& c : cells) c = static_cast<uint8_t>(next() & 0xFF);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img[y * w + x] = static_cast<uint8_t>(cells[(y / 8) * (w / 8 + 1) + x / 8] ^ (next() & 7));
    return img;
}

struct Result {
    std::vector<uint8_t> bitmap;
    std::vector<int32_t> labels;
    int32_t count = -1;
};

Result RunPipeline(const std::vector<uint8_t>& img, int w, int h, int workers, const Morva_Rect* boxes, int n) {
    Result r;
    EXPECT_EQ(Brenn_SetupThreads(workers), 0);
    // Known fill values make pixels that no job writes, such as those outside the boxes, compare
    // equal between runs.
    r.bitmap.assign(img.size(), 0xAA);
    r.labels.assign(img.size(), -1);
    // This global outlives a run, so it is cleared to keep the previous image from influencing
    // this one.
    valid_integral = 0;
    EXPECT_EQ(UpdateIntegralImage(img.data(), w, h), 0);
    EXPECT_EQ(SegmJobs(img.data(), w, h, r.bitmap.data(), kFiducialFactor, 1, n, boxes), 0);
    // With boxes only the bitmap is produced; labels and count keep their -1.
    if (!boxes) {
        EXPECT_EQ(Reglabel(r.bitmap.data(), r.labels.data(), w, h, 20, 5000, &r.count), 0);
    }
    EXPECT_EQ(Brenn_DestroyThreads(), 0);
    FreeSegmentationAllocs();
    Morva_Reglabel_Free();
    return r;
}

}  // namespace

TEST(PanelPipeline, SameResultForEveryWorkerCount) {
    // The odd sizes do not divide evenly into 8 x 8 cells, and 50 x 7 has just one row for each of
    // seven workers.
    const int sizes[][2] = {{640, 480}, {333, 121}, {50, 7}};
    for (const auto& s : sizes) {
        const int w = s[0], h = s[1];
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const std::vector<uint8_t> img = Scene(w, h, w * 31 + h);
        const Result one = RunPipeline(img, w, h, 1, nullptr, 0);
        // Without this check, runs that all found nothing would still agree with each other.
        EXPECT_GT(one.count, 0);
        for (int workers : {2, 4, 7}) {
            const Result many = RunPipeline(img, w, h, workers, nullptr, 0);
            EXPECT_EQ(many.bitmap, one.bitmap) << workers;
            EXPECT_EQ(many.labels, one.labels) << workers;
            EXPECT_EQ(many.count, one.count) << workers;
        }
    }
}

TEST(PanelPipeline, OverlappingBoxesRunOneAfterAnother) {
    const int w = 320, h = 240;
    const std::vector<uint8_t> img = Scene(w, h, 99);
    // Boxes 0 and 1 share the square from 50 to 100, box 2 lies inside box 0 and box 4 inside box
    // 3. The two groups are apart, so both overlapping and independent jobs occur.
    const Morva_Rect boxes[] = {{0, 0, 100, 100}, {50, 50, 150, 150}, {20, 20, 30, 30},
                                {200, 10, 300, 200}, {210, 20, 220, 30}};
    const Result one = RunPipeline(img, w, h, 1, boxes, 5);
    const Result four = RunPipeline(img, w, h, 4, boxes, 5);
    EXPECT_EQ(four.bitmap, one.bitmap);
}
