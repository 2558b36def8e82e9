// Shape tools over labelled regions and point sets: tracing the 8-connected
// outer boundary of one label, turning angles, squared distances, cyclic
// smoothing, quadrilateral areas and the search for a large quadrilateral,
// angular and ascending sorts.
//
// Label images for tracing have rows exactly `width` pixels long. All
// operations work on the caller's arrays only and may run on any thread.
#pragma once

#include <cstdint>

#include "toolkit/base/error.h"
#include "toolkit/base/types.h"

namespace orbel {

// Traces the outer boundary of `label` from its first pixel in raster order
// within the inclusive box (when both corners are given, else the whole
// image), clockwise on screen, into `points`. Returns the number of contour
// points; 1 for a pixel without labelled neighbours; 0 when the label is 0,
// does not occur, or the arguments are refused (null image or buffer, a
// non-positive size or capacity, a box outside the image); -capacity when
// the buffer is full (it then holds the first capacity points of the walk).
// The buffer needs room for the contour plus two points. One-pixel-wide
// spurs are walked out and back, so their pixels appear twice.
int32_t Morva_ContourExtraction32(const int32_t* labels, int32_t width, int32_t height,
                                  const Morva_Point* box_min, const Morva_Point* box_max,
                                  int32_t label, Morva_Point* points, int32_t capacity);
// The same over 8-bit labels, compared with the label's low byte (a low
// byte of 0 finds nothing).
int32_t Morva_ContourExtraction8(const uint8_t* labels, int32_t width, int32_t height,
                                 const Morva_Point* box_min, const Morva_Point* box_max,
                                 int32_t label, Morva_Point* points, int32_t capacity);

// The number of points the tracers return, without storing them.
int32_t Morva_ContourLength32(const int32_t* labels, int32_t width, int32_t height,
                              const Morva_Point* box_min, const Morva_Point* box_max,
                              int32_t label);
int32_t Morva_ContourLength8(const uint8_t* labels, int32_t width, int32_t height,
                             const Morva_Point* box_min, const Morva_Point* box_max, int32_t label);

// out[i]: the turning angle at points[i] between the points `step` behind
// and ahead (cyclic), in 0..2pi; a straight boundary gives pi. Nothing
// unless 0 < step < n.
void Morva_Contour2Angles(const Morva_Point* points, int32_t n, int32_t step, float* out);

// out[i] = squared distance of points[i] from the centre; with `normalise`
// divided by the largest (and with `invert` too, 1 minus that).
void Morva_Contour2DistanceSquared(const Morva_Point* points, int32_t n, const float centre[2],
                                   int32_t normalise, int32_t invert, float* out);

// Cyclic moving average over 2h + 1 samples (a running float sum); values
// are averaged as plain numbers. Nothing unless 0 <= h < n and out != in.
void Morva_LowpassAngles(const float* in, int32_t n, int32_t half_width, float* out);

// Area of the quadrilateral through the four indexed points in that order
// (indexes null: 0, 1, 2, 3), by Bretschneider's formula.
float Morva_QuadrilateralArea(const Morva_Point2f* points, const int32_t* indexes);
// The same in double over points stored as x, y pairs of doubles.
double Morva_QuadrilateralAread(const double* points, const int32_t* indexes);

// Greedy search for a large quadrilateral: indexes[0..3] are the current
// corners, indexes[4..n-1] the candidates; a corner is exchanged with the
// first candidate that enlarges the area, sweep after sweep, until none
// does; then the corners are sorted ascending. Returns the area, or -1
// (indexes unchanged) when n < 4 or an index lies outside 0..n-1.
float Morva_BestQuadrilateral(const Morva_Point2f* points, int32_t n, int32_t* indexes);

// Sort the points in place by ascending angle around their centroid
// (stable). A given angle array receives the sorted angles, a given
// permutation the former index of each sorted point; either may be null.
// Returns 0; MORVA_INVALID_ARGUMENT for n < 0 or null points; the negated
// system error number when scratch memory runs out (points untouched).
int32_t Morva_AngularSortf(Morva_Point2f* points, int32_t n, float* angles, int32_t* permutation);
// Points as x, y pairs of doubles; double angles.
int32_t Morva_AngularSortd(double* points, int32_t n, double* angles, int32_t* permutation);
int32_t Morva_AngularSorti(Morva_Point* points, int32_t n, float* angles, int32_t* permutation);

// Stable ascending sorts in place; nothing for n <= 1 or a null array.
void Morva_SortAscf(float* values, int32_t n);
void Morva_SortAscd(double* values, int32_t n);
void Morva_SortAsci(int32_t* values, int32_t n);

}  // namespace orbel
