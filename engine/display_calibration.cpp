/*
 * Fits camera-side points to display-side points, keeps the results in one process-wide store, and
 * maps points or hands out matrices from it. An exported calibration call passes through
 * Calibrate, which picks the fit by kind; the fit works in local variables and then copies its
 * result into cal and sets its flag bit. The mappings and matrix queries test that bit before
 * reading a record. The panel fit alone spans several calls, gathering corner pairs in pcd until a
 * fit succeeds. Positive refusals reach the caller through the status output, negative system
 * errors through the return value.
 */
#include "engine/display_calibration.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/events.h"
#include "engine/export_guard.h"
#include "engine/hooks.h"
#include "engine/orbel.h"
#include "engine/vob.h"
#include "toolkit/algebra/matrix.h"
#include "toolkit/algebra/rotation.h"
#include "toolkit/geometry/calib_fit.h"
#include "toolkit/geometry/homography.h"

namespace orbel {

// A non-null store does not mean that a calibration exists: Store can create it for a fit that is
// then refused. Readers must test the flag bit of their record as well.
DisplayCalibration* cal = nullptr;
PanelCalibrationData* pcd = nullptr;

namespace {

// Tolerance of the rigid refinement; its negative stops the toolkit after
// the least-squares affine fit.
constexpr float kFitTolerance = 0.0001f;
// Pairs beyond mean + kTrimSpreads * spread are outliers.
constexpr float kTrimSpreads = 2.0f;
constexpr int32_t kMinNormalPairs = 6;
constexpr int32_t kPanelCorners = 4;
constexpr int32_t kPanelPoseFloats = 9;  // centre, width, height, quaternion
// A panel fit runs once this many points are stored (two poses).
constexpr int32_t kPanelFitPoints = 2 * kPanelCorners;

// A missing frame and a missing panel get different codes because the caller treats them
// differently: the first is an invalid argument, the second only a status with an OK result.
int DefaultFirstPanel(PanelSource* out) {
    const Vob* vob = global_vob;
    if (!vob || !vob->panel_frame) return kPanelNoFrame;
    if (GetPanelSource(vob, 0, out) != 0 || !(out->flags & PANEL_DETECTED))
        return kPanelNotDetected;
    return 0;
}
// The panel fit calls through this pointer, so a substitute source can stand in for the engine's
// newest panel frame.
FirstPanelSource first_panel = DefaultFirstPanel;

// The store, created zero-filled on first use.
Morva_Error Store() {
    if (cal) return MORVA_OK;
    cal = static_cast<DisplayCalibration*>(std::calloc(1, sizeof(DisplayCalibration)));
    return cal ? MORVA_OK : Morva_SystemError(errno);
}

// Rejects NaN and both infinities. An empty range counts as finite.
bool AllFinite(const float* v, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) return false;
    }
    return true;
}

// Enough pairs for a 3D fit and not more than the toolkit takes.
bool PairCountOk(int32_t count, int32_t minimum) {
    return count >= minimum && count <= MORVA_GEOMETRY_MAX_POINTS;
}

// Views packed float triples as points without copying, which relies on Morva_Point3f being
// exactly three consecutive floats.
const Morva_Point3f* P3(const float* v) {
    return reinterpret_cast<const Morva_Point3f*>(v);
}
Morva_Point3f* P3(float* v) {
    return reinterpret_cast<Morva_Point3f*>(v);
}

// A fresh record for a fit: zeroed, residue not measured.
Morva_LinCal FreshRecord() {
    Morva_LinCal rec;
    Morva_ResetCalibration(&rec, nullptr);
    rec.residue = -1.0f;
    return rec;
}

// Trims the outliers of the pairs and fits once more with the pairs kept.
// A refused refit keeps the first fit (its refusal writes nothing).
Morva_Error TrimAndRefit(std::vector<float>* a, std::vector<float>* b, int32_t count,
                         float tolerance, Morva_LinCal* fit) {
    float spread = 0.0f;
    int32_t kept = 0;
    // This compacts both vectors in step, so from here on only the first `kept` pairs are
    // meaningful; what lies behind them is left over from the move.
    Morva_Error rc = TrimCalibrationPoints(a->data(), fit, b->data(), count, &spread, &kept);
    if (rc != MORVA_OK) return rc;
    // The refit runs on a copy so that a positive refusal leaves *fit holding the first result.
    Morva_LinCal refit = *fit;
    rc = Morva_Get3Dto3DTransform(P3(a->data()), &refit, P3(b->data()), kept, tolerance);
    if (rc < 0) return rc;
    if (rc == MORVA_OK) *fit = refit;
    // Nothing is dropped this time and the spread is discarded. What counts is the return code: a
    // final transform that cannot be inverted is refused here, before the caller commits it.
    return TrimCalibrationPoints(a->data(), fit, b->data(), kept, &spread, nullptr);
}

}  // namespace

