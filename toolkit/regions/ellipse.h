// Ellipse fitting to outline points: the numerically stable direct
// least-squares fit (Fitzgibbon's method in Halir and Flusser's form), which
// always yields an ellipse; the conversion of the fitted conic to centre,
// semi-axes and orientation; and two measures of how well points follow it.
//
// A conic is {c0..c5} for c0 x^2 + c1 xy + c2 y^2 + c3 x + c4 y + c5 = 0.
// The operations keep no state and may run on any thread.
#pragma once

#include <cstdint>

#include "toolkit/base/error.h"
#include "toolkit/base/types.h"

namespace orbel {

// Fits a conic to n points (pixels); (c0, c1, c2) is the unit eigenvector of
// the reduced scatter problem, so scale and sign are that vector's. Returns
// 0; MORVA_SINGULAR_MATRIX (the conic is still written when one ellipse
// qualifies) when the scatter of (x, y, 1) is near singular, as for points
// on one line; MORVA_MULTIPLE_SOLUTIONS when no eigenvector, or more than
// one, describes an ellipse (conic not written); MORVA_INVALID_ARGUMENT for
// null pointers or n < 1; or the eigen-solver's failure. Callers treat every
// non-zero result as a failed fit.
int32_t Morva_FitEllipseToPixels(const Morva_Point* points, int32_t n, float conic[6]);

// Centre, semi-axes (axes[0] along the angle, axes[1] across it) and angle
// in -pi/2..pi/2 of a conic; a conic that is no ellipse gives NaN values.
void Morva_EllipsePoly2Params(const float conic[6], float centre[2], float axes[2], float* angle);

// Smallest, largest and mean algebraic residual |conic(x, y)| of n >= 1
// points. Nothing for null pointers or n < 1.
void Morva_EllipseFitCheck(const Morva_Point* points, int32_t n, const float conic[6],
                           float* minimum, float* maximum, float* mean);

// Smallest, largest and mean distance of n >= 1 points from the ellipse,
// measured along the ray from the centre. Nothing for null pointers or n < 1.
void Morva_EllipseFitCheckParam(const Morva_Point* points, int32_t n, const float centre[2],
                                const float axes[2], float angle, float* minimum, float* maximum,
                                float* mean);

}  // namespace orbel
