// Hand skeleton and its signed-distance primitives.
#include "tools/handrender/hand.h"

#include <algorithm>
#include <cmath>

namespace orbel {
namespace handrender {
namespace {

constexpr float kDeg = 3.14159265f / 180.0f;

cv::Vec3f Normalized(const cv::Vec3f& v) {
    float n = static_cast<float>(cv::norm(v));
    return n > 1e-9f ? v / n : cv::Vec3f(0, 0, 1);
}

// Rotates v about the unit axis k by angle (radians), right-hand rule.
cv::Vec3f RotateAbout(const cv::Vec3f& v, const cv::Vec3f& k, float angle) {
    float c = std::cos(angle), s = std::sin(angle);
    return v * c + k.cross(v) * s + k * (k.dot(v) * (1 - c));
}

// Knuckle (MCP) positions and metacarpal bases of the right hand, mm.
const float kMcp[kFingers][3] = {{20, 22, 9}, {27, 92, 1}, {8, 96, 1}, {-11, 91, 1}, {-28, 80, 1}};
const float kMetaBase[kFingers][2] = {{0, 0}, {13, 16}, {4, 17}, {-6, 16}, {-15, 15}};
// Neutral splay of each finger, degrees toward the thumb side.
const float kSplay[kFingers] = {0, 6, 0, -6, -13};
// Radius taper from the finger base to the tip, per joint.
const float kTaper[4] = {1.0f, 0.9f, 0.81f, 0.72f};

struct Builder {
    HandGeometry g;
    cv::Matx33f rot;
    cv::Vec3f trans;
    float mirror;  // -1 for a left hand

    cv::Vec3f P(float x, float y, float z) const {
        return rot * cv::Vec3f(mirror * x, y, z) + trans;
    }
    cv::Vec3f D(const cv::Vec3f& v) const { return rot * cv::Vec3f(mirror * v[0], v[1], v[2]); }

    Primitive& Cone(const cv::Vec3f& a, const cv::Vec3f& b, float ra, float rb, int group) {
        Primitive p;
        p.type = Primitive::kRoundCone;
        p.a = a;
        p.b = b;
        p.ra = ra;
        p.rb = rb;
        p.group = group;
        p.axis = Normalized(b - a);
        g.prims.push_back(p);
        return g.prims.back();
    }

