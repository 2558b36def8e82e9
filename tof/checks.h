// Checks that mark implausible fingertips TOF_FINGER_REJECTED, and the
// compaction that removes them. Each reads only fingertip fields and the
// frame; none allocates. "From first" checks look at the candidates appended
// in this frame.
#pragma once

#include <cstdint>

#include "tof/tof.h"
#include "toolkit/regions/region_params.h"

namespace orbel {

// Both of two neighbouring candidates (list order, cyclic) whose forward
// outline gap is below step.
void Hallik_RemoveCloseFingers(TofFrame* frame, int32_t first, int32_t n, int32_t step);
// Tips off the region, or with two or more nearer foreign pixels beside
// their side samples.
void VerifyLocalClosestCondition(TofFrame* frame, int32_t first);
// Bent, oddly tapering or oddly based fingers.
void Hallik_RemoveCrookedFingers(TofFrame* frame, int32_t first, int32_t mode);
// Tips near the fisheye sensor's lower edge or outside its 210-pixel circle.
void RemoveHoloFishEdge(TofFrame* frame, int32_t width, int32_t height, const float* K);
// Tips near a rectangular sensor's border.
void RemoveRectEdge(TofFrame* frame, int32_t width, int32_t height);
// Downward tips 100 mm or more from an upward or sideways one below them.
void VerifyPointingDirections(TofFrame* frame, int32_t first);
// Tips far (250 mm) from the rest of the group.
void VerifyGroupDistances(TofFrame* frame, int32_t first);
// Every tip, when none lies near the top or upper sides of the region's box.
void CheckNearRegionBB(TofFrame* frame, const Morva_Region* region);
// Tips outside near + 2 .. far - 30 mm, or far in front of their base.
void CheckDepthRange(TofFrame* frame, float near_mm, float far_mm, int32_t mode);
// Removes the rejected fingertips, keeping the order of the others.
void Hallik_CleanupFingers(TofFrame* frame);

// Squared distance in millimetres of two fingertips: pixels at the mean of
// their scales, depths as the third coordinate.
float FingerDistanceSquared(const TofFinger& a, const TofFinger& b);

}  // namespace orbel
