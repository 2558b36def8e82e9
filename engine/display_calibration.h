// Camera-to-display calibration: the process-wide store of the four fits
// (2D bilinear, camera points with depth to display 3D, the normal 3D fit,
// the panel-based fit), the accumulator of an unfinished panel calibration,
// the fits with their outlier trimming, and the mappings and matrix queries
// behind orbel_calibrate, orbel_true_ar and the two transformation queries.
//
// Every fit works on a copy of its record and commits it, with its flag,
// only when it succeeds: a failed or refused fit leaves an earlier valid
// calibration of its kind exactly as it was.
//
// Host thread only; the exported calls run under the engine's locks, which
// also keeps them apart from the reset that discards the store.
#pragma once

#include <cstdint>

#include "toolkit/base/error.h"
#include "toolkit/geometry/calibration.h"

namespace orbel {

struct PanelSource;

// Calibration kinds of orbel_calibrate.
enum : int32_t {
    kCalibrate2D = 2,      // bilinear, four 2D pairs
    kCalibrate3DTo3D = 3,  // camera (x, y, depth) to display 3D
    kCalibratePanel = 4,   // one pair of panel poses per call
    kCalibrateRigid = 5,   // normal 3D fit: rigid, refined, trimmed
    kCalibrateAffine = 6,  // normal 3D fit: affine, trimmed
};

// Status values that orbel_calibrate writes besides the fits' own refusal
// codes (1025, 1026) and the panel fit's statuses.
enum : int32_t {
    kCalibrationDone = 1,
    kCalibrationMissingPoints = -100,
    kCalibrationPoseCount = -200,
};

// Statuses of the panel fit.
enum : int32_t {
    kPanelNeedsAnotherPose = 0,
    kPanelBadCornerCount = -1,
    kPanelNoFrame = -3,
    kPanelNotDetected = -4,
    kPanelAccumulatorFull = -5,
};

// DisplayCalibration::flags.
enum : uint32_t {
    CAL_2D = 0x1,
    CAL_NORMAL = 0x2,
    CAL_3D_TO_3D = 0x4,
    CAL_PANEL = 0x8,
};

// The calibration store; only the 4 x 4 transform block T of the three
// records is used (camera side to display side).
struct DisplayCalibration {
    uint32_t flags;
    float pseudo_affine[8];  // x' = c0 x + c1 y + c4 + c6 x y, y' = c2 x + c3 y + c5 + c7 x y
    Morva_LinCal normal;
    Morva_LinCal camera3d_to_display3d;
    Morva_LinCal panel;
};

constexpr int32_t kPanelCalibrationPoints = 512;

// Corner pairs of an unfinished panel calibration.
struct PanelCalibrationData {
    float camera_points[3 * kPanelCalibrationPoints];
    float display_points[3 * kPanelCalibrationPoints];
    int32_t count;  // points stored
    float spread;   // outlier spread of the last completed panel fit
};

// The store (null until the first calibration call) and the accumulator
// (null while no panel calibration is under way). The reset frees the store
// only: an unfinished panel calibration survives it.
extern DisplayCalibration* cal;
extern PanelCalibrationData* pcd;

// Kind 2 from exactly four pairs. 0 (CAL_2D set); 1025 for a degenerate
// set; a negative system error.
Morva_Error Get_Camera_to_Display_Transform_2D(const float* camera, const float* display);

// Normal 3D fit (dof 6: rigid, refined; dof 12: affine) of count pairs,
// optionally trimmed of outliers and fitted again. 0 (CAL_NORMAL set);
// 1026 for fewer than six pairs, another dof or non-finite points; the
// fit's or the trimming's positive refusal; a negative system error.
Morva_Error Get_Camera_to_Display_Transform_3D(const float* camera, const float* display,
                                               int32_t count, int32_t trim, int32_t dof);

// Kind 3: each camera triple (x, y, z) stands for the point (x z, y z, z).
// 0 (CAL_3D_TO_3D set); 1026 for five pairs or fewer or non-finite points;
// the fit's refusal; a negative system error.
Morva_Error Get_Camera3D_to_Display3D_Transform(const float* camera, const float* display,
                                                int32_t count);

// Kind 4: the four corners of one panel pose pair. The first detected panel
// of the newest panel frame must be in view; camera_corners, when given,
// take the place of that panel's corners. Every second accepted pose
// completes the fit (CAL_PANEL) and drops the accumulator. *status gets
// kCalibrationDone, kPanelNeedsAnotherPose, a kPanel* refusal or, for a
// failed fit, its positive refusal code (the pairs are kept and the next
// pose retries with all of them). Result 0, 1026 for a refusal, or a
// negative system error (status unwritten).
Morva_Error PanelCameraDisplayCalibration(const float* camera_corners, const float* display_corners,
                                          int32_t count, int32_t* status);

// The panel's metric rectangle corners (0, h), (w, h), (w, 0), (0, 0) in
// the camera frame through its pose; a point at infinity gives (0, 0, 0).
// -1 when either pointer is null, else 0.
int GetPanelCorners(const PanelSource* panel, float corners[12], float* width, float* height);

// Distances d_i between T^-1 b_i and a_i for the fit's transform T: spread
// = mean |d_i - mean d|. With `kept`, the pairs with d_i <= mean + 2 spread
// move to the front of both arrays (in order) and their number is written.
// 0; the inversion's refusal (1025 singular, 1026 not finite) or 1026 for a
// count below 1, with nothing written.
Morva_Error TrimCalibrationPoints(float* a, const Morva_LinCal* fit, float* b, int32_t count,
                                  float* spread, int32_t* kept);

// Mappings; without the kind's calibration the points are copied unchanged
// (dst may be src).
void Camera_to_Display_2D(const float* src, float* dst, int32_t count);
void Camera_3D_to_Display_3D(const float* src, float* dst, int32_t count);

// With CAL_2D: moves the offsets c4, c5 so that the camera point maps onto
// the display point exactly.
void Update_Offset_Transform_2D(const float camera[2], const float display[2]);

// The fit's 16 floats; 1 when the store or the fit is missing, else 0.
int CopyNormalCalibrationMatrix(float m[16]);
int CopyPanelCalibrationMatrix(float m[16]);

// Where the panel fit finds the first panel of the newest panel frame: 0
// with *out filled, kPanelNoFrame or kPanelNotDetected. nullptr restores
// the panel adapter.
typedef int (*FirstPanelSource)(PanelSource* out);
void SetFirstPanelSourceForTesting(FirstPanelSource source);

}  // namespace orbel
