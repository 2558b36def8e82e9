// The panel library's start, close and per-frame entry.
//
// Brenn_FindPlanars, on the work frame: reset; optional undistortion;
// timestamp; square markers; fiducials, panels and, per panel, fingertips;
// then, when every stage succeeded, the two frames swap roles so that the
// caller's newest handle holds this frame and its work handle the previous
// one. A failing stage returns its code at once and swaps nothing.
#pragma once

#include <cstdint>

#include "planar/records.h"
#include "toolkit/geometry/calibration.h"

namespace orbel {

// Flags word of Brenn_FindPlanars.
enum : uint32_t {
    FIND_PREDICTIVE = 0x1,        // search only around the expected panels
    FIND_SMOOTH_FINGERS = 0x2,    // smooth fingertip motion after tracking
    FIND_DAMP_PANELS = 0x4,       // damp panel motion
    FIND_MARKER_POLARITY = 0x8,   // marker threshold factor and polarity
    FIND_NO_TRACKING = 0x10,      // only new uids; no predictive search
    FIND_UNDISTORT = 0x40,        // undistort the image through lens model 1
    FIND_MARKERS = 0x02000000,
    FIND_PANELS = 0x04000000,
    FIND_FINGERS = 0x08000000,
};

// Shape classes the fiducial search may assign.
constexpr uint32_t kFiducialClasses = 0x38000000;

// The two frames of the started library (null while it is not started).
extern DetectionFrame* FrameA;
extern DetectionFrame* FrameB;

// Starts the library: two frames of the image size, the marker formats (and
// the built-in panel sets when populate is 1), `threads` workers, the
// calibration and clip planes in every record, the region area limits.
// frame_a receives the first frame, frame_b the second. 0; 1026 when the
// library is already started or an argument is unusable; another code of a
// failed step, after which everything is released again and the handles are
// null, so that a later start can succeed.
int32_t Brenn_InitDetection(int32_t width, int32_t height, const Morva_CalInt* calibration,
                            float near, float far, int32_t threads, int32_t populate,
                            DetectionFrame** frame_a, DetectionFrame** frame_b);
// Releases the frames, the pool and every stage's buffers, and empties the
// panel format cache. 0; 1026 when not started; the pool's failure code.
int32_t Brenn_CloseDetection();
// One camera frame: *work holds the grey image. The result of the last stage
// that ran (0 or a positive outcome), or the first negative code.
int32_t Brenn_FindPlanars(DetectionFrame** newest, DetectionFrame** work, uint64_t timestamp,
                          uint32_t flags, int32_t* uid_counter);

int32_t Brenn_InitThreads(int32_t count);
int32_t Brenn_StopThreads();

// The stages Brenn_FindPlanars calls (the modules' entry points by default);
// tests swap in their own. nullptr restores them.
struct PlanarStages {
    int32_t (*find_markers)(DetectionFrame*, const DetectionFrame*, uint32_t, int32_t*);
    int32_t (*find_fiducials)(DetectionFrame*, const DetectionFrame*, uint32_t, int32_t*, uint32_t,
                              int32_t*);
    int32_t (*find_panels)(DetectionFrame*, const DetectionFrame*, uint32_t, int32_t*);
    int32_t (*find_fingers)(PlanarRecord*, const PlanarRecord*, int32_t*, uint32_t, DetectionFrame*);
};
void SetPlanarStagesForTesting(const PlanarStages* stages);

}  // namespace orbel
