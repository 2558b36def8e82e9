// Fingertips on a panel's finger image (see planar/finger_image.h): the
// outer outline of every bright blob is walked, and points where it turns
// sharply, with the surroundings of a finger (filled, elongated, balanced
// between tip and shaft), become PanelFinger candidates. Each blob's
// candidates (its batch) get nine outline samples, are carried into camera
// and panel coordinates and pass the checks of planar/finger_checks.h.
//
// Outlines are cyclic: every index is taken modulo the outline length n.
// The step of the shape tests is 35 points for outlines longer than 105
// points and 17 (short mode) for 54 to 105; shorter outlines are skipped.
#pragma once

#include <cstdint>

#include "planar/records.h"
#include "toolkit/base/types.h"

namespace orbel {

enum : int32_t {
    kFingerMinOutline = 54,     // shorter outlines give no candidate
    kFingerShortOutline = 105,  // up to here the short-mode step
    kFingerStep = 35,
    kFingerShortStep = 17,
    kFingerMaxLength = 110,  // outline steps of the length walk
    kFingerMinBlob = 500,    // finger-image pixels of a blob
};

// Step of the shape tests for an outline of n points; 0 when it is too short.
int32_t FingerStep(int32_t n);

// Fraction of the points of segment a-b (walked along its major axis, the
// minor coordinate rounded half away from zero) whose label is `label`;
// points outside the image do not count. 0 when a = b.
float CheckMaskLine(const Morva_Point* a, const Morva_Point* b, const int32_t* labels,
                    int32_t width, int32_t height, int32_t label);

// Length of the finger behind the tip at outline index i, in outline points:
// the walk outwards on both sides by 10, then by 3, as long as the angle at
// the tip does not open by more than a degree and neither side comes closer.
// At most 110; 0 when the outline is shorter than three steps. The walk
// never passes the outline's length.
float GetFingerLength(const Morva_Point* outline, int32_t n, int32_t i, float tip_angle,
                      int32_t step);

// Appends to fingers[*count ...] (at most kMaxPanelFingers in all) the
// candidates of one outline: minima of the smoothed turning angles whose raw
// angle is at most max_tip_deg and which pass the border, mask-line,
// elongation and balance tests. Plateaus of equal smoothed angles give one
// candidate, at their first index; `smoothed` is lowered there. With
// `area_polygon` (the resampled area's corners in finger-image pixels) a tip
// must also lie two pixels inside it, as it must inside the image: a blob
// cut off by a slanted edge of the area ends in corners that are no tips.
void FindAngleMinimas(const Morva_Point* outline, const float* raw, float* smoothed, int32_t n,
                      const int32_t* labels, int32_t width, int32_t height, int32_t label,
                      float max_tip_deg, int32_t step, PanelFinger* fingers, int32_t* count,
                      int32_t short_mode, const Morva_Point2f* area_polygon = nullptr);

// The nine outline samples of each batch candidate not rejected: the first
// outline points at 5, 10, 15 and 20 pixels from the tip going forwards
// (samples 5-8) and backwards (3-0), the tip as sample 4; (0, 0) when the
// outline has no such point.
void ExtractFingerChildren(const Morva_Point* outline, int32_t n, PanelFinger* fingers,
                           int32_t first, int32_t count);

// Carries every batch candidate from finger-image pixels into camera pixels
// (scale, then the area's corner) and into panel units through the panel's
// image_to_metric; a tip outside the interaction area (x0, y0, x1, y1) is
// rejected and keeps its samples in finger-image pixels.
void ConvertToNormalImageCoord(const Morva_Point* outline, int32_t n, const Morva_Rect* area,
                               int32_t step, PanelFinger* fingers, const PlanarRecord* panel,
                               const float* interaction_area, float scale, int32_t first,
                               int32_t count);

// Tip-to-base directions on the panel and in the image, radians.
void FingerAngles(PanelFinger* fingers, int32_t first, int32_t count, const float* image_to_panel);

// Drops the rejected fingertips of the panel, keeping the others' order.
void CleanupFingers(PlanarRecord* panel);

// Candidates of one blob's outline appended to the panel's list, converted
// and checked (area_polygon as for FindAngleMinimas). 0, or the negated
// system error number when the angle arrays cannot be had.
int32_t FindFingerCandidates(const Morva_Point* outline, int32_t n, const int32_t* labels,
                             int32_t width, int32_t height, int32_t label, PlanarRecord* panel,
                             float scale, const Morva_Rect* area, const float* interaction_area,
                             const DetectionFrame* frame,
                             const Morva_Point2f* area_polygon = nullptr);

// The whole search of one detected panel (declared in planar/stages.h):
// FindFingers(panel, previous, uid_counter, flags, frame) resamples and
// segments the area, cleans it by majority, labels blobs of at least 500
// pixels, finds and checks their candidates, tracks them against the
// previous record and, with FIND_SMOOTH_FINGERS, damps their motion. 0 (also
// for an undetected panel or an out-of-range finger image, with no
// fingertips); MORVA_INVALID_ARGUMENT for an unusable area scale; or a
// negative result code.

}  // namespace orbel
