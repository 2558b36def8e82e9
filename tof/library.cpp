// Start, stop and the per-frame entry of the depth finger library, with the
// order of its stages.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tof/gestures.h"
#include "tof/hand_region.h"
#include "tof/pipeline.h"
#include "tof/state.h"
#include "tof/tof.h"
#include "toolkit/base/timer.h"
#include "toolkit/regions/labelling.h"

namespace orbel {

// All-zero means stopped: Hallik_InitDetection takes null frame pointers as the sign that it may
// start, and Hallik_CloseDetection returns the record to this state.
TofState tof_state = {};

namespace {

// Kept outside tof_state, so closing and restarting the library leaves an installed hook in place.
int32_t (*stage_hook)(TofStage) = nullptr;

// With this bound a pixel count, and the buffer capacities derived from it, fit an int32_t.
constexpr int64_t kMaxPixels = int64_t(1) << 26;  // 8192 x 8192

// The element type comes from the pointer passed in. The zero fill matters to callers: a
// half-built frame holds null planes, which can be handed to free.
template <typename T>
Morva_Error Calloc(size_t n, T** out) {
    *out = static_cast<T*>(std::calloc(n, sizeof(T)));
    return *out ? MORVA_OK : Morva_SystemError(errno);
}

}  // namespace

int32_t RunStageHook(TofStage stage) {
    return stage_hook ? stage_hook(stage) : 0;
}

void Hallik_SetStageHookForTesting(int32_t (*hook)(TofStage stage)) {
    stage_hook = hook;
}

// A counter outside 1 to 0xFFFFFF, such as a caller's initial 0, restarts at 1. From 0xFFFFFF the
// call returns 0xFFFFFF and leaves 1 for the next one. Uid 0 has to stay unused because tracking
// reads it as not yet assigned.
int32_t TakeUid(int32_t* counter) {
    if (*counter <= 0 || *counter > 0xFFFFFF) *counter = 1;
    const int32_t uid = *counter;
    *counter = uid >= 0xFFFFFF ? 1 : uid + 1;
    return uid;
}

// Each buffer is tested on its own, so a call after a partial failure keeps the one that exists
// and allocates just the other. A 320 x 240 frame gives a capacity of 9600 points and 9602
// allocated. The size is fixed by the first successful call; later calls return early whatever
// size they pass, until Hallik_FreeFingerAllocs.
Morva_Error EnsureOutlineBuffers(int32_t width, int32_t height) {
    if (tof_state.outline_global && tof_state.outline_global_tmp) return MORVA_OK;
    const int32_t capacity = int32_t(int64_t(width) * height / 8);
    Morva_Error rc = MORVA_OK;
    if (!tof_state.outline_global) rc = Calloc(size_t(capacity) + 2, &tof_state.outline_global);
    if (rc == MORVA_OK && !tof_state.outline_global_tmp)
        rc = Calloc(size_t(capacity) + 2, &tof_state.outline_global_tmp);
    // Set once both buffers exist, so a nonzero capacity holds for either of them.
    if (rc == MORVA_OK) tof_state.outline_capacity = capacity;
    return rc;
}

// Works like EnsureOutlineBuffers, with twice the capacity and no spare elements: 320 x 240 gives
// 19200 floats per buffer.
Morva_Error EnsureAngleBuffers(int32_t width, int32_t height) {
    if (tof_state.angles_global && tof_state.lowpassed_global) return MORVA_OK;
    const int32_t capacity = int32_t(int64_t(width) * height / 4);
    Morva_Error rc = MORVA_OK;
    if (!tof_state.angles_global) rc = Calloc(size_t(capacity), &tof_state.angles_global);
    if (rc == MORVA_OK && !tof_state.lowpassed_global)
        rc = Calloc(size_t(capacity), &tof_state.lowpassed_global);
    if (rc == MORVA_OK) tof_state.angles_capacity = capacity;
    return rc;
}

Morva_Error Hallik_AllocFrame(int32_t width, int32_t height, TofFrame** frame) {
    // The product is formed in 64 bits, since two large int32_t sizes would overflow before the
    // comparison.
    if (!frame || width <= 0 || height <= 0 || int64_t(width) * height > kMaxPixels)
        return MORVA_INVALID_ARGUMENT;
    const size_t n = size_t(width) * size_t(height);
    TofFrame* f = nullptr;
    Morva_Error rc = Calloc(1, &f);
    if (rc == MORVA_OK) rc = Calloc(n, &f->depth);
    if (rc == MORVA_OK) rc = Calloc(n, &f->match_image);
    if (rc == MORVA_OK) rc = Calloc(n, &f->labels);
    // Hallik_FreeFrames copes with each point of failure: f is null if the record itself failed,
    // and planes not reached are null. The caller's handle is written on success only.
    if (rc != MORVA_OK) {
        Hallik_FreeFrames(&f);
        return rc;
    }
    f->width = width;
    f->height = height;
    *frame = f;
    return MORVA_OK;
}

void Hallik_FreeFrames(TofFrame** frame) {
    if (!frame || !*frame) return;
    std::free((*frame)->depth);
    std::free((*frame)->match_image);
    std::free((*frame)->labels);
    std::free(*frame);
    *frame = nullptr;
}

void Hallik_ResetFrame(TofFrame* frame) {
    if (frame) frame->finger_count = 0;
}

// In a 640 pixel wide row, columns 0, 1, 638 and 639 are cleared. A frame of four rows or fewer is
// cleared completely.
void Hallik_PMDEdgeCleanup(uint16_t* depth, int32_t width, int32_t height) {
    if (!depth || width <= 0 || height <= 0) return;
    for (int32_t y = 0; y < height; ++y) {
        uint16_t* row = depth + size_t(y) * size_t(width);
        if (y < 2 || y >= height - 2) {
            std::memset(row, 0, sizeof(uint16_t) * size_t(width));
            continue;
        }
        // In rows narrower than four pixels these indexes coincide or fall outside the row, hence
        // the range test.
        for (int32_t x : {0, 1, width - 2, width - 1})
            if (x >= 0 && x < width) row[x] = 0;
    }
}

// Pointers and capacities are reset together, so the Ensure functions allocate afresh on the next
// use.
void Hallik_FreeFingerAllocs() {
    std::free(tof_state.outline_global);
    std::free(tof_state.outline_global_tmp);
    std::free(tof_state.angles_global);
    std::free(tof_state.lowpassed_global);
    tof_state.outline_global = tof_state.outline_global_tmp = nullptr;
    tof_state.angles_global = tof_state.lowpassed_global = nullptr;
    tof_state.outline_capacity = tof_state.angles_capacity = 0;
    Morva_Reglabel_Free();
}

void Hallik_free_tracking() {
    std::free(tof_state.affinity_matrix_global);
    std::free(tof_state.affinities_global);
    std::free(tof_state.indexes_global);
    tof_state.affinity_matrix_global = tof_state.affinities_global = nullptr;
    tof_state.indexes_global = nullptr;
}

// Everything is built in locals and published at the end, so a failure leaves both tof_state and
// the caller's handles untouched. The outline, angle and tracking buffers are not allocated here
// but by the first stage that needs them.
Morva_Error Hallik_InitDetection(int32_t width, int32_t height, const Morva_CalInt* calibration,
                                 float near_mm, float far_mm, TofFrame** work, TofFrame** newest) {
    if (tof_state.frame_a || tof_state.frame_b) return MORVA_INVALID_ARGUMENT;
    if (!calibration || !work || !newest || !std::isfinite(near_mm) || !std::isfinite(far_mm))
        return MORVA_INVALID_ARGUMENT;
    TofFrame *a = nullptr, *b = nullptr;
    Morva_Error rc = Hallik_AllocFrame(width, height, &a);
    if (rc == MORVA_OK) rc = Hallik_AllocFrame(width, height, &b);
    SwipeHistory* history = nullptr;
    if (rc == MORVA_OK) rc = Calloc(1, &history);
    if (rc != MORVA_OK) {
        Hallik_FreeFrames(&a);
        Hallik_FreeFrames(&b);
        std::free(history);
        return rc;
    }
    // Both frames need the same settings because they swap roles after each successful frame.
    for (TofFrame* f : {a, b}) {
        f->calibration = *calibration;
        f->near_mm = near_mm;
        f->far_mm = far_mm;
    }
    tof_state.frame_a = a;
    tof_state.frame_b = b;
    tof_state.history = history;
    *work = a;
    *newest = b;
    return MORVA_OK;
}

// The history is freed through tof_state, so the record is cleared last. That also makes a second
// close report MORVA_UNINITIALIZED. Handles the caller still holds dangle afterwards.
Morva_Error Hallik_CloseDetection() {
    if (!tof_state.frame_a || !tof_state.frame_b) return MORVA_UNINITIALIZED;
    Hallik_FreeFrames(&tof_state.frame_a);
    Hallik_FreeFrames(&tof_state.frame_b);
    Hallik_FreeFingerAllocs();
    Hallik_free_tracking();
    std::free(tof_state.history);
    tof_state = TofState{};
    return MORVA_OK;
}

const SwipeHistory* Hallik_GetSwipeHistory() {
    return tof_state.history;
}

// The work frame is filled in place and the handles are exchanged at the very end. After a failure
// the previous results are therefore still the newest, and the next call resets and reuses the
// same work frame.
Morva_Error Hallik_FindFingers(TofFrame** newest, TofFrame** work, uint64_t timestamp, int32_t mode,
                               int32_t* uid_counter) {
    if (!newest || !work || !uid_counter) return MORVA_INVALID_ARGUMENT;
    if (!tof_state.frame_a || !tof_state.frame_b) return MORVA_UNINITIALIZED;
    TofFrame* previous = *newest;
    TofFrame* frame = *work;
    // Only the library's own two frames, one in each role.
    const bool ours = (previous == tof_state.frame_a && frame == tof_state.frame_b) ||
                      (previous == tof_state.frame_b && frame == tof_state.frame_a);
    if (!ours) return MORVA_UNINITIALIZED;
    Hallik_ResetFrame(frame);
    // In the first frame after the start the previous timestamp is 0, so a nonzero timestamp is
    // accepted as given.
    frame->timestamp = (timestamp != 0 && timestamp >= previous->timestamp)
                           ? timestamp
                           : Morva_GetTimeInMicroSec();
    if (mode & TOF_PMD) Hallik_PMDEdgeCleanup(frame->depth, frame->width, frame->height);

    const Morva_Error rc = FindTofFingers(frame, previous, uid_counter, mode);
    if (rc < 0) return rc;
    // The history keeps the frame's own time, so that a frame that fell back
    // to the clock is aged like every other.
    DetectSwipes(tof_state.history, frame, frame->timestamp);
    Hallik_UpdateHistory(tof_state.history, frame, frame->timestamp);
    *work = previous;
    *newest = frame;
    return rc;
}

}  // namespace orbel