void SetFirstPanelSourceForTesting(FirstPanelSource source) {
    first_panel = source ? source : DefaultFirstPanel;
}

void ClearTransforms() {
    // Clearing the pointer matters as much as the free: readers then see no calibration, and the
    // next fit gets a fresh store with all flags zero.
    std::free(cal);
    cal = nullptr;
}

Morva_Error Get_Camera_to_Display_Transform_2D(const float* camera, const float* display) {
    if (!camera || !display) return MORVA_INVALID_ARGUMENT;
    Morva_Error rc = Store();
    if (rc < 0) return rc;
    // Eight floats are the four (x, y) pairs. This check follows Store, so refused points can
    // still leave an empty store behind.
    if (!AllFinite(camera, 8) || !AllFinite(display, 8)) return MORVA_INVALID_ARGUMENT;
    float c[8];
    rc = Morva_GetPseudoAffineTransform(reinterpret_cast<const Morva_Point2f*>(camera),
                                        reinterpret_cast<const Morva_Point2f*>(display), c);
    if (rc != MORVA_OK) return rc;
    // A fit that reports success but yields an infinite or NaN coefficient is reported as
    // singular, so the stored coefficients stay finite.
    if (!AllFinite(c, 8)) return MORVA_SINGULAR_MATRIX;
    std::memcpy(cal->pseudo_affine, c, sizeof(c));
    cal->flags |= CAL_2D;
    return MORVA_OK;
}

Morva_Error Get_Camera_to_Display_Transform_3D(const float* camera, const float* display,
                                               int32_t count, int32_t trim, int32_t dof) {
    if (!camera || !display || !PairCountOk(count, kMinNormalPairs) || (dof != 6 && dof != 12))
        return MORVA_INVALID_ARGUMENT;
    Morva_Error rc = Store();
    if (rc < 0) return rc;
    const int64_t floats = 3 * static_cast<int64_t>(count);
    if (!AllFinite(camera, floats) || !AllFinite(display, floats)) return MORVA_INVALID_ARGUMENT;
    // The sign selects the kind of fit: dof 6 passes +0.0001 and gets the rigid refinement, dof 12
    // passes -0.0001 and stops at the affine result.
    const float tolerance = dof == 6 ? kFitTolerance : -kFitTolerance;
    Morva_LinCal fit = FreshRecord();
    rc = Morva_Get3Dto3DTransform(P3(camera), &fit, P3(display), count, tolerance);
    if (rc != MORVA_OK) return rc;
    if (trim) {
        // Trimming reorders the pairs: it works on copies.
        std::vector<float> a(camera, camera + floats), b(display, display + floats);
        rc = TrimAndRefit(&a, &b, count, tolerance, &fit);
        if (rc != MORVA_OK) return rc;
    }
    cal->normal = fit;
    cal->flags |= CAL_NORMAL;
    return MORVA_OK;
}

Morva_Error Get_Camera3D_to_Display3D_Transform(const float* camera, const float* display,
                                                int32_t count) {
    if (!camera || !display || !PairCountOk(count, kMinNormalPairs)) return MORVA_INVALID_ARGUMENT;
    const int64_t floats = 3 * static_cast<int64_t>(count);
    if (!AllFinite(camera, floats) || !AllFinite(display, floats)) return MORVA_INVALID_ARGUMENT;
    std::vector<float> points(static_cast<size_t>(floats));
    for (int64_t i = 0; i < floats; i += 3) {
        const float z = camera[i + 2];
        // The first two values are scaled by depth: (0.5, -0.25, 2) becomes (1, -0.5, 2).
        // Camera_3D_to_Display_3D must apply the same scaling, or the fitted transform would be
        // used on points of another form.
        points[i] = camera[i] * z;
        points[i + 1] = camera[i + 1] * z;
        points[i + 2] = z;
    }
    Morva_Error rc = Store();
    if (rc < 0) return rc;
    Morva_LinCal fit = FreshRecord();
    rc = Morva_Get3Dto3DTransform(P3(points.data()), &fit, P3(display), count, kFitTolerance);
    if (rc != MORVA_OK) return rc;
    cal->camera3d_to_display3d = fit;
    cal->flags |= CAL_3D_TO_3D;
    return MORVA_OK;
}

