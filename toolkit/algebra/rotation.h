// Rotations, quaternions and small 3D constructions: rigid 4 x 4 transforms
// to and from six-value poses (Rodrigues vector or yaw-pitch-roll, then the
// translation), rotation matrices to and from axis-angle, Euler angles and
// quaternions, a distance between two rotations, rectangle corners placed in
// space, frames and normals from three points, projection onto a plane, the
// closest points of two lines, pixel rays and pixel sizes.
//
// Layouts:
//   rotation matrix  9 values row-major R00 R01 R02 R10 ... R22
//   transform        16 values row-major: rotation in rows/columns 0-2,
//                    translation in elements 3, 7, 11, bottom row 0 0 0 1
//   Rodrigues pose   r0 r1 r2 t0 t1 t2: r is the axis scaled by the angle
//                    (radians), then the translation (Morva_PoseParams)
//   Euler pose       yaw (about z), pitch (about y), roll (about x), radians,
//                    then the translation; R = Rz(yaw) Ry(pitch) Rx(roll)
//   Euler triple     pitch (about y), roll (about x), yaw (about z): the
//                    order of Morva_eul2quat / Morva_quat2eul only
//   axis-angle       angle (radians), then the unit axis x, y, z
//   quaternion       {w, x, y, z}, w scalar, Hamilton convention; every
//                    conversion from a quaternion normalises it first
//   camera matrix K  9 values row-major: fx K[0], cx K[2], fy K[4], cy K[5]
//   plane            a, b, c, d of a x + b y + c z + d = 0
//
// Precision suffixes: d computes and stores double, f float, df reads
// doubles and writes floats, fd reads floats and writes doubles (both
// computing in double). All functions are pure and thread-safe. Degenerate
// inputs (a zero axis, quaternion or normal, coincident points) give
// non-finite values unless a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/base/error.h"
#include "toolkit/base/types.h"

