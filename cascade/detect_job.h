// Detection jobs: one detector (cascade model) run over one variant of one
// pyramid level. The engine asks whether a detector runs at a level at all
// (admission), keeps a learned cost per level and detector slot to hand out
// the longest jobs first, and has each worker run one job with its own
// classifier instance into a sequence of hits in the worker's own storage.
//
// No lock is taken here: admission (which may allocate a level) runs on the
// engine's detecting thread while no worker runs; vantiroSingleDetect runs
// on several workers at once, each with its own instance and storage; cost
// reads and writes from workers are serialised by the engine.
#pragma once

#include <cstdint>

#include <opencv2/core/types_c.h>

#include "cascade/pyramid.h"

namespace orbel {

class CascadeClassifier;

// One single-scale detection, in pixels of the full-resolution frame but in
// the level variant's own axes, relative to the scanned image's region of
// interest (position and trained window times the level scale, rounded
// halves to even).
struct noctil_hit_t {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    float weight;   // final stage sum
    int32_t level;  // stages passed: the cascade's stage count
};
static_assert(sizeof(noctil_hit_t) == 24, "six 4-byte fields");

// 1 when the detector runs at the level variant (whose image then exists),
// 0 otherwise: its trained window scaled to the level must lie within
// [min_size, max_size] in both directions, the unscaled window must fit the
// variant image, and ln(level scale) / ln(step) must be within 0.001 of an
// integer (a non-finite ratio refuses). A level held back by the pixel cap
// is allocated here (not yet filled). 0 for a null classifier or pyramid or
// a level index outside the pyramid.
int32_t vantiroProcessAtThisLevel(CascadeClassifier* classifier, noctil_pyramid_t* pyramid,
                                  int32_t level, int32_t min_size, int32_t max_size, double step,
                                  int32_t mirrored, int32_t transposed);

// The stored cost of the level and detector slot (0 until one is stored);
// -1 when the pyramid, the level or its cost array is missing, or the slot
// lies outside the detector count the pyramid was built with.
float vantiroGetJobCost(const noctil_pyramid_t* pyramid, int32_t level, int32_t slot);
// 0 stored; 1 (nothing stored) in the cases where the getter answers -1.
int32_t vantiroSetJobCost(noctil_pyramid_t* pyramid, int32_t level, int32_t slot, float cost);

// Runs the worker's own classifier instance once over an 8-bit one-channel
// level image (its region of interest, when set, limits the scan and is the
// hits' origin) and returns the hits as a new sequence of noctil_hit_t in
// `storage`, in scan order, possibly empty. Windows are tried every pixel
// when the level scale is above 2 and every second pixel otherwise. Null for
// a null argument, an image of another depth or channel count, a region of
// interest outside the image or with a channel of interest, a scale that is
// not finite and positive, or when memory runs out. `status`, when given,
// tells these apart: 0 with a sequence, MORVA_INVALID_ARGUMENT for a refused
// argument, -12 when memory ran out (the scan's hits are then incomplete and
// must not stand for the level's result).
CvSeq* vantiroSingleDetect(CascadeClassifier* classifier, const IplImage* image,
                           CvMemStorage* storage, double scale, int32_t* status = nullptr);

// The same scan limited to the window rows [row_begin, row_end) of the
// image (or of its region of interest), in level pixels; a row_begin off the
// scan's row grid starts at the next row of it. The hits are those the whole
// scan reports in these rows, at the same coordinates, so that the rows of a
// level scanned in consecutive ranges and joined in order give the whole
// scan's sequence. Refused (null, MORVA_INVALID_ARGUMENT) when row_begin < 0
// or row_end < row_begin.
CvSeq* vantiroSingleDetectRows(CascadeClassifier* classifier, const IplImage* image,
                               CvMemStorage* storage, double scale, int32_t row_begin,
                               int32_t row_end, int32_t* status);

// The row step of the scan at a level scale: 1 above 2, else 2.
int32_t SingleDetectRowStep(double scale);

}  // namespace orbel
