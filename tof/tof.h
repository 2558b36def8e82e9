// The depth finger library: fingertips in the 16-bit frames of a
// time-of-flight camera, followed from frame to frame with identities from
// the caller's uid counter, clicks, and a short history of the hand for
// swipes.
//
// One instance per process, not re-entrant, on the calling thread only.
// Two frames alternate: Hallik_FindFingers analyses the depth plane of the
// work frame, compares with the newest frame (the previous results) and,
// when every stage succeeded, swaps the caller's two handles so that the
// newest handle always shows the latest results.
//
//   Hallik_InitDetection -> Hallik_FindFingers per frame -> Hallik_CloseDetection
//
// Depths in the frames are tenths of a millimetre (0 = none); every depth a
// fingertip reports is in millimetres.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/base/error.h"
#include "toolkit/base/types.h"
#include "toolkit/geometry/calibration.h"
#include "toolkit/regions/region_params.h"

namespace orbel {

// Mode bits of Hallik_FindFingers.
enum : int32_t {
    TOF_HOLO = 0x1,         // short-throw fisheye sensor
    TOF_HOLO_EDGE = 0x2,    // with TOF_HOLO: the arm enters on the valid circle
    TOF_PMD = 0x4,          // PMD sensor: the outer two rows and columns are cleared
    TOF_RECT = 0x8,         // rectangular sensor
    TOF_NO_TRACKING = 0x10  // no tracking (no uids), no clicks
};

// TofFinger::flags.
enum : uint32_t {
    TOF_FINGER_REJECTED = 0x1,
    TOF_FINGER_CLICK = 0x2,
    TOF_FINGER_TOUCH = 0x4,
};

// Swipe bits in TofFrame::hand.flags and SwipeHistory::consumed.
enum : uint32_t {
    SWIPE_Y_NEG = 0x10000000,  // towards smaller y (up)
    SWIPE_Y_POS = 0x20000000,  // towards larger y (down)
    SWIPE_X_NEG = 0x40000000,  // towards smaller x (left)
    SWIPE_X_POS = 0x80000000,  // towards larger x (right)
};

constexpr int32_t kTofMaxFingers = 64;
constexpr int32_t kTofDepthHistory = 100;
constexpr int32_t kTofSwipeHistory = 256;

// One fingertip of a depth frame.
struct TofFinger {
    int32_t uid;                 // 0 = none assigned yet
    int32_t tip_x, tip_y;        // a point of the hand outline
    float tip_xf, tip_yf;        // moved by fractions of a pixel by block matching
    int32_t motion_x, motion_y;  // since the matched fingertip of the previous frame
    float cam_x, cam_y, cam_z;   // camera space, mm
    float angle;                 // atan2(tip - base midpoint), image axes, radians
    int32_t outline_index;
    float score;
    float length, width;          // mm
    float tip_depth, base_depth;  // mm
    Morva_Point base[2];          // lower outline index first
    int32_t base_index[2];
    float surround_depth;  // mm, other regions around the tip
    float px_per_mm;
    uint32_t flags;  // TOF_FINGER_*
    // Outline samples about 32, 24, 16, 8 mm down the lower-index side, the
    // tip, then 8 .. 32 mm down the higher-index side.
    Morva_Point side[9];
    uint64_t click_time, touch_time;        // us
    float depth_history[kTofDepthHistory];  // tip depths in mm, newest first
    int32_t depth_history_count;
};

// One depth frame and its results.
struct TofFrame {
    int32_t width, height;
    uint16_t* depth;       // width x height, tenths of a millimetre
    uint8_t* match_image;  // the plane block-matching restoration compares
    int32_t* labels;       // hand-region labelling, 0 = no region
    float near_mm, far_mm;
    uint64_t timestamp;  // us
    Morva_CalInt calibration;
    int32_t finger_count;
    TofFinger fingers[kTofMaxFingers];
    Morva_Region hand;   // the chosen region; all zero without a hand
    float mm_per_pixel;  // at hand_depth
    float hand_depth;    // mm
};

// The hand records of recent frames, newest first.
struct SwipeHistory {
    int32_t count;
    Morva_Region hands[kTofSwipeHistory];
    uint64_t times[kTofSwipeHistory];
    uint32_t consumed[kTofSwipeHistory];
};

static_assert(offsetof(TofFinger, tip_xf) == 12, "natural layout");
static_assert(offsetof(TofFinger, click_time) % 8 == 0, "times 8-aligned");
static_assert(offsetof(TofFrame, depth) == 8, "planes after the size");
static_assert(offsetof(TofFrame, timestamp) == 40, "natural layout");
static_assert(offsetof(TofFrame, fingers) % 8 == 0, "fingers 8-aligned");

// Starts the library: two frames of width x height with the calibration and
// depth limits, and an empty swipe history; *work receives the first frame,
// *newest the second. 0; MORVA_INVALID_ARGUMENT (nothing changed) when the
// library runs already, for a null argument, a non-positive or oversized
// size or limits that are not finite; the negated system error number when
// memory runs out (the library then holds nothing).
Morva_Error Hallik_InitDetection(int32_t width, int32_t height, const Morva_CalInt* calibration,
                                 float near_mm, float far_mm, TofFrame** work, TofFrame** newest);

// One frame: the depth plane of *work against the previous results in
// *newest. A timestamp of 0 or one earlier than the previous frame's takes
// the monotonic clock. On success (0) the handles swap; on failure (the
// negative code) they stay as they were. MORVA_UNINITIALIZED before the
// start or for handles that are not the library's frames;
// MORVA_INVALID_ARGUMENT for a null argument.
Morva_Error Hallik_FindFingers(TofFrame** newest, TofFrame** work, uint64_t timestamp, int32_t mode,
                               int32_t* uid_counter);

// Releases everything; MORVA_UNINITIALIZED when not running. The caller
// clears its own handles.
Morva_Error Hallik_CloseDetection();

// One frame with its three zero-filled planes; 0 or the negated system
// error (nothing allocated). Hallik_FreeFrames releases it and clears the
// handle.
Morva_Error Hallik_AllocFrame(int32_t width, int32_t height, TofFrame** frame);
void Hallik_FreeFrames(TofFrame** frame);
void Hallik_ResetFrame(TofFrame* frame);
// Clears rows 0, 1, height - 2, height - 1 and the same columns.
void Hallik_PMDEdgeCleanup(uint16_t* depth, int32_t width, int32_t height);
// Releases the outline and angle buffers and the toolkit's labelling tables.
void Hallik_FreeFingerAllocs();
// Releases the tracking buffers.
void Hallik_free_tracking();

// The stages of one frame, for tests that make one fail.
enum TofStage {
    TOF_STAGE_REGION = 0,
    TOF_STAGE_CANDIDATES,
    TOF_STAGE_TRACKING,
};
// A hook called before each stage; a negative result ends the frame with
// it. nullptr removes it.
void Hallik_SetStageHookForTesting(int32_t (*hook)(TofStage stage));

// The library's swipe history (null when not running), for inspection.
const SwipeHistory* Hallik_GetSwipeHistory();

}  // namespace orbel