// Corners are built in the panel's own plane at z = 0 and carried through the 4 x 4 pose. Their
// order matters: display corners paired with them must be listed in the same order.
int GetPanelCorners(const PanelSource* panel, float corners[12], float* width, float* height) {
    if (!panel || !corners) return -1;
    const float w = panel->size_x, h = panel->size_y;
    const float plane[4][2] = {{0, h}, {w, h}, {w, 0}, {0, 0}};
    const float* T = panel->pose.T;
    for (int k = 0; k < 4; ++k) {
        const float p[4] = {plane[k][0], plane[k][1], 0.0f, 1.0f};
        float q[4];
        MxVf(T, p, q, 4, 4);
        // The division by the fourth component also covers a pose whose last row is not 0, 0, 0,
        // 1.
        for (int i = 0; i < 3; ++i) corners[3 * k + i] = q[3] != 0.0f ? q[i] / q[3] : 0.0f;
    }
    if (width) *width = w;
    if (height) *height = h;
    return 0;
}

// Checks run from the cheapest refusal to the accumulator, and pairs are stored only after all of
// them pass. A refused call therefore adds no points.
Morva_Error PanelCameraDisplayCalibration(const float* camera_corners, const float* display_corners,
                                          int32_t count, int32_t* status) {
    int32_t ignored = 0;
    if (!status) status = &ignored;
    Morva_Error rc = Store();
    if (rc < 0) return rc;
    if (count != kPanelCorners || !display_corners) {
        *status = kPanelBadCornerCount;
        return MORVA_INVALID_ARGUMENT;
    }
    PanelSource panel;
    std::memset(&panel, 0, sizeof(panel));
    // The panel must be detected even when the caller supplies camera corners; they replace its
    // coordinates, not this condition.
    const int seen = first_panel(&panel);
    if (seen == kPanelNoFrame) {
        *status = kPanelNoFrame;
        return MORVA_INVALID_ARGUMENT;
    }
    if (seen != 0) {
        *status = kPanelNotDetected;
        return MORVA_OK;
    }
    if (!pcd) {
        pcd = static_cast<PanelCalibrationData*>(std::calloc(1, sizeof(PanelCalibrationData)));
        if (!pcd) return Morva_SystemError(errno);
    }
    // The limit is 512 - 4 = 508: with 508 points stored one more pose fits exactly, with 512 the
    // call is refused before anything is written past the arrays.
    if (pcd->count > kPanelCalibrationPoints - kPanelCorners) {
        *status = kPanelAccumulatorFull;
        return MORVA_INVALID_ARGUMENT;
    }
    float* cam = pcd->camera_points + 3 * pcd->count;
    float* disp = pcd->display_points + 3 * pcd->count;
    GetPanelCorners(&panel, cam, nullptr, nullptr);
    if (camera_corners) std::memcpy(cam, camera_corners, 3 * kPanelCorners * sizeof(float));
    std::memcpy(disp, display_corners, 3 * kPanelCorners * sizeof(float));
    // The count grows before the fit is tried. The first pose gives 4 points and asks for another,
    // the second gives 8 and fits; if that fit is refused, the third retries with 12.
    pcd->count += kPanelCorners;
    if (pcd->count < kPanelFitPoints) {
        *status = kPanelNeedsAnotherPose;
        return MORVA_OK;
    }

    // The spread is measured, nothing is dropped: a failed fit keeps every
    // stored pair for the retry with the next pose.
    Morva_LinCal fit = FreshRecord();
    rc = Morva_Get3Dto3DTransform(P3(pcd->camera_points), &fit, P3(pcd->display_points), pcd->count,
                                  kFitTolerance);
    if (rc == MORVA_OK)
        rc = TrimCalibrationPoints(pcd->camera_points, &fit, pcd->display_points, pcd->count,
                                   &pcd->spread, nullptr);
    // A system error leaves *status unwritten, but the new pose is already stored and takes part
    // in the next attempt.
    if (rc < 0) return rc;
    if (rc != MORVA_OK) {
        *status = rc;
        return MORVA_OK;
    }
    // The accumulator is released only after the result is committed, so the next accepted pose
    // starts a new calibration from zero points.
    cal->panel = fit;
    cal->flags |= CAL_PANEL;
    std::free(pcd);
    pcd = nullptr;
    *status = kCalibrationDone;
    return MORVA_OK;
}

