/*
 * Turns raw depth and label planes into local depths, pixel scales, radii and angles. GetLocalRad
 * reaches GetLocalDepth through GetLocalPPMMSinglePoint and GetLocalPPMM, with r = 0.
 * Contour2Angles_DepthAware_2Rad uses that radius as an index offset along the outline and passes
 * it to TurnAt, so the angle is measured over a physical length rather than a fixed number of
 * points. No state is kept, so calls need no particular order.
 */
#include "tof/depth_tools.h"

#include <algorithm>
#include <cmath>

#include "toolkit/algebra/rotation.h"

namespace orbel {

namespace {

constexpr float kTwoPi = 6.283185307179586f;
constexpr float kPi = 3.14159265358979323846f;

bool Inside(Morva_Point p, int32_t width, int32_t height) {
    return p.x >= 0 && p.y >= 0 && p.x < width && p.y < height;
}

// Each atan2 lies in -pi..pi, so one correction brings the difference to 0..2pi. Walking the
// outline the other way would turn a into 2pi - a.
float TurnAt(const Morva_Point* outline, int32_t n, int32_t i, int32_t k) {
    const Morva_Point& p = outline[i];
    const Morva_Point& behind = outline[WrapIndex(int64_t(i) - k, n)];
    const Morva_Point& ahead = outline[WrapIndex(int64_t(i) + k, n)];
    float a = std::atan2(float(behind.y - p.y), float(behind.x - p.x)) -
              std::atan2(float(ahead.y - p.y), float(ahead.x - p.x));
    if (a < 0) a += kTwoPi;
    if (a > kTwoPi) a -= kTwoPi;
    return a;
}

}  // namespace

float GetLocalDepth(Morva_Point p, const uint16_t* depth, const int32_t* labels, int32_t width,
                    int32_t height, int32_t r, int32_t other) {
    if (!depth || !Inside(p, width, height) || r < 0) return 0;
    const size_t at = size_t(p.y) * size_t(width) + size_t(p.x);
    if (r == 0) return depth[at] * 0.1f;
    // Tested after the r = 0 return, because GetLocalPPMMSinglePoint passes null labels with r =
    // 0.
    if (!labels) return 0;
    const int32_t label = labels[at];
    const int32_t x0 = std::max(p.x - r, 0), x1 = std::min(p.x + r, width - 1);
    const int32_t y0 = std::max(p.y - r, 0), y1 = std::min(p.y + r, height - 1);
    uint64_t sum = 0;
    int64_t count = 0;
    for (int32_t y = y0; y <= y1; ++y) {
        const size_t row = size_t(y) * size_t(width);
        for (int32_t x = x0; x <= x1; ++x) {
            const uint16_t d = depth[row + x];
            // With other = 0 this skips pixels of a different label, with other != 0 those of the
            // point's own. Pixels without depth stay out of the mean.
            if (d == 0 || (labels[row + x] == label) == (other != 0)) continue;
            sum += d;
            ++count;
        }
    }
    if (count == 0) return 0;
    const int64_t side = 2 * int64_t(r) + 1;
    // Measured against the unclipped window, so a point near the border needs just as many pixels:
    // for r = 3 that is 13 of 49, since 4 * 12 = 48 is still below 49.
    if (other && 4 * count < side * side) return 0;
    return float(double(sum) / double(count) * 0.1);
}

float GetLocalPPMM(Morva_Point p, const uint16_t* depth, const int32_t* labels, int32_t width,
                   int32_t height, int32_t r, const float* K) {
    const float d = GetLocalDepth(p, depth, labels, width, height, r, 0);
    return d == 0 ? 1.0f : 1.0f / Morva_PixelSizeAtDistancef(d, K);
}

float GetLocalPPMMSinglePoint(Morva_Point p, const uint16_t* depth, int32_t width, int32_t height,
                              const float* K) {
    return GetLocalPPMM(p, depth, nullptr, width, height, 0, K);
}

int32_t GetLocalRad(Morva_Point p, const uint16_t* depth, int32_t width, int32_t height,
                    float length_mm, const float* K) {
    const float span = GetLocalPPMMSinglePoint(p, depth, width, height, K) * length_mm;
    // The clamp keeps lround and the cast in range. Without depth the scale is 1, so length_mm
    // itself becomes the pixel count; at 0.8 pixels per mm, 15 mm give 12.
    const long n = std::isfinite(span) ? std::lround(std::clamp(span, -1e9f, 1e9f)) : 0;
    return n > 0 ? int32_t(n) : 2;
}

void Depth2Camera(const float point[2], float depth_mm, const TofFrame* frame, float out[3]) {
    float px[2] = {point[0], point[1]};
    if (Morva_IsCalibrationNonLinear(&frame->calibration)) {
        float d[2] = {0, 0};
        Morva_NonLinearCorrectionf(px, &frame->calibration, 2, d);
        px[0] -= d[0];
        px[1] -= d[1];
    }
    Morva_IJD2XYZf(px[0], px[1], depth_mm, frame->calibration.K, out);
}

float AvgOutlineDepth(const Morva_Point* points, int32_t n, const uint16_t* depth, int32_t width,
                      int32_t height) {
    if (n <= 0) return 0;
    uint64_t sum = 0;
    for (int32_t i = 0; i < n; ++i)
        if (Inside(points[i], width, height))
            sum += depth[size_t(points[i].y) * size_t(width) + size_t(points[i].x)];
    // Divides by n, not by the number of points with depth: 5000, 5000 and 0 give 333.3 mm.
    return float(double(sum) / n * 0.1);
}

float AngularDistanceRadf(float a, float b) {
    if (a < 0) a += kTwoPi;
    if (a > kTwoPi) a -= kTwoPi;
    if (b < 0) b += kTwoPi;
    if (b > kTwoPi) b -= kTwoPi;
    // Two of the terms cross the 0/2pi seam: 0.1 and 6.2 are 6.1 apart directly but 0.18 across
    // it.
    return std::min({std::fabs(b + kTwoPi - a), std::fabs(a + kTwoPi - b), std::fabs(a - b)});
}

int32_t IsAngleInIntervalRadCCWf(float theta, float a, float b) {
    if (a == b) return 0;
    // Signed offsets from theta to both ends, brought to -pi..pi. With the ends on opposite sides,
    // theta is inside when a lies behind it: a = 3, b = -3, theta = 3.1 give da = -0.1, db = 0.18.
    // With both on one side, it is inside when the arc runs the long way round, which is da > db.
    float da = a - theta, db = b - theta;
    if (da > kPi) da -= kTwoPi;
    if (da < -kPi) da += kTwoPi;
    if (db > kPi) db -= kTwoPi;
    if (db < -kPi) db += kTwoPi;
    if (da == 0 || db == 0) return 1;
    if ((da > 0) == (db > 0)) return da > db;
    return da <= 0;
}

float Hallik_ThreePointsAngle(const Morva_Point2f* a, const Morva_Point2f* v,
                              const Morva_Point2f* b) {
    const float ux = a->x - v->x, uy = a->y - v->y, wx = b->x - v->x, wy = b->y - v->y;
    const float c =
        (ux * wx + uy * wy) / (std::sqrt(ux * ux + uy * uy) * std::sqrt(wx * wx + wy * wy));
    // Rounding can push the cosine of collinear points just past 1, where acos would return NaN.
    // The 0/0 of a zero-length side still comes out as NaN.
    return std::acos(std::isnan(c) ? c : std::clamp(c, -1.0f, 1.0f));
}

float Hallik_ThreePointsAnglei(const Morva_Point* a, const Morva_Point* v, const Morva_Point* b) {
    const Morva_Point2f fa = {float(a->x), float(a->y)}, fv = {float(v->x), float(v->y)},
                        fb = {float(b->x), float(b->y)};
    return Hallik_ThreePointsAngle(&fa, &fv, &fb);
}

float Hallik_CheckMaskLine(Morva_Point p0, Morva_Point p1, const int32_t* labels, int32_t width,
                           int32_t height, int32_t label, int32_t* outside) {
    if (p0.x == p1.x && p0.y == p1.y) {
        if (outside) *outside = 0;
        return 0;
    }
    const int32_t dx = p1.x - p0.x, dy = p1.y - p0.y;
    const bool x_major = std::abs(dx) >= std::abs(dy);
    const int32_t major = x_major ? dx : dy, minor = x_major ? dy : dx;
    const int32_t n = std::max(std::abs(dx), std::abs(dy)) + 1;
    const float major_step = major > 0 ? 1.0f : -1.0f;
    // The early return for equal points keeps the divisor non-zero. From (0, 0) to (4, 2) the step
    // is 0.5 and the five samples fall on rows 0, 1, 1, 2, 2, as lround takes halves away from
    // zero.
    const float minor_step = float(minor) / float(std::abs(major));
    int32_t inside = 0;
    for (int32_t i = 0; i < n; ++i) {
        const float fx = p0.x + i * (x_major ? major_step : minor_step);
        const float fy = p0.y + i * (x_major ? minor_step : major_step);
        const Morva_Point s = {int32_t(std::lround(fx)), int32_t(std::lround(fy))};
        if (Inside(s, width, height) && labels[size_t(s.y) * size_t(width) + size_t(s.x)] == label)
            ++inside;
    }
    if (outside) *outside = n - inside;
    return float(inside) / float(n);
}

void Contour2Angles_DepthAware_2Rad(const Morva_Point* outline, int32_t n, const uint16_t* depth,
                                    int32_t width, int32_t height, float r1_mm, float r2_mm,
                                    const float* K, float* out) {
    for (int32_t i = 0; i < n; ++i) {
        const int32_t k1 = GetLocalRad(outline[i], depth, width, height, r1_mm, K);
        const int32_t k2 = GetLocalRad(outline[i], depth, width, height, r2_mm, K);
        out[i] = (TurnAt(outline, n, i, k1) + TurnAt(outline, n, i, k2)) / 2;
    }
}

}  // namespace orbel
