// Allocation, reset and release of the detection frames, the copy of the
// camera calibration into them, the shared uid step and the compaction of
// record arrays.
#pragma once

#include <cstdint>

#include "planar/records.h"

namespace orbel {

// A frame, zero-filled but for the records of its region stores (which
// every stage writes before counting them), with its grey image,
// segmentation and label images and region stores (kMaxRegions records for
// every panel and marker, and for each search). 0, MORVA_INVALID_ARGUMENT for a null out pointer or an
// unusable size (nothing allocated), or a negative code; on failure *out
// holds the partial frame, which Brenn_FreeFrame releases.
int32_t Brenn_AllocFrame(int32_t width, int32_t height, DetectionFrame** out);
// Releases a frame and everything it holds; *frame becomes null. Nothing for
// a null pointer or frame.
void Brenn_FreeFrame(DetectionFrame** frame);
// Readies a frame for a new analysis: every panel and marker loses its uid,
// homographies, flags, regions, poses, matrices and code (panels their
// fingertips too); the counts become 0. The rest of a record stays for the
// stage that writes it.
void Brenn_ResetFrame(DetectionFrame* frame);
// Copies the block (zeros for null) into the frame and into the pose of
// every panel and marker.
void UpdateCalibration(const Morva_CalInt* calibration, DetectionFrame* frame);

// Returns the counter's value and advances it, from 0xFFFFFF back to 1.
int32_t GetNewUID(int32_t* counter);

// Moves the detected records (flags bit 0x1) to the front in order; the
// number kept, 0 for a null array.
int32_t Brenn_CleanupObjects(PlanarRecord* records, int32_t count);

// An intrinsic block for the image: principal point at the centre, focal
// length from the fields of view (radians) or from focal length and pitch.
int32_t Brenn_ApproximateCalibration(int32_t width, int32_t height, const float* fov,
                                     float pixel_pitch, float focal_length, Morva_CalInt* out);

}  // namespace orbel
