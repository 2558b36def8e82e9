// Camera calibration records and what fills, converts and uses them: the
// intrinsic block (camera matrix and two polynomial lens models), the linear
// calibration record (projection, rigid transform, intrinsic block, fit
// residue) and their double twins; the camera matrix from fields of view or
// from a pixel pitch and focal length; the lens displacement; the pose of a
// plane from its homography; OpenGL projection and model-view matrices; the
// projection and 3D mapping of point sets with their residues.
//
// Camera frame: x right, y down, z forward (positive depth in front). Only
// the OpenGL conversion turns it into y up, z backward. Matrices are
// row-major except the two OpenGL outputs, which are column-major.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/base/error.h"
#include "toolkit/base/types.h"

namespace orbel {

// Flag bits of the intrinsic block.
enum : int32_t {
    MORVA_CAL_LENS1 = 1,  // lens model 1 (distortion) present
    MORVA_CAL_LENS2 = 2,  // lens model 2 (undistortion) present
};

// Intrinsic block. K = [fx s cx; 0 fy cy; 0 0 1] in pixels. Lens model 1
// distorts: ideal pixel p is seen at p + D1(p). Lens model 2 undistorts: raw
// pixel q belongs to the ideal pixel q - D2(q).
struct Morva_CalInt {
    int32_t flags;
    float K[9];
    float lens1[8];
    float lens2[8];
};
static_assert(sizeof(Morva_CalInt) == 26 * 4, "26 words");
static_assert(offsetof(Morva_CalInt, K) == 4, "K after flags");
static_assert(offsetof(Morva_CalInt, lens2) == 18 * 4, "lens model 2 last");

struct Morva_CalIntd {
    int32_t flags;
    double K[9];
    double lens1[8];
    double lens2[8];
};
static_assert(offsetof(Morva_CalIntd, K) == 8, "natural alignment");
static_assert(sizeof(Morva_CalIntd) == 8 + 25 * 8, "flags, then 25 doubles");

// Linear calibration record. P: 4x4 whose first three rows are K [R | t],
// fourth row (0 0 0 1). T: [R t; 0 0 0 1] from the object (or source) frame
// into the camera (or destination) frame. residue: RMS of the last fit
// (pixels, or length units for 3D-to-3D fits); -1 means not measured.
struct Morva_LinCal {
    float P[16];
    float T[16];
    Morva_CalInt cal;
    float residue;
};
static_assert(sizeof(Morva_LinCal) == 59 * 4, "59 words");
static_assert(offsetof(Morva_LinCal, cal) == 32 * 4, "intrinsic block after T");
static_assert(offsetof(Morva_LinCal, residue) == 58 * 4, "residue last");

struct Morva_LinCald {
    double P[16];
    double T[16];
    Morva_CalIntd cal;
    double residue;
};
static_assert(offsetof(Morva_LinCald, cal) == 32 * 8, "intrinsic block after T");

// Zeroes the block and sets K by Morva_SetKMatrix; returns its code (the
// block stays zeroed on 1026). 1026 without writing for a null block.
Morva_Error Morva_SetLinIntCal(int32_t width, int32_t height, float pitch, float focal,
                               const float* fov, Morva_CalInt* cal);
// K from the fields of view (radians, horizontal then vertical) when both are
// given and >= 0.001, otherwise from pitch and focal length.
Morva_Error Morva_SetKMatrix(int32_t width, int32_t height, float pitch, float focal,
                             const float* fov, float* K);
// fx = W/2 / tan(h/2), fy = H/2 / tan(v/2); f = mean when fy/fx lies in
// [0.95, 1.05], else fy. 1026 (K unwritten) for a non-positive size, absent
// or too small fields of view, or an absent K.
Morva_Error SetKMatrixFromFOV(int32_t width, int32_t height, const float* fov, float* K);
// f = focal * 1000 / pitch, principal point at the image centre. 1026 (K
// unwritten) for a pitch below 0.001, a focal length below 0.1 (NaN
// included), a non-positive size or an absent K.
Morva_Error SetKMatrixFromPixFocal(int32_t width, int32_t height, float pitch, float focal,
                                   float* K);

// Zeroes all 59 words, then copies the block in when one is given.
void Morva_ResetCalibration(Morva_LinCal* rec, const Morva_CalInt* cal);
void Morva_CalibrationDtoF(const Morva_LinCald* in, Morva_LinCal* out);
// 1 when both lens models are present.
int32_t Morva_IsCalibrationNonLinear(const Morva_CalInt* cal);

// Displacement of lens model 1 or 2 at a pixel (radius normalised by fx,
// tangential coefficients in pixels); another model number writes nothing.
void Morva_NonLinearCorrectionf(const float* pixel, const Morva_CalInt* cal, int32_t model,
                                float* out);
void Morva_NonLinearCorrectiond(const double* pixel, const Morva_CalIntd* cal, int32_t model,
                                double* out);

// Diagnostic hooks; they print nothing.
void Morva_PrintCalInt(const Morva_CalInt* cal);
void Morva_PrintCalIntd(const Morva_CalIntd* cal);

// Pose of the plane z = 0 from the homography H (plane -> pixels) and K (the
// record's own K when null): fills T, P, the K of the block (flags and lens
// models untouched) and the residue (-1). Result: 0; 1026 for a degenerate
// homography (a first or second column of K^-1 H of length 0 or not
// finite) or a null array; the non-zero code of inverting K (1025 when K is
// singular); the code of the nearest-rotation step. On every failure the
// record is left as it was.
Morva_Error Morva_Homography2LinCal(const float* H, const float* K, Morva_LinCal* rec);
// Columns 0, 1 and 3 of P's first three rows, not normalised.
void Morva_LinCal2Homography(const Morva_LinCal* rec, float* H);
// OpenGL projection (first 16) and model-view (last 16), column-major.
void Morva_LinCal2OpenGL(const Morva_LinCal* rec, int32_t width, int32_t height, float near_z,
                         float far_z, float* out);
// K from pitch and focal length, pose from H, then Morva_LinCal2OpenGL;
// nothing written on failure.
Morva_Error Morva_Homography2OpenGL(const float* H, int32_t width, int32_t height, float pitch,
                                    float focal, float near_z, float far_z, float* out);

// Projects n points read `dim` floats apart (dim 2: plane points, z = 0)
// through P's first three rows into n pixels.
void Morva_ApplyLinearCalibration(const float* points, int32_t dim, const float* P,
                                  Morva_Point2f* out, int32_t n);
// Maps n points by the first three rows of rec->T; out may be points.
void Morva_Apply3Dto3DTransform(const Morva_Point3f* points, const Morva_LinCal* rec,
                                Morva_Point3f* out, int32_t n);
// Mean squared reprojection error through rec->P; NaN for n = 0.
float Morva_CalculateLinCalMeanSquaredResidue(const Morva_LinCal* rec, const Morva_Point3f* obj,
                                              const Morva_Point2f* img, int32_t n);
// Mean squared distance between T * src and dst; NaN for n = 0.
float Morva_CalculateMeanSquaredResidue3D(const Morva_LinCal* rec, const Morva_Point3f* src,
                                          const Morva_Point3f* dst, int32_t n);

}  // namespace orbel
