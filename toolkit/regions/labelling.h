// Connected-component labelling: 8-connected regions of a binary or
// conditional image become positive int32 labels 1..n numbered in raster
// order of each region's first pixel; background and regions outside the
// caller's size limits become 0.
//
// Two-pass union-find over one process-wide set of tables (RL). The
// single-call labellers do everything; the Morva_Reglabel_ building blocks let
// a caller run first passes on disjoint row bands or boxes at the same time
// (one thread each), join the bands at their seams, and finish on one thread:
//
//   Init -> first pass(es) -> seam joins -> BuildFirstLut -> ApplyLut
//        -> BuildSecondLut -> ApplyLut
//
// Label ranges: a first pass over an area of aw x ah pixels hands out at most
// Morva_Reglabel_MaxLabels(aw, ah) = ceil(aw/2) * ceil(ah/2) labels (a new
// label needs its four scanned neighbours to be background, so new-label
// pixels never touch). Give each band or box that many labels, starting at 2
// and at the previous start plus the previous range, and keep the last one
// below the capacity that Morva_Reglabel_Init reports; a band split of the
// rows always fits, because that capacity is max(1024, ceil(w/2) * h + 2).
// A pass whose range would leave the tables returns MORVA_MAX_REACHED and
// writes nothing. A conditional pass can hand out a label per pixel, so its
// range is the area's pixel count: within the reported capacity that allows
// one pass over about half the image; the conditional single calls size the
// tables for themselves.
//
// Cost: the single calls keep the first pass's runs in scratch and write the
// label image once; on one thread they beat the building-block sequence,
// whose look-ups walk the whole label image three more times. An
// unconditional first pass uses about 50 KB of stack for rows up to 4096
// pixels.
//
// Images: width x height pixels, rows `stride` pixels apart (a stride below
// the width means the width); source and label image share the stride and
// indexing. A null rectangle means the whole image; only the pixels inside
// the rectangle are read or written, and a neighbour outside it is
// background. The tables are not re-entrant: only first passes on disjoint
// areas (and, for boxes, BuildFirstLut/ApplyLut of disjoint boxes) may run at
// the same time.
#pragma once

#include <cstdint>

#include "toolkit/base/error.h"
#include "toolkit/base/types.h"

