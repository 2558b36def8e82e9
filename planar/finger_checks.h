// Checks on one blob's fingertip candidates (the batch fingers[first ..
// count - 1]): each only sets the rejected bit (bit 0 of flags) or adds to
// score and votes; planar/fingertips.h removes the rejected ones.
#pragma once

#include <cstdint>

#include "planar/records.h"
#include "toolkit/base/types.h"

namespace orbel {

enum : uint32_t { FINGER_REJECTED = 0x1 };

// Rejects both of two successive candidates (the last followed by the
// first) that lie less than a step apart going forwards along the outline
// of n points. Returns the batch size.
int32_t RemoveCloseFingers(PanelFinger* fingers, int32_t first, int32_t count, int32_t n,
                           int32_t step);

// A small blob (outline of at most 150 points) with a candidate more than 75
// units inside the left, right and y0 edges of the interaction area loses
// all its candidates: it lies on the panel rather than reaching into it.
void RemoveSmallMidFingers(PanelFinger* fingers, int32_t first, int32_t count, int32_t n,
                           const float* interaction_area);

// Rejects candidates whose outline samples bend (angle below 95 degrees off
// the tip, 45 at it) or whose widths across the finger do not narrow evenly
// towards the tip.
void RemoveCrookedFingers(PanelFinger* fingers, int32_t first, int32_t count);

// Grey-level edge strength at the nine samples in the camera image: the
// Sobel-like gradient at distance 3 over the local level. Weak edges are
// rejected; every scored candidate adds to score and votes. A sample within
// 3 pixels of the border, or a dark tip region, ends the pass.
void FingerEdgeValidation(PanelFinger* fingers, int32_t first, int32_t count,
                          const DetectionFrame* frame);

// Of two candidates at the two ends of one elongated blob (within 280
// pixels, joined by label along three lines), the sharper, deeper and
// better-edged one survives.
void RemoveOppositeEnds(PanelFinger* fingers, int32_t first, int32_t count,
                        const Morva_Point* outline, int32_t n, int32_t step, const int32_t* labels,
                        int32_t width, int32_t height, int32_t label);

}  // namespace orbel
