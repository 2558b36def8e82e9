// Region labelling of the 0/1 segmentation on the worker pool, and the child
// regions (holes) of one region.
//
// The whole image is labelled in row bands, one first pass per band on the
// pool, each band with its own range of provisional labels in the shared
// labelling tables; the calling thread then joins the seams, resolves the
// roots, drops regions outside the area limits and numbers the rest 1..n in
// raster order of their first pixel. Boxes (predictive search) are labelled
// and finished each by its own job.
//
// Label ranges: a first pass over a w x rows area hands out at most
// ceil(w/2) x ceil(rows/2) labels; band i starts where band i - 1's range
// ends (the first at 2), box i likewise with its box's width and height. The
// ranges are disjoint, so no job writes another's table entries.
#pragma once

#include <cstdint>

#include "planar/pool.h"
#include "toolkit/base/types.h"
#include "toolkit/regions/region_params.h"

namespace orbel {

// Labels the 0/1 image into 1..count (8-connected), dropping regions whose
// pixel count lies outside [min_area, max_area]. 0, MORVA_INVALID_ARGUMENT
// for bad arguments (nothing written), or a negative code.
int32_t Reglabel(const uint8_t* bitmap, int32_t* labels, int32_t width, int32_t height,
                 int32_t min_area, int32_t max_area, int32_t* region_count);

// One labelling job per band (boxes null; `jobs` bands, fewer when the image
// has fewer rows) or per box (`jobs` boxes, labelled and finished inside the
// job with the area limits). pairs[i] receives each job's {first, last}
// provisional label. *band_rows: rows per band (the height in box mode);
// *job_count: jobs launched. 0, a negative code of the pool, or
// MORVA_MAX_REACHED when the ranges do not fit the tables.
int32_t RegionLabelingJobs(const uint8_t* bitmap, int32_t* labels, int32_t width, int32_t height,
                           int32_t jobs, const Morva_Rect* boxes, int32_t (*pairs)[2],
                           int32_t min_area, int32_t max_area, int32_t* band_rows,
                           int32_t* job_count);

// Job JOB_LABELLING. A first pass that fails leaves its code in the job's
// pair as the last label.
void MT_RegionLabeling(WorkerSlot* slot);

// The regions of the window (the region's box grown by 3 pixels, clipped)
// that do not belong to the region (mode 0) or are background (mode 1),
// without those touching the window's border: the holes of a ring. The
// children list is released and replaced by a new one (possibly empty; free
// it with FreeChildRegions). Afterwards the child labels of the region's own
// box are packed at the start of ChildMask(). 0 or a negative code.
int32_t GetChildRegions(const int32_t* labels, const uint8_t* image, int32_t width, int32_t height,
                        const Morva_Region* region, Morva_RegionList* children, int32_t mode,
                        int32_t min_area, int32_t max_area);
void FreeChildRegions(Morva_RegionList* children);
const int32_t* ChildMask();
// Releases the child search's buffers.
void FreeChildAllocs();

}  // namespace orbel
