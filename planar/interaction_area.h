// A panel's interaction area (a rectangle in panel units, widened by two
// modules on its x0, x1 and y0 sides) mapped into the camera image, the
// size of the finger image it is resampled into, the buffers of the
// fingertip search, and the two setters of the area.
#pragma once

#include <cstdint>

#include "planar/records.h"
#include "toolkit/base/types.h"
#include "toolkit/filters/morphology.h"
#include "toolkit/regions/contours.h"

namespace orbel {

// Writes the image rectangle (clipped to the frame) and the four image
// corners of the widened area; returns the scale, camera pixels per finger
// image pixel (NaN or near 0 for a degenerate homography). A panel farther
// than 500 units whose area is at least 1000000 square units gets a
// proportionally coarser scale.
float FindInteractionArea(Morva_Rect* rect, Morva_Point2f* polygon, const PlanarRecord* panel,
                          const DetectionFrame* frame);

// Sizes the panel's finger image for the rectangle and scale and grows its
// buffers. 1 when sized, 0 when the size is out of range (either side
// outside 1..100000, or more samples than the frame's `pixels`): finger_count
// is then 0 and nothing is touched; the negated system error number when a
// buffer cannot grow.
int32_t SetFingerImageSizeAndAllocs(PlanarRecord* panel, const Morva_Rect* rect, float scale,
                                    int64_t pixels);

// The search's shared buffers: the outline buffer (room for frame pixels / 4
// points, kept until FreeFingerAllocs) and the morphology sums. Null when
// the outline buffer cannot be had.
Morva_Point* FingerOutlineBuffer(int32_t frame_width, int32_t frame_height, int32_t* capacity);
Morva_MorphoBuffer* FingerMorphoBuffer();

// Sets the interaction area (corner1, corner2 in panel units) of every
// panel of b and then a with this code (2..64 bytes), or with this uid. 1
// when at least one panel changed, else 0.
int32_t Brenn_SetInteractionAreaByCode(DetectionFrame* a, DetectionFrame* b, const uint8_t* code,
                                       int32_t length, const Morva_Point2f* corner1,
                                       const Morva_Point2f* corner2);
int32_t Brenn_SetInteractionAreaByUID(DetectionFrame* a, DetectionFrame* b, int32_t uid,
                                      const Morva_Point2f* corner1, const Morva_Point2f* corner2);

}  // namespace orbel