// Each display point is carried back through the inverse transform, so the distances are measured
// in camera-side units. The inversion comes first, because a refusal must leave the arrays and
// outputs untouched.
Morva_Error TrimCalibrationPoints(float* a, const Morva_LinCal* fit, float* b, int32_t count,
                                  float* spread, int32_t* kept) {
    if (!a || !fit || !b || count < 1) return MORVA_INVALID_ARGUMENT;
    Morva_LinCal inverse = *fit;
    const Morva_Error rc = MIf(fit->T, inverse.T, 4);
    if (rc != MORVA_OK) return rc;
    std::vector<float> d(static_cast<size_t>(count));
    double sum = 0;
    for (int32_t i = 0; i < count; ++i) {
        Morva_Point3f back;
        Morva_Apply3Dto3DTransform(P3(b + 3 * i), &inverse, &back, 1);
        const float ex = back.x - a[3 * i], ey = back.y - a[3 * i + 1], ez = back.z - a[3 * i + 2];
        d[i] = std::sqrt(ex * ex + ey * ey + ez * ez);
        sum += d[i];
    }
    const float mean = static_cast<float>(sum / count);
    double deviation = 0;
    for (int32_t i = 0; i < count; ++i) deviation += std::fabs(d[i] - mean);
    // The spread is the mean absolute deviation, not the standard deviation. Distances 0, 0, 0, 0,
    // 0, 6 have mean 1 and spread 10 / 6 = 1.67, so the limit is 4.33 and the last pair is
    // dropped.
    const float s = static_cast<float>(deviation / count);
    if (kept) {
        const float limit = mean + kTrimSpreads * s;
        int32_t n = 0;
        for (int32_t i = 0; i < count; ++i) {
            // The negated comparison also drops NaN. One NaN distance makes the mean and the limit
            // NaN, in which case no pair is kept.
            if (!(d[i] <= limit)) continue;
            // Since n never exceeds i, a move overwrites only entries already examined. Both
            // arrays move together, which keeps each camera point beside its display point.
            if (n != i) {
                std::memmove(a + 3 * n, a + 3 * i, 3 * sizeof(float));
                std::memmove(b + 3 * n, b + 3 * i, 3 * sizeof(float));
            }
            ++n;
        }
        *kept = n;
    }
    if (spread) *spread = s;
    return MORVA_OK;
}

// The count must not be negative, because the copying branch converts it to size_t. The exported
// entry point refuses counts below 1.
void Camera_to_Display_2D(const float* src, float* dst, int32_t count) {
    if (cal && (cal->flags & CAL_2D)) {
        Morva_ApplyPseudoAffineTransform(reinterpret_cast<const Morva_Point2f*>(src),
                                         cal->pseudo_affine, reinterpret_cast<Morva_Point2f*>(dst),
                                         count);
    } else if (dst != src) {
        std::memmove(dst, src, 2 * static_cast<size_t>(count) * sizeof(float));
    }
}

void Camera_3D_to_Display_3D(const float* src, float* dst, int32_t count) {
    if (!(cal && (cal->flags & CAL_3D_TO_3D))) {
        if (dst != src) std::memmove(dst, src, 3 * static_cast<size_t>(count) * sizeof(float));
        return;
    }
    const float* T = cal->camera3d_to_display3d.T;
    for (int32_t i = 0; i < count; ++i) {
        const float z = src[3 * i + 2];
        // The whole point is read into p before dst is written, which is what allows dst to be
        // src.
        const float p[4] = {src[3 * i] * z, src[3 * i + 1] * z, z, 1.0f};
        float q[3];
        // Only three rows of the transform are applied and nothing is divided afterwards, so its
        // last row has no influence here.
        MxVf(T, p, q, 3, 4);
        std::memcpy(dst + 3 * i, q, sizeof(q));
    }
}

void Update_Offset_Transform_2D(const float camera[2], const float display[2]) {
    if (!cal || !(cal->flags & CAL_2D) || !camera || !display) return;
    float* c = cal->pseudo_affine;
    const float x = camera[0], y = camera[1];
    // Solves the bilinear equation for the offset with the other coefficients fixed, which shifts
    // every mapped point equally. With c0 = 2, c1 = c6 = 0, camera x 100 and display x 230, c4
    // becomes 230 - 200 = 30.
    c[4] = display[0] - c[0] * x - c[1] * y - c[6] * x * y;
    c[5] = display[1] - c[2] * x - c[3] * y - c[7] * x * y;
}

int CopyNormalCalibrationMatrix(float m[16]) {
    // On a result of 1 the caller's matrix is left as it was.
    if (!cal || !(cal->flags & CAL_NORMAL)) return 1;
    std::memcpy(m, cal->normal.T, sizeof(cal->normal.T));
    return 0;
}

int CopyPanelCalibrationMatrix(float m[16]) {
    if (!cal || !(cal->flags & CAL_PANEL)) return 1;
    std::memcpy(m, cal->panel.T, sizeof(cal->panel.T));
    return 0;
}

