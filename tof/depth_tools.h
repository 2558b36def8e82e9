// Small measures around points of a depth frame: local depth restricted to
// one region or to the others, pixel scale, radius in pixels for a length,
// camera-space points, angles on the circle and at a vertex, the share of a
// line inside a region, and the depth-scaled turning angle of an outline.
//
// Depth planes: uint16 tenths of a millimetre, row-major, 0 = no depth;
// results in millimetres. Label planes: int32, 0 = no region. K is the
// row-major 3 x 3 camera matrix. Pure functions of their arguments.
#pragma once

#include <cstdint>

#include "tof/tof.h"
#include "toolkit/base/types.h"

namespace orbel {

// r = 0: the point's own depth. Otherwise the mean depth of the pixels of
// the (2r + 1)^2 window, clipped to the image, that carry the point's label
// (other = 0) or any other label, 0 included (other != 0; then 0 when fewer
// than a quarter of the full window qualifies). 0 without a qualifying
// pixel or for a point outside the image.
float GetLocalDepth(Morva_Point p, const uint16_t* depth, const int32_t* labels, int32_t width,
                    int32_t height, int32_t r, int32_t other);
// fx / the same-region local depth; 1 without depth.
float GetLocalPPMM(Morva_Point p, const uint16_t* depth, const int32_t* labels, int32_t width,
                   int32_t height, int32_t r, const float* K);
float GetLocalPPMMSinglePoint(Morva_Point p, const uint16_t* depth, int32_t width, int32_t height,
                              const float* K);
// Pixels spanned by length_mm at the point's depth, rounded; 2 when that
// rounds to 0 or below.
int32_t GetLocalRad(Morva_Point p, const uint16_t* depth, int32_t width, int32_t height,
                    float length_mm, const float* K);
// The camera-space point at depth_mm along the ray of the (undistorted)
// pixel.
void Depth2Camera(const float point[2], float depth_mm, const TofFrame* frame, float out[3]);
// Mean depth at the points, zeros included; 0 for no points.
float AvgOutlineDepth(const Morva_Point* points, int32_t n, const uint16_t* depth, int32_t width,
                      int32_t height);

// Smallest distance of two angles on the circle.
float AngularDistanceRadf(float a, float b);
// Whether theta lies on the arc from a counter-clockwise (increasing angle)
// to b, both ends included; false when a == b.
int32_t IsAngleInIntervalRadCCWf(float theta, float a, float b);

// Angle at the vertex between the two points, 0..pi; NaN when the vertex
// equals one of them.
float Hallik_ThreePointsAngle(const Morva_Point2f* a, const Morva_Point2f* vertex,
                              const Morva_Point2f* b);
float Hallik_ThreePointsAnglei(const Morva_Point* a, const Morva_Point* vertex,
                               const Morva_Point* b);

// Share (0..1) of the max(|dx|, |dy|) + 1 samples of the line p0-p1 that lie
// on `label`; *outside receives the others. 0 (and 0 outside) for p0 == p1.
// Samples outside the image count as outside.
float Hallik_CheckMaskLine(Morva_Point p0, Morva_Point p1, const int32_t* labels, int32_t width,
                           int32_t height, int32_t label, int32_t* outside);

// Turning angle (0..2pi) at every outline point, the mean of the angles
// between the points r1_mm and r2_mm away (in pixels at the point's depth)
// behind and ahead, indices taken cyclically. A fingertip of the tracer's
// outline gives a small value, a gap between fingers one near 2pi.
void Contour2Angles_DepthAware_2Rad(const Morva_Point* outline, int32_t n, const uint16_t* depth,
                                    int32_t width, int32_t height, float r1_mm, float r2_mm,
                                    const float* K, float* out);

// Non-negative remainder of i modulo n (n > 0).
inline int32_t WrapIndex(int64_t i, int32_t n) {
    const int64_t r = i % n;
    return static_cast<int32_t>(r < 0 ? r + n : r);
}

}  // namespace orbel
