// Entry points of the detection stages that Brenn_FindPlanars and the
// library's start and close call but that live in their own modules.
#pragma once

#include <cstdint>

#include "planar/records.h"

namespace orbel {

// ---- fiducial search --------------------------------------------------------
// Segments and labels the work frame and leaves the candidate regions, with
// their class bits, in work->fid_regions. 0 or a positive outcome of the last
// region examined; negative on failure. *predictive: 1 when only predicted
// boxes were labelled; *candidates: candidate count.
int32_t FindFiducials(DetectionFrame* work, const DetectionFrame* previous, uint32_t flags,
                      int32_t* predictive, uint32_t classes, int32_t* candidates);
// Region area limits of both frames' fiducial search from b's image size.
void AdaptMinMaxFidArea(DetectionFrame* a, DetectionFrame* b);
// Releases the fiducial search's buffers and the labelling tables.
void FreeFiducialAllocs();

// ---- panel formats -------------------------------------------------------
void PopulateInitialFormatCache();
void CreateMarkerFormats();
void Brenn_ClearFormatCache();

// ---- panel search, matching and tracking ------------------------------------
int32_t FindPanels(DetectionFrame* frame, const DetectionFrame* previous, uint32_t flags,
                   int32_t* uid_counter);

// ---- predictive search ------------------------------------------------------
// Labels the boxes around the previous frame's panels into work->fid_labels
// and fills work->fid_regions (classes set where a region matched a panel
// element); *count: regions. 0 or a negative code.
int32_t FiducialPredictiveReglabel(DetectionFrame* work, const DetectionFrame* previous,
                                   int32_t* count);
// Boxes around the fiducials and dots the panel predicts (n of them, the
// result), followed by two boxes around its code blocks; centres and kinds
// are optional. A negative result means no boxes.
int32_t PredictFiducialsAndCodeBoundingBoxes(const PlanarRecord* panel, const DetectionFrame* frame,
                                             Morva_Rect* boxes, Morva_Point2f* centres,
                                             uint32_t* kinds);

// ---- fingertips on a panel --------------------------------------------------
int32_t FindFingers(PlanarRecord* panel, const PlanarRecord* previous, int32_t* uid_counter,
                    uint32_t flags, DetectionFrame* frame);
void FreeFingerAllocs();
// Buffers of the finger-image segmentation (released with the segmentation's).
void FreeFingerSegmentationAllocs();

// ---- square markers ---------------------------------------------------------
int32_t FindMarkers(DetectionFrame* frame, const DetectionFrame* previous, uint32_t flags,
                    int32_t* uid_counter);
void AdaptMinMaxMkrArea(DetectionFrame* a, DetectionFrame* b);
void FreeMarkerAllocs();

// ---- planar groups ----------------------------------------------------------
void FreeGroupAllocs();

}  // namespace orbel