namespace orbel {

// The process-wide labelling tables; entry i of parent and size serves
// provisional label i. Owned by this module (Morva_Reglabel_Init creates,
// Morva_Reglabel_Free releases).
struct Morva_LabelTables {
    int32_t* parent;   // union-find parent; a root is its own parent
    int32_t* lut;      // label -> label, written by the look-up builders
    uint32_t* size;    // at a root: the pixel count of its tree
    int32_t capacity;  // entries allocated in each array
    int32_t limit;     // labels usable by the current labelling (<= capacity)
    // Scratch of the single-call binary labellers: the foreground runs of the
    // area and the index of each row's first run; grown like the arrays.
    void* runs;
    int64_t run_capacity;
    int32_t* row_runs;
    int32_t row_capacity;
    uint64_t* row_bits;  // one row's foreground as bits
    int32_t bits_capacity;
};

// Null until the first Morva_Reglabel_Init.
extern Morva_LabelTables* RL;

// Labels one first pass over an aw x ah area can hand out at most.
inline int64_t Morva_Reglabel_MaxLabels(int32_t aw, int32_t ah) {
    return (aw <= 0 || ah <= 0) ? 0 : (int64_t(aw) + 1) / 2 * ((int64_t(ah) + 1) / 2);
}

// ---- single-call labellers -------------------------------------------------
// Each returns 0 and writes the region count; MORVA_INVALID_ARGUMENT for a
// null pointer, a non-positive size, a rectangle outside the image or an
// image whose labels would not fit in int32; or the negative result of the
// table allocation. On any failure the label image and the count are
// untouched.

// Foreground: exactly 1.
int32_t Morva_RegionLabeling8(const uint8_t* image, int32_t* labels, int32_t width, int32_t height,
                              int32_t stride, const Morva_Rect* box, uint32_t min_size,
                              uint32_t max_size, int32_t* count);
// Foreground: exactly 1; `image` may be `labels` (in place).
int32_t Morva_RegionLabeling32(const int32_t* image, int32_t* labels, int32_t width, int32_t height,
                               int32_t stride, const Morva_Rect* box, uint32_t min_size,
                               uint32_t max_size, int32_t* count);
// Foreground: non-zero; neighbours u, v join when |u - v| < threshold.
int32_t Morva_RegionLabeling8Cond(const uint8_t* image, int32_t* labels, int32_t width,
                                  int32_t height, int32_t stride, const Morva_Rect* box,
                                  uint32_t min_size, uint32_t max_size, uint8_t threshold,
                                  int32_t* count);
int32_t Morva_RegionLabeling16Cond(const uint16_t* image, int32_t* labels, int32_t width,
                                   int32_t height, int32_t stride, const Morva_Rect* box,
                                   uint32_t min_size, uint32_t max_size, uint16_t threshold,
                                   int32_t* count);
// The threshold of a pixel of value v runs on the line from (low_level,
// low_threshold) to (high_level, high_threshold), rounded and clamped to
// 0..65535; equal levels give the low threshold everywhere.
int32_t Morva_RegionLabeling16CondMultiLevel(const uint16_t* image, int32_t* labels, int32_t width,
                                             int32_t height, int32_t stride, const Morva_Rect* box,
                                             uint32_t min_size, uint32_t max_size,
                                             uint16_t low_level, uint16_t high_level,
                                             uint16_t low_threshold, uint16_t high_threshold,
                                             int32_t* count);

// ---- building blocks -------------------------------------------------------

// Makes the tables ready for one labelling of a width x height image and
// writes the capacity max(1024, ceil(w/2) * h + 2). Returns 0,
// MORVA_INVALID_ARGUMENT (nothing changed) for a non-positive or oversized
// image, or the negated system error number when memory runs out (the tables
// are then empty and the next call allocates afresh).
int32_t Morva_Reglabel_Init(int32_t width, int32_t height, uint32_t* capacity);

// Releases the tables; RL becomes null. Nothing when there are none.
void Morva_Reglabel_Free();

// First passes. Provisional labels start at max(start, 2). Each returns the
// last label handed out (start - 1 when there was no foreground), or a
// negative code with nothing written: MORVA_INCOMPLETE_DATA for a null
// image, a non-positive size or a rectangle outside the image,
// MORVA_UNINITIALIZED before the first Init, MORVA_MAX_REACHED when the pass's range
// (MaxLabels for the unconditional passes, the area's pixel count for the
// conditional ones) would pass the capacity.
int32_t Morva_Reglabel_Base8(const uint8_t* image, int32_t* labels, int32_t width, int32_t height,
                             int32_t stride, const Morva_Rect* box, uint32_t start);
int32_t Morva_Reglabel_Base32(const int32_t* image, int32_t* labels, int32_t width, int32_t height,
                              int32_t stride, const Morva_Rect* box, uint32_t start);
int32_t Morva_Reglabel_Base8Cond(const uint8_t* image, int32_t* labels, int32_t width,
                                 int32_t height, int32_t stride, const Morva_Rect* box,
                                 uint32_t start, uint8_t threshold);
int32_t Morva_Reglabel_Base16Cond(const uint16_t* image, int32_t* labels, int32_t width,
                                  int32_t height, int32_t stride, const Morva_Rect* box,
                                  uint32_t start, uint16_t threshold);
int32_t Morva_Reglabel_Base16CondMultiLevel(const uint16_t* image, int32_t* labels, int32_t width,
                                            int32_t height, int32_t stride, const Morva_Rect* box,
                                            uint32_t start, uint16_t low_level, uint16_t high_level,
                                            uint16_t low_threshold, uint16_t high_threshold);

// Seam joins after two bands were labelled separately: row - 1 and row (the
// first row of the lower band), every column. Labels outside the tables count
// as background. Nothing for bad arguments or a row outside 1..height-1.
void Morva_Reglabel_Zipper(int32_t* labels, int32_t width, int32_t height, int32_t stride,
                           int32_t row);
void Morva_Reglabel_Zipper8Cond(const uint8_t* image, int32_t* labels, int32_t width,
                                int32_t height, int32_t stride, int32_t row, uint8_t threshold);
void Morva_Reglabel_Zipper16Cond(const uint16_t* image, int32_t* labels, int32_t width,
                                 int32_t height, int32_t stride, int32_t row, uint16_t threshold);

// lut[0] = lut[1] = 0; each label first..last (clamped to 2..limit-1) maps to
// its root when the root's pixel count lies within min..max, else to 0.
void Morva_Reglabel_BuildFirstLut(uint32_t first, uint32_t last, uint32_t min_size,
                                  uint32_t max_size);

// Every label L of the area becomes lut[L]; labels outside the tables become 0.
void Morva_Reglabel_ApplyLut(int32_t* labels, int32_t width, int32_t height, int32_t stride,
                             const Morva_Rect* box);

// Clears `entries` look-up entries, then numbers the distinct labels above 1
// of the area in raster order of first occurrence from max(first, 1). Returns
// the next free number minus `first` (the region count when first >= 1), or
// MORVA_INCOMPLETE_DATA / MORVA_UNINITIALIZED with nothing changed.
int32_t Morva_Reglabel_BuildSecondLut(const int32_t* labels, int32_t width, int32_t height,
                                      int32_t stride, const Morva_Rect* box, int32_t first,
                                      int32_t entries);

}  // namespace orbel
