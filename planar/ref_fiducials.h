// The three reference fiducials of a panel header and the header homography.
//
// For a triplet of square regions on one line (first end, middle, second
// end; indexes into the frame's region list), each fiducial's outline is
// traced and cut by the header's centre line: the outline points straight
// across from the centroid on either side of the line, and the two points
// where the line enters and leaves the outline. Integer hill climbing over
// outline indexes then moves the side points to the fiducials' corners: the
// outer corners of two neighbouring fiducials span the largest perimeter,
// their facing edges are long and the gaps between them short.
//
// From the crossings the header's length gives the byte count n of each
// code block (a header is 4n + 18 modules long, a fiducial 4). For a few
// candidate n around that estimate, the 21 points (7 a fiducial: four
// corners, two crossings, the centre) fit the homography from the header
// frame (module units, see planar/header_code.h) to the image, with a mean
// and a median outlier test, and the header code is read through it.
#pragma once

#include <cstdint>

#include "planar/records.h"
#include "toolkit/base/types.h"

namespace orbel {

enum : int32_t { HEADER_POINTS = 21, HEADER_POINTS_PER_FIDUCIAL = 7 };

struct RefFidBar {
    int32_t label;         // the region's label (0 after a failure)
    int32_t region_index;  // index in the region list (-1 after a failure)
    // Outline indexes of the corners: 0, 1 face the header's start, 2, 3 its
    // end; 0, 2 lie on one side of the centre line, 1, 3 on the other.
    int32_t corners[4];
    Morva_Point2f near_point;  // line crossing nearest the line's reference point
    Morva_Point2f far_point;   // the crossing farthest from it
    Morva_Point2f centroid;    // grey-weighted centroid
    Morva_Point* outline;      // owned; released by FreeBars
    int32_t outline_count;
};

// Outlines and corners of the triplet's fiducials into bars (whose outlines
// must be null or owned). 0 (or MORVA_MULTIPLE_SOLUTIONS when a corner pair
// cannot be ordered, usable like 0); MORVA_NOT_FOUND when an outline lacks
// a feature; MORVA_INVALID_ARGUMENT for a bad triplet; negative on failure.
int32_t GetRefFid(const int32_t* triplet, const int32_t* labels, int32_t width, int32_t height,
                  const Morva_RegionList* regions, RefFidBar* bars);

// The outlines and their four line features, before the corner search.
int32_t ProbeRefFid(const int32_t* labels, int32_t width, int32_t height,
                    const Morva_RegionList* regions, const int32_t* triplet, RefFidBar* bars);

// The features of an outline against the line through P along d: side A
// (n . q < n . P) and side B extremities (indexes), and the near and far
// crossings projected onto the line. Returns how many of the four were
// found; a zero or non-finite direction finds none.
int32_t OutlineVdExtremities(Morva_Point2f centroid, const Morva_Point* outline, int32_t count,
                             Morva_Point2f d, Morva_Point2f P, int32_t* side_a, int32_t* side_b,
                             Morva_Point2f* near_point, Morva_Point2f* far_point);

// Orders the corners so that a.0, a.1, b.1, b.0 run in ascending angle in the
// image. 0; MORVA_MULTIPLE_SOLUTIONS when no consistent order exists;
// negative on failure.
int32_t SortRefFidClockwise(RefFidBar* a, RefFidBar* b);

// Hill climbing of the outer (side 0) or inner (side 1) corners of two
// neighbouring fiducials by `step` outline points, at most 50 rounds.
void MaximizeHeaderPerimInt(RefFidBar* a, RefFidBar* b, int32_t step, int32_t side);

// Releases the three outlines.
void FreeBars(RefFidBar* bars);

// Bytes per block estimated from the crossings, rounded half away from zero;
// 0 when the estimate is not finite or far out of range.
int32_t EstimateByteNumber(const RefFidBar* bars);

// Tries candidate byte counts around the estimate: for each, the header
// homography into record->metric_to_image and the header code into the
// record. A header read upside down reverses the triplet and refits the
// homography from the flipped points. 0 with *bytes > 0: read; 0 with
// *bytes 0: nothing to try or no homography; MORVA_READ_FAILURE when the
// last attempt did not read; negative on failure.
int32_t TryReadCode(RefFidBar* bars, int32_t* triplet, const uint8_t* grey, const uint8_t* binary,
                    int32_t width, int32_t height, int32_t* swapped, PlanarRecord* record,
                    int32_t* bytes);

// The 21 correspondences for n bytes per block (flipped: the header turned
// by half a turn). Returns 21.
int32_t BuildHomographyPointSet(Morva_Point2f* image, Morva_Point2f* header, int32_t n,
                                const RefFidBar* bars, int32_t flipped);

// Header homography with the two outlier tests; also the code area for the
// estimate e. 0 (*kept 0 when no homography could be fitted); negative on
// failure. The arrays are compacted to the points kept.
int32_t EstimateHomographyWithOutliers(int32_t e, Morva_Point2f* header, Morva_Point2f* image,
                                       int32_t count, PlanarRecord* record, int32_t* kept);

// One outlier test against record->metric_to_image (median 0: mean test,
// threshold max(0.25, 8 m); 1: median test, max(0.25, 3 m), m the mean or
// median squared error, stored as record->fit_error). Removes nothing when
// fewer than a fifth of the points, or all, pass. Returns the points kept.
int32_t RemoveOutliers(Morva_Point2f* header, Morva_Point2f* image, int32_t count,
                       PlanarRecord* record, int32_t median);

}  // namespace orbel
