// The camera pose of one planar object (a panel or a square marker): built
// from the record's metric-to-image homography or seeded from the previous
// frame's pose, refined by Levenberg-Marquardt against the record's region
// correspondences (weighted centroid <-> metric position), and kept only
// when the RMS reprojection residue stays below 1.5 % of the object's
// spread in the image (at least one pixel).
//
// Residue outputs: -1 before any work (and after a degenerate homography),
// the RMS residue in pixels when the refined pose was accepted, minus the
// residue when it was refused (the pose then keeps its seed). The entry
// points return 0, a positive code of the pose construction, or the negative
// code of a failed allocation; callers decide by the residue's sign.
//
// The correspondence buffers are sized to the record's region count (a
// region store holds up to kMaxRegions).
#pragma once

#include <cstdint>

#include "planar/records.h"

namespace orbel {

// Pose from metric_to_image and the camera matrix of the record's pose,
// then refined. With both image dimensions non-zero and far > near the
// OpenGL matrices are filled from the accepted pose.
int32_t GetTransformsFromHomography(PlanarRecord* record, int32_t try_alternate, int32_t image_width,
                                    int32_t image_height, float* residue);

// Pose seeded from previous (its extrapolated pose when available, else its
// pose; K copied too), refined, and metric_to_image re-derived from the
// projection. previous null or the record itself: the record's own pose is
// the seed.
int32_t GetTransformsFromPrevious(PlanarRecord* record, const PlanarRecord* previous,
                                  int32_t try_alternate, int32_t image_width, int32_t image_height,
                                  float* residue);

// The refinement shared by both: 0, or a negative code.
int32_t OptimizeObjectLinCal(PlanarRecord* record, int32_t try_alternate, float* residue);

// The second solution of a nearly frontal four-region target (a square
// marker): 1 when it wrote it into pose, 0 when there is none.
int32_t GetAlternatePose(const PlanarRecord* record, Morva_LinCal* pose);

// Largest acceptable RMS residue over count records of the group (every
// record for group 0): max(1, 0.015 x the largest distance between two
// weighted centroids of one record).
float EstimateMaxResidue(const PlanarRecord* records, int32_t count, int32_t group);

}  // namespace orbel
