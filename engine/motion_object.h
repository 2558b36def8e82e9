// The moving-object detector: the current grey image is compared with the
// previous one after taking out the global shift of the camera's motion
// (found by a Nelder-Mead search over a sparse sample of pixels, away from
// the cells that moved last time); the remaining differences, thresholded
// on a sub-sampled grid, give one square item of pose 37 centred on their
// weighted centroid with the area of the moving cells, when a moderate
// share of the grid moved.
//
// The grid's difference and mask arrays are process-wide and persist
// between frames of one size; host thread only, inside the frame lock.
#pragma once

#include <cstdint>

#include "engine/vob.h"

namespace orbel {

// Grids of larger images are sub-sampled to about this many cells.
constexpr int64_t kMotionGridCells = 360960;

// The sampling grid of a W x H image: cell (k, l) stands for the pixel
// (l step, k step) of the compared region.
struct MotionGrid {
    int32_t step;
    int32_t gw, gh;  // W / step columns, H / step rows
    int64_t cells;
};
MotionGrid MakeMotionGrid(int32_t width, int32_t height);

// What the shift cost reads: both images (rows `stride` bytes apart), the
// sampling stride of the cost in pixels, the grid and the mask left by the
// previous call (null: no cell excluded).
struct MotionContext {
    const uint8_t* prev;
    const uint8_t* cur;
    int32_t stride;
    int32_t width, height;
    int32_t sample_stride;
    MotionGrid grid;
    const uint8_t* mask;
};

// The cost of a trial shift: the mean absolute difference between cur(x, y)
// and the previous image bilinearly at (x + p0, y + p1), over the sampled
// pixels whose grid cell did not move last time (a sample past the grid
// counts). 255, the largest possible, for a shift without a sample.
float SimplexGlobalMotionFunc(const float* p, void* context);

// The integer shift (dx, dy), with cur(x, y) matching prev(x + dx, y + dy),
// by Nelder-Mead from (0, 0); the iterations done.
int32_t SimplexGlobalMotion(const MotionContext* context, int32_t shift[2]);

// The frame's moving object appended to vob->current (*found = 1 then).
// 0; 1026 when an image is missing; a negative system error when the grid
// arrays cannot be made. Images of different sizes or a full item list
// give no item and 0.
int GetMotionObject(Vob* vob, int* found);
// The frame driver's form of it.
int GetMotionObject(Vob* vob);

void FreeMotionEstimationImages();

// The grid arrays as the last call left them (for tests): differences
// (masked), the 0/1 mask and their cell count; null when none exist.
const uint8_t* MotionDifferences();
const uint8_t* MotionMask();
int64_t MotionCells();

}  // namespace orbel
