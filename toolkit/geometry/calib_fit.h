// Calibration fitting and pose refinement into the records of
// calibration.h: a projection matrix from 3D-2D pairs by a direct linear
// solution, a 3D-to-3D transform by least squares with an optional rigid
// refinement, a bilinear plane mapping from four pairs, Levenberg-Marquardt
// refinement of a pose against image points or 3D points (cminpack's lmdif1
// with a forward-difference Jacobian), a Nelder-Mead refinement in Euler
// angles, and a multi-view calibration of K, one lens model and every
// view's pose.
//
// Pose parameters of the Levenberg-Marquardt fits: six doubles, a Rodrigues
// vector then the translation (Morva_PoseParams). External parameters of the
// Nelder-Mead fit: six floats (a, b, c, tx, ty, tz), see Param2External.
//
// Refinements replace the caller's record only when the new RMS residue is
// finite and either smaller than the record's or the record's is negative
// (not measured). lmdif1 reporting improper input (status 0: fewer
// residuals than parameters, a negative tolerance) gives MORVA_NO_CONVERGENCE
// with nothing written. Null arrays, negative or huge counts give
// MORVA_INVALID_ARGUMENT with nothing written. Work arrays are allocated per
// call and released on every exit; a failed allocation gives a negative
// system error with nothing written.
#pragma once

#include <cstdint>

#include "toolkit/base/error.h"
#include "toolkit/base/types.h"
#include "toolkit/geometry/calibration.h"

namespace orbel {

// P from n >= 6 pairs with P10 = 1 (least squares); T and the intrinsic
// block zeroed, residue the RMS reprojection error. 1026 for n < 6.
Morva_Error Morva_GetLinearCalibration(const Morva_Point3f* obj, const Morva_Point2f* img,
                                       int32_t n, Morva_LinCal* rec);

// T from n >= 4 pairs (least-squares 3x4 map; P, block and residue not
// touched). With tolerance > 0 the 3x3 block becomes its nearest rotation,
// the translation is divided by the block's largest singular value, the
// residue is set to -1 and the result is that of Morva_Optimize3DCalLM.
Morva_Error Morva_Get3Dto3DTransform(const Morva_Point3f* src, Morva_LinCal* rec,
                                     const Morva_Point3f* dst, int32_t n, float tolerance);

// (x, y) -> (c0 x + c1 y + c4 + c6 x y, c2 x + c3 y + c5 + c7 x y) from four
// pairs. 0; 1025 for a singular system (c unchanged); negative codes.
Morva_Error Morva_GetPseudoAffineTransform(const Morva_Point2f* src, const Morva_Point2f* dst,
                                           float* c);
// Each point is read before it is written, so dst may be src.
void Morva_ApplyPseudoAffineTransform(const Morva_Point2f* src, const float* c, Morva_Point2f* dst,
                                      int32_t n);

// Refines rec->T (and P = K T, residue) against n image points.
Morva_Error Morva_OptimizeLinCalLM(Morva_LinCal* rec, const Morva_Point2f* img,
                                   const Morva_Point3f* obj, int32_t n, float tolerance);
// Refines rec->T against n 3D-3D pairs (P = K T from the record's K).
Morva_Error Morva_Optimize3DCalLM(Morva_LinCal* rec, const Morva_Point3f* src,
                                  const Morva_Point3f* dst, int32_t n, float tolerance);

// lmdif1 residual functions (data as handed to lmdif1); they return 1.
int CalOptModel(void* data, int m, int n, const double* x, double* fvec);
int Cal3DOptModel(void* data, int m, int n, const double* x, double* fvec);

// Nelder-Mead refinement of T (steps pi/10 for angles, 100 for the
// translation). 0, or 1026 for null arrays or n < 1.
Morva_Error Morva_OptimizeLinCalSimplex(Morva_LinCal* rec, const Morva_Point2f* img,
                                        const Morva_Point3f* obj, int32_t n, int32_t iterations,
                                        float tolerance);

struct Morva_SimplexCalData {
    const Morva_Point2f* img;
    const Morva_Point3f* obj;
    int32_t n;
    const Morva_LinCal* rec;
};
// Mean squared reprojection error of the external parameters p (6 floats);
// data is a Morva_SimplexCalData.
float OptimizeLinCalEvalFunc(const float* p, void* data);

// [ca cc, ca sc, -sa, tx; sa sb cc - cb sc, sa sb sc + cb cc, ca sb, ty;
//  sa cb cc + sb sc, sa cb sc - sb cc, ca cb, tz; 0 0 0 1].
void Param2External(const float* p, float* M);
// Angles of M's rotation (each in (-pi, pi]) and its translation; returns
// the sum of absolute differences between the chosen angles' rotation and
// M's. At |M2| = 1 (a = +-pi/2) c is taken as 0 and b from M4 and M5.
float External2Param(const float* M, float* p);
// Keeps the candidate angles (3 floats) in p when they score below *best.
void CheckRotScore(const float* candidate, float* p, float* best, const float* M);

// Multi-view calibration. obj: 3 doubles per observation; img: 2 doubles;
// view: view index of each observation (0 .. views - 1); poses: 6 doubles
// per view (Morva_PoseParams), start in, solution out; cal: K start in, K
// and the lens models selected by its flags out. rms and max_residue: RMS
// and largest reprojection residue (either may be null). With both lens
// bits set, model 1 and model 2 are fitted in turn from the same start;
// K, poses and residues are then those of the model 2 fit.
// Result: 0; 1024 when lmdif1 reports improper input (that fit writes
// nothing, also when the solution is not finite); 1026 for bad arguments (a
// view index out of range or a non-finite input included);
// negative codes.
Morva_Error Morva_NonLinearCalibration(const double* obj, const double* img, const int32_t* view,
                                       int32_t observations, double* poses, int32_t views,
                                       Morva_CalIntd* cal, double* rms, double* max_residue);
// One fit with at most one lens model (bit 0 first, else bit 1, else none).
Morva_Error NonLinearCalibration(const double* obj, const double* img, const int32_t* view,
                                 int32_t observations, double* poses, int32_t views,
                                 Morva_CalIntd* cal, double* rms, double* max_residue);

struct Morva_NCalData {
    int32_t observations;
    int32_t views;
    const double* obj;
    const double* img;
    const int32_t* view;
    double* work;  // one 4x4 projection per view
    int32_t flags;
};
int NCalOptModel(void* data, int m, int n, const double* x, double* fvec);

}  // namespace orbel