    // Ellipsoid given in hand space: centre, semi-axes, and a rotation about
    // the hand's z axis (degrees).
    Primitive& Ellipsoid(float cx, float cy, float cz, float rx, float ry, float rz,
                         float zrot_deg) {
        Primitive p;
        p.type = Primitive::kEllipsoid;
        p.c = P(cx, cy, cz);
        p.radii = cv::Vec3f(rx, ry, rz);
        float a = zrot_deg * kDeg;
        cv::Vec3f ex = D(cv::Vec3f(std::cos(a), std::sin(a), 0));
        cv::Vec3f ey = D(cv::Vec3f(-std::sin(a), std::cos(a), 0));
        cv::Vec3f ez = D(cv::Vec3f(0, 0, 1));
        p.to_local = cv::Matx33f(ex[0], ex[1], ex[2], ey[0], ey[1], ey[2], ez[0], ez[1], ez[2]);
        p.group = 0;
        p.dorsal = -ez;
        p.axis = ey;
        g.prims.push_back(p);
        return g.prims.back();
    }
};

}  // namespace

void Primitive::Finish(float blend) {
    if (type == kRoundCone) {
        ba = b - a;
        l2 = std::max(ba.dot(ba), 1e-6f);
        rr = ra - rb;
        a2 = l2 - rr * rr;
        il2 = 1.0f / l2;
        bound_c = (a + b) * 0.5f;
        bound_r = std::sqrt(l2) * 0.5f + std::max(ra, rb) + blend;
    } else {
        bound_c = c;
        bound_r = std::max(radii[0], std::max(radii[1], radii[2])) + blend;
    }
}

float Primitive::Distance(const cv::Vec3f& p) const {
    if (type == kRoundCone) {
        // Exact distance to a cone capped by two spheres of different radii.
        cv::Vec3f pa = p - a;
        float y = pa.dot(ba);
        float z = y - l2;
        cv::Vec3f xv = pa * l2 - ba * y;
        float x2 = xv.dot(xv);
        float y2 = y * y * l2;
        float z2 = z * z * l2;
        float k = (rr > 0 ? 1.0f : (rr < 0 ? -1.0f : 0.0f)) * rr * rr * x2;
        float sz = z > 0 ? 1.0f : (z < 0 ? -1.0f : 0.0f);
        float sy = y > 0 ? 1.0f : (y < 0 ? -1.0f : 0.0f);
        if (sz * a2 * z2 > k) return std::sqrt(x2 + z2) * il2 - rb;
        if (sy * a2 * y2 < k) return std::sqrt(x2 + y2) * il2 - ra;
        return (std::sqrt(std::max(x2 * a2 * il2, 0.0f)) + y * rr) * il2 - ra;
    }
    // Ellipsoid: the usual bound-preserving approximation.
    cv::Vec3f q = to_local * (p - c);
    cv::Vec3f q1(q[0] / radii[0], q[1] / radii[1], q[2] / radii[2]);
    cv::Vec3f q2(q1[0] / radii[0], q1[1] / radii[1], q1[2] / radii[2]);
    float k0 = static_cast<float>(cv::norm(q1));
    float k1 = static_cast<float>(cv::norm(q2));
    if (k1 < 1e-9f) return -std::min(radii[0], std::min(radii[1], radii[2]));
    return k0 * (k0 - 1.0f) / k1;
}

HandShape DefaultShape() {
    HandShape s;
    const float len[kFingers][3] = {
        {42, 31, 26}, {43, 25, 21}, {48, 29, 22}, {45, 28, 22}, {35, 20, 19}};
    const float rad[kFingers] = {12.5f, 10.0f, 10.2f, 9.6f, 8.6f};
    for (int f = 0; f < kFingers; ++f) {
        for (int j = 0; j < 3; ++j) s.length[f][j] = len[f][j];
        s.radius[f] = rad[f];
    }
    return s;
}

cv::Vec3f HandCentre(const HandShape& shape) {
    return cv::Vec3f(0, 75.0f * shape.scale, 0);
}

HandGeometry BuildHand(const HandShape& shape, const HandPose& pose, const cv::Matx33f& rotation,
                       const cv::Vec3f& translation, const cv::Vec3f& forearm_dir) {
    Builder b;
    b.rot = rotation;
    b.trans = translation;
    b.mirror = shape.left ? -1.0f : 1.0f;
    const float s = shape.scale;
    const float w = shape.palm_width * s;
    const float t = shape.thickness;

    // Palm: body, thenar and hypothenar pads, and the four metacarpals whose
    // ridges show on the back of the hand.
    b.Ellipsoid(1 * w, 52 * s, 1.5f * s, 37 * w, 42 * s, 12.0f * s * t, 0);
    b.Ellipsoid(17 * w, 32 * s, 6 * s, 17 * w, 26 * s, 13.0f * s * t, -30);
    b.Ellipsoid(-23 * w, 42 * s, 3 * s, 11 * w, 30 * s, 10 * s * t, 6);
    for (int f = 1; f < kFingers; ++f) {
        cv::Vec3f base = b.P(kMetaBase[f][0] * w, kMetaBase[f][1] * s, -2 * s);
        cv::Vec3f mcp = b.P(kMcp[f][0] * w, kMcp[f][1] * s, kMcp[f][2] * s - 1.5f * s);
        Primitive& m = b.Cone(base, mcp, 8.0f * s * t, shape.radius[f] * s * 1.08f, 0);
        m.dorsal = b.D(cv::Vec3f(0, 0, -1));
    }

    // Fingers: three segments each, flexing about the finger's lateral axis.
    for (int f = 1; f < kFingers; ++f) {
        float sp = (kSplay[f] + pose.spread[f]) * kDeg;
        cv::Vec3f dir(std::sin(sp), std::cos(sp), 0);
        cv::Vec3f lat(std::cos(sp), -std::sin(sp), 0);
        cv::Vec3f palm(0, 0, 1);
        cv::Vec3f p(kMcp[f][0] * w, kMcp[f][1] * s, kMcp[f][2] * s);
        b.g.joints[f][0] = b.P(p[0], p[1], p[2]);
        for (int j = 0; j < 3; ++j) {
            float th = pose.flex[f][j] * kDeg;
            dir = RotateAbout(dir, lat, th);
            palm = RotateAbout(palm, lat, th);
            cv::Vec3f q = p + dir * (shape.length[f][j] * s);
            float r0 = shape.radius[f] * s * kTaper[j];
            float r1 = shape.radius[f] * s * kTaper[j + 1];
            Primitive& c = b.Cone(b.P(p[0], p[1], p[2]), b.P(q[0], q[1], q[2]), r0, r1, 1 + f);
            c.finger = f;
            c.segment = j;
            c.dorsal = b.D(-palm);
            if (f == 1 && j >= 1) c.part = kPartHand | kPartTip;
            p = q;
            b.g.joints[f][j + 1] = b.P(p[0], p[1], p[2]);
        }
    }

    // Thumb: abduction in the palm plane, opposition out of it, roll about
    // its own axis, then three flexing joints.
    {
        float ab = (30.0f + pose.spread[0]) * kDeg;
        cv::Vec3f dir(std::sin(ab), std::cos(ab), 0);
        cv::Vec3f palm(0, 0, 1);
        float op = pose.thumb_opposition * kDeg;
        cv::Vec3f lat = Normalized(dir.cross(palm));
        dir = RotateAbout(dir, lat, op);
        palm = RotateAbout(palm, lat, op);
        palm = RotateAbout(palm, dir, pose.thumb_roll * kDeg);
        lat = Normalized(dir.cross(palm));
        cv::Vec3f p(kMcp[0][0] * w, kMcp[0][1] * s, kMcp[0][2] * s);
        b.g.joints[0][0] = b.P(p[0], p[1], p[2]);
        const float taper[4] = {1.0f, 0.86f, 0.8f, 0.68f};
        for (int j = 0; j < 3; ++j) {
            float th = pose.flex[0][j] * kDeg;
            dir = RotateAbout(dir, lat, th);
            palm = RotateAbout(palm, lat, th);
            cv::Vec3f q = p + dir * (shape.length[0][j] * s);
            float r0 = shape.radius[0] * s * taper[j];
            float r1 = shape.radius[0] * s * taper[j + 1];
            if (j == 0) r0 *= 1.25f;
            Primitive& c = b.Cone(b.P(p[0], p[1], p[2]), b.P(q[0], q[1], q[2]), r0, r1, 1);
            c.finger = 0;
            c.segment = j;
            c.dorsal = b.D(-palm);
            p = q;
            b.g.joints[0][j + 1] = b.P(p[0], p[1], p[2]);
        }
    }

    // Wrist and forearm: two side-by-side cones give the flattened section.
    cv::Vec3f wrist = b.P(0, 6 * s, 0);
    b.g.wrist = wrist;
    cv::Vec3f fdir = Normalized(forearm_dir);
    // Long enough to leave the view: toward the camera it runs until it is
    // close to the lens, where its projection is far outside the image.
    float length = 600.0f;
    if (fdir[2] < -0.05f) {
        float near_z = std::max(110.0f, wrist[2] * 0.25f);
        length = std::min(std::max((wrist[2] - near_z) / -fdir[2], 300.0f * s), 1200.0f);
    }
    cv::Vec3f side = b.D(cv::Vec3f(1, 0, 0));
    side = Normalized(side - fdir * side.dot(fdir));
    for (int k = -1; k <= 1; k += 2) {
        cv::Vec3f off = side * (k * 10.0f * w);
        cv::Vec3f wa = b.P(k * 10.0f * w, 22 * s, 0);
        Primitive& wr = b.Cone(wa, wrist + off * 1.05f, 18.5f * s * t, 18.5f * s * t, 6);
        wr.part = kPartForearm;
        wr.dorsal = b.D(cv::Vec3f(0, 0, -1));
        cv::Vec3f mid = wrist + fdir * (250.0f * s) + off * 1.3f;
        Primitive& fa = b.Cone(wrist + off * 1.05f, mid, 18.5f * s * t, 27.0f * s * t, 6);
        fa.part = kPartForearm;
        fa.segment = 0;  // forearm segments count from the wrist
        fa.dorsal = b.D(cv::Vec3f(0, 0, -1));
        Primitive& fb =
            b.Cone(mid, wrist + fdir * length + off * 1.3f, 27.0f * s * t, 29.0f * s * t, 6);
        fb.part = kPartForearm;
        fb.segment = 1;
        fb.dorsal = fa.dorsal;
    }

    for (Primitive& p : b.g.prims) {
        // Bounds reach as far as any blend the primitive takes part in.
        float blend = p.group == 0   ? std::max(b.g.blend_palm, b.g.blend_thumb)
                      : p.group == 6 ? b.g.blend_palm
                      : p.group == 1 ? b.g.blend_thumb
                                     : b.g.blend_finger;
        p.Finish(blend);
    }
    return b.g;
}

}  // namespace handrender
}  // namespace orbel