namespace orbel {

struct Morva_Quatf {
    float w;
    float x;
    float y;
    float z;
};

struct Morva_Quat {
    double w;
    double x;
    double y;
    double z;
};

// The parameter vector of the pose fits: pass `pose.r` (or the record's
// address) wherever a six-value Rodrigues pose is read or written.
struct Morva_PoseParams {
    double r[3];  // rotation axis times angle, radians
    double t[3];  // translation
};

static_assert(sizeof(Morva_Quatf) == 4 * sizeof(float), "w x y z");
static_assert(sizeof(Morva_Quat) == 4 * sizeof(double), "w x y z");
static_assert(sizeof(Morva_PoseParams) == 6 * sizeof(double), "six doubles");
static_assert(offsetof(Morva_PoseParams, t) == 3 * sizeof(double), "translation follows r");

// Rodrigues pose (6) -> transform (16). An exactly zero r gives the identity
// rotation; otherwise R = I + (sin t / t) K + ((1 - cos t) / t^2) K^2 with
// t = |r| and K the skew matrix of r.
void Morva_Param2TrMatrixRodriguesd(const double* params, double* m);
void Morva_Param2TrMatrixRodriguesdf(const double* params, float* m);
void Morva_Param2TrMatrixRodriguesf(const float* params, float* m);

// Transform (16) -> Rodrigues pose (6); the translation is copied. Angle in
// [0, pi]; the zero vector only for angle 0 (the identity), never for a
// trace of 1, which is a quarter turn. A symmetric R with a trace of exactly
// -1 (an exact half turn) takes the longest column of R + I (the first on
// ties) scaled to length pi. The cosine (trace - 1) / 2 is clamped into
// [-1, 1], so rounding never gives not-a-number; when it rounds to 1 while R
// still has an antisymmetric part (float near-identity), the vector is half
// that part, the limit of the formula. Beyond an angle of about 2.35 rad the
// axis comes from the symmetric part of R, its sense from the antisymmetric
// part and the angle from atan2, which stays accurate up to the half turn.
void Morva_TrMatrix2ParamRodriguesd(const double* m, double* params);
void Morva_TrMatrix2ParamRodriguesf(const float* m, float* params);
void Morva_TrMatrix2ParamRodriguesfd(const float* m, double* params);

// Euler pose (6) -> transform: R = Rz(yaw) Ry(pitch) Rx(roll).
void Morva_Param2TrMatrixd(const double* params, double* m);
void Morva_Param2TrMatrixdf(const double* params, float* m);
void Morva_Param2TrMatrixf(const float* params, float* m);

// Transform -> Euler pose: yaw = atan2(R10, R00), pitch = atan2(-R20,
// sqrt(R21^2 + R22^2)), roll = atan2(R21, R22); no special case at
// pitch = +-pi/2.
void Morva_TrMatrix2Paramd(const double* m, double* params);
void Morva_TrMatrix2Paramf(const float* m, float* params);
void Morva_TrMatrix2Paramfd(const float* m, double* params);

// Rotation by `angle` (radians) about `axis` (3 floats, normalised on a copy;
// the caller's array is not changed) as a float transform with zero
// translation.
void Morva_EulerAxis2TrMatrix(const float* axis, float angle, float* m);

// Rotation matrix (9 doubles) -> axis-angle (4 doubles: angle, x, y, z).
// Nearly symmetric matrices (|Rij - Rji| < 0.01) are taken as the identity
// (angle 0, axis (1, 0, 0)) or as a half turn (angle 3.1415927).
void Morva_rotm2axis(const double* R, double* axis_angle);

// Quaternion -> rotation matrix (9), normalising the quaternion first.
void Morva_quat2rotmd(const Morva_Quat* q, double* R);
void Morva_quat2rotmf(const Morva_Quatf* q, float* R);

// Rotation matrix -> quaternion by the branch of the trace or of the largest
// diagonal element; w is not forced to be >= 0 outside the trace branch.
void Morva_rotm2quatd(const double* R, Morva_Quat* q);
void Morva_rotm2quatf(const float* R, Morva_Quatf* q);

// Euler triple (pitch, roll, yaw) <-> quaternion; eul2quat is the product of
// the yaw (z), pitch (y) and roll (x) quaternions in that order. quat2eul
// clamps the pitch's sine into [-1, 1].
void Morva_eul2quat(const double* eul, Morva_Quat* q);
void Morva_quat2eul(const Morva_Quat* q, double* eul);

// Distance between the rotations of two float transforms A and B:
// sqrt(sum((Ra Rb^-1 - I)^2) / 3 * 0.5). Returns the code of inverting Rb
// (MIf: 0, or 1025 when Rb is singular); the distance is written whenever
// the inverse ran. MORVA_INVALID_ARGUMENT for null or non-finite input
// (distance unchanged).
Morva_Error Morva_RotationDistance(const float* A, const float* B, float* distance);

// Corners (4 x 3 values) of a width x height rectangle (size = {w, h})
// rotated by q and moved to the centre. Local corners:
//   float twin:  (-w/2, +h/2) (+w/2, +h/2) (+w/2, -h/2) (-w/2, -h/2)
//   double twin: (-w/2, -h/2) (+w/2, -h/2) (+w/2, +h/2) (-w/2, +h/2)
void Morva_center2ptsf(const Morva_Point3f* centre, const float* size, const Morva_Quatf* q,
                       float* corners);
void Morva_center2ptsd(const double* centre, const double* size, const Morva_Quat* q,
                       double* corners);

// Frame from three points: columns u = unit(p1 - p0), v = unit(p2 - p0) and
// the unit normal of the three points. v is not made orthogonal to u.
void Morva_rotm3ptsf(const float* p0, const float* p1, const float* p2, float* R);
void Morva_rotm3ptsd(const double* p0, const double* p1, const double* p2, double* R);

// Unit normal of (p1 - p0) x (p2 - p0).
void Morva_Normal2Planef(const float* p0, const float* p1, const float* p2, float* normal);
void Morva_Normal2Planed(const double* p0, const double* p1, const double* p2, double* normal);

// Orthogonal projection of point onto the plane (the normal need not be
// unit): out = p - ((n.p + d) / |n|^2) n. out may be point.
void Morva_OrthoPlaneProjection(const float* plane, const float* point, float* out);

// Closest points q1 on p1 + s d1 and q2 on p2 + t d2 (3 floats each,
// directions need not be unit), by the standard closed form, computed in
// double. Result: MORVA_OK; MORVA_SINGULAR_MATRIX when the lines are
// parallel (or a direction is zero or not finite), i.e. the determinant
// |d1|^2 |d2|^2 - (d1.d2)^2 is not above 1e-12 |d1|^2 |d2|^2; q1 and q2 are
// then unchanged.
Morva_Error Morva_NearestPointsOfTwoLines(const float* d1, const float* p1, const float* d2,
                                          const float* p2, float* q1, float* q2);

// Point at the Euclidean `distance` from the camera along the ray of pixel
// (i, j): the direction ((i - cx) / fx, (j - cy) / fy, 1), scaled to that
// length.
void Morva_IJD2XYZf(float i, float j, float distance, const float* K, float* xyz);
void Morva_IJD2XYZd(double i, double j, double distance, const double* K, double* xyz);

// Metric size of one pixel at `distance`: distance / fx.
float Morva_PixelSizeAtDistancef(float distance, const float* K);
double Morva_PixelSizeAtDistanced(double distance, const double* K);

// Euclidean distance of two n-vectors; 0 for n <= 0.
float Morva_P2Pdistf(const float* a, const float* b, int32_t n);
double Morva_P2Pdistd(const double* a, const double* b, int32_t n);

// Debug printing hooks; they print nothing and return at once.
void Morva_printangle(double angle);
void Morva_printangledeg(double angle);
void Morva_printeul(const double* eul);
void Morva_printeuldeg(const double* eul);
void Morva_printquat(const Morva_Quat* q);
void Morva_printrotm(const double* R);

}  // namespace orbel
