// Square markers: a bright square whose inside holds four dark round corner
// fiducials and a code (see ReadMarkerCode in planar/header_code.h for the
// code's layout). Per frame: the marker segmentation is labelled, regions
// that pass the box filters and whose outline is a square remain, the four
// corner fiducials are sought among each one's holes, the code is read, and
// the markers are tracked from the previous frame: a marker whose code could
// not be read takes over the code and identity of the previous marker it
// sits on, and a previous marker that lost a fiducial is completed from the
// holes found where its fiducials should now be. Last, the planar groups'
// tags and joint poses (planar/groups.h).
//
// A marker is a PlanarRecord with exactly four regions, its corner
// fiducials in angular order, whose weighted-centroid fields hold the
// fiducials' dark-weighted centroids and whose caller words 2-4 hold their
// metric positions (marker units). Markers that were found but not read
// (flags bit 0 clear) follow the detected ones in the frame's list.
//
// FindMarkers (planar/stages.h) runs only under the FIND_MARKERS flag of
// Brenn_FindPlanars; AdaptMinMaxMkrArea sets the area limits at the start.
//
// Threads: the detection thread only (a process-wide outline buffer and the
// code reader's buffers).
#pragma once

#include <cstdint>

#include "planar/records.h"
#include "planar/stages.h"
#include "toolkit/regions/region_params.h"

namespace orbel {

// The box filters of the marker regions, then SquareShapeTest. 0, or the
// negative result of the shape test.
int32_t MarkerFilter(DetectionFrame* frame);
// Rejects each region of the list that is not rejected yet unless its
// outline suits a square in length and shape. 0, or a negative result.
int32_t SquareShapeTest(const int32_t* labels, int32_t width, int32_t height,
                        Morva_RegionList* regions);
// Finds the corner fiducials of every remaining marker region and reads the
// codes, filling frame->markers (at most kMaxPlanars; marker_count). The
// last result of a fiducial test or code reading; negative on failure.
int32_t FindMarkerFiducials(DetectionFrame* frame);
// Whether child c (a hole of marker region m, labelled in child_labels, the
// packed label image of m's box, label_width x label_height) can be a
// corner fiducial of m; image_height scales the smallest hole. 0 accepted;
// MORVA_BAD_FIDUCIAL when c leaves m's box; MORVA_BAD_REGION when it fails
// a test; a negative code on failure.
int32_t CheckMarkerFiducial(const Morva_Region* m, const Morva_Region* c, const int32_t* child_labels,
                            int32_t label_width, int32_t label_height, int32_t image_height);
// Hands the previous markers' identities to the current ones (unless flags
// has FIND_NO_TRACKING) and new uids to detected markers still without one.
// 0, MORVA_INVALID_ARGUMENT for bad arguments, or a negative code.
int32_t TrackMarkers(DetectionFrame* current, const PlanarRecord* previous, int32_t previous_count,
                     uint32_t flags, int32_t* uid_counter);
// Rebuilds previous marker q in the next free slot of current from the
// holes found where q's fiducials should now be. *count: q's region count
// when the marker was added, -1 otherwise. 0, or the non-zero result of
// CalculateMarkerTransforms (nothing added).
int32_t ResuscitateMarkerFiducials(DetectionFrame* current, const PlanarRecord* q, int32_t* count);
// Homographies and pose of a marker from its four corner correspondences
// (alternate-pose search on); with previous, the extrapolated pose too.
// 0 pose accepted; a positive code, with flags bit 0 cleared, when the
// homography cannot be fitted (the fit's code) or the pose is refused
// (MORVA_NO_CONVERGENCE); MORVA_INVALID_ARGUMENT for bad arguments; a
// negative code on failure.
int32_t CalculateMarkerTransforms(const DetectionFrame* frame, PlanarRecord* marker,
                                  const PlanarRecord* previous);

}  // namespace orbel