namespace {

// The status of a fit's result: done, or its refusal code.
int32_t FitStatus(Morva_Error rc) {
    // Success is translated to 1 because status 0 already means that the panel fit needs another
    // pose.
    return rc == MORVA_OK ? kCalibrationDone : rc;
}

// Takes one nine-float pose per side and turns each into four corners by the same toolkit call, so
// that corner k of one side matches corner k of the other.
int32_t CalibratePanelPose(const float* camera, const float* display, int32_t count,
                           int32_t* status) {
    if (count != 1) {
        *status = kCalibrationPoseCount;
        return 0;
    }
    float corners[2][3 * kPanelCorners];
    const float* poses[2] = {camera, display};
    for (int k = 0; k < 2; ++k) {
        const float* p = poses[k];
        const Morva_Point3f centre = {p[0], p[1], p[2]};
        const float size[2] = {p[3], p[4]};
        const Morva_Quatf q = {p[5], p[6], p[7], p[8]};
        Morva_center2ptsf(&centre, size, &q, corners[k]);
        // The corners are tested as well as the pose, since finite inputs can still overflow while
        // being expanded.
        if (!AllFinite(p, kPanelPoseFloats) || !AllFinite(corners[k], 3 * kPanelCorners)) {
            *status = MORVA_INVALID_ARGUMENT;
            return 0;
        }
    }
    int32_t panel_status = 0;
    const Morva_Error rc =
        PanelCameraDisplayCalibration(corners[0], corners[1], kPanelCorners, &panel_status);
    // A positive refusal is not returned here: the panel fit has already described it in
    // panel_status, which is passed on.
    if (rc < 0) return rc;
    *status = panel_status;
    return 0;
}

int32_t Calibrate(const float* camera, const float* display, int32_t count, int32_t kind,
                  int32_t* status) {
    // An unknown kind returns 0 with the status untouched, even when the status pointer is null,
    // because this test comes first.
    if (kind < kCalibrate2D || kind > kCalibrateAffine) return 0;
    if (!status) return 1;
    if (!camera || !display) {
        *status = kCalibrationMissingPoints;
        return 0;
    }
    if (kind == kCalibratePanel) return CalibratePanelPose(camera, display, count, status);
    Morva_Error rc;
    switch (kind) {
        case kCalibrate2D:
            // The 2D fit has no count parameter and reads four pairs, so another count has to be
            // stopped here.
            rc = count == 4 ? Get_Camera_to_Display_Transform_2D(camera, display)
                            : MORVA_INVALID_ARGUMENT;
            break;
        case kCalibrate3DTo3D:
            rc = Get_Camera3D_to_Display3D_Transform(camera, display, count);
            break;
        default:
            // Both remaining kinds share the normal record and are trimmed; whichever succeeds
            // last replaces the other's result.
            rc = Get_Camera_to_Display_Transform_3D(camera, display, count, 1,
                                                    kind == kCalibrateRigid ? 6 : 12);
            break;
    }
    if (rc < 0) return rc;
    *status = FitStatus(rc);
    return 0;
}

}  // namespace

}  // namespace orbel

using namespace orbel;

extern "C" {

int32_t orbel_calibrate(const float* camera, const float* display, int32_t count, int32_t kind,
                        int32_t* status) {
    return GuardedCall(1, [&] {
        ExportGuard guard;
        return Calibrate(camera, display, count, kind, status);
    });
}

// Kind 2 reads and writes two floats per point, kind 3 three. For another kind, a null pointer or
// a count below 1 the display array is not written, and the caller gets no sign of it.
void orbel_true_ar(const float* camera, float* display, int32_t count, int32_t kind) {
    GuardedCall(1, [&] {
        ExportGuard guard;
        if (!camera || !display || count < 1) return 1;
        if (kind == kCalibrate2D) Camera_to_Display_2D(camera, display, count);
        if (kind == kCalibrate3DTo3D) Camera_3D_to_Display_3D(camera, display, count);
        return 0;
    });
}

// A null matrix and a missing fit both give 1, so the caller cannot tell them apart by the result.
int32_t orbel_get_normal_transformation(float matrix[16]) {
    return GuardedCall(1, [&] {
        ExportGuard guard;
        return matrix ? CopyNormalCalibrationMatrix(matrix) : 1;
    });
}

int32_t orbel_get_panel_transformation(float matrix[16]) {
    return GuardedCall(1, [&] {
        ExportGuard guard;
        return matrix ? CopyPanelCalibrationMatrix(matrix) : 1;
    });
}

}  // extern "C"
