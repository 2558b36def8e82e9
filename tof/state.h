// The library's process-wide records: the two frames, the swipe history and
// the work buffers that stages allocate on first use (zero-filled, kept
// until the library closes). Internal to the library.
#pragma once

#include <cstdint>

#include "tof/tof.h"
#include "toolkit/filters/assignment.h"

namespace orbel {

struct TofState {
    TofFrame* frame_a;  // the work frame after the start
    TofFrame* frame_b;  // the newest frame after the start
    SwipeHistory* history;
    // Outline of the chosen region and of the region under test; both hold
    // outline_capacity points (width x height / 8) plus the tracer's two.
    Morva_Point* outline_global;
    Morva_Point* outline_global_tmp;
    int32_t outline_capacity;
    // Turning angles of an outline and their low-passed copy, width x
    // height / 4 floats each.
    float* angles_global;
    float* lowpassed_global;
    int32_t angles_capacity;
    // Tracking: a 64 x 64 affinity matrix, the pair scores and the pairs.
    float* affinity_matrix_global;
    float* affinities_global;
    Morva_MatchPair* indexes_global;
};

extern TofState tof_state;

// Allocates the two outline buffers for a frame size when missing; 0 or
// the negated system error number.
Morva_Error EnsureOutlineBuffers(int32_t width, int32_t height);
// The same for the two angle buffers.
Morva_Error EnsureAngleBuffers(int32_t width, int32_t height);

// The stage hook of the tests; 0 when none is set.
int32_t RunStageHook(TofStage stage);

// The shared uid rule: hands out *counter and advances it, after 0xFFFFFF
// back to 1; 0 is never handed out.
int32_t TakeUid(int32_t* counter);

}  // namespace orbel
