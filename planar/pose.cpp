/*
 * Fits a pose to the pairs of region centroid and metric position, and stores it only if the fit
 * is tight enough. Both entry points call OptimizeObjectLinCal with a seed in record->pose, taken
 * from the homography, the previous frame or the record itself. It refines a copy and can also
 * refine a flipped candidate from GetAlternatePose. A refused fit leaves the seed in place, and
 * the sign of residue tells this, not the return code. P follows from K and T, so it must be
 * rebuilt after T changes.
 */
#include "planar/pose.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "planar/metric_words.h"
#include "toolkit/algebra/rotation.h"
#include "toolkit/base/error.h"
#include "toolkit/geometry/calib_fit.h"
#include "toolkit/geometry/calibration.h"
#include "toolkit/geometry/homography.h"

namespace orbel {

namespace {

// lmdif1's relative tolerance. 0.01 stops after the first few steps with
// rotations up to 0.4 degrees short of the least-squares optimum; the pairs
// are few (at most 36 for a panel), so converging fully costs little.
constexpr float kRefineTolerance = 1e-5f;

// P := K [rows 0-2 of T], last row (0, 0, 0, 1).
void ProjectionFromTransform(Morva_LinCal* pose) {
    const float* K = pose->cal.K;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            float s = 0;
            for (int k = 0; k < 3; ++k) s += K[3 * r + k] * pose->T[4 * k + c];
            pose->P[4 * r + c] = s;
        }
    pose->P[12] = pose->P[13] = pose->P[14] = 0;
    pose->P[15] = 1;
}

void FillOpenGL(PlanarRecord* record, int32_t width, int32_t height) {
    // The negated comparison also turns away a NaN near or far. On this exit the record keeps the
    // matrices it had.
    if (width == 0 || height == 0 || !(record->far > record->near)) return;
    float gl[32];
    Morva_LinCal2OpenGL(&record->pose, width, height, record->near, record->far, gl);
    std::memcpy(record->gl_projection, gl, sizeof record->gl_projection);
    std::memcpy(record->gl_modelview, gl + 16, sizeof record->gl_modelview);
}

// Refines pose (its residue already set) against the pairs; 0 converged,
// 1 not converged, negative on failure.
int32_t Refine(Morva_LinCal* pose, const Morva_Point2f* img, const Morva_Point3f* obj, int32_t n) {
    const Morva_Error rc = Morva_OptimizeLinCalLM(pose, img, obj, n, kRefineTolerance);
    if (rc < 0) return rc;
    return rc == MORVA_OK ? 0 : 1;
}

float Norm3(const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

bool Normalise3(float* v) {
    const float n = Norm3(v);
    // !(n > 0) catches both a zero vector and NaN; v is unchanged when the result is false.
    if (!(n > 0) || !std::isfinite(n)) return false;
    v[0] /= n, v[1] /= n, v[2] /= n;
    return true;
}

float Dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

float CentroidDistance(const Morva_Region& a, const Morva_Region& b) {
    return std::hypot(a.gcx - b.gcx, a.gcy - b.gcy);
}

}  // namespace

float EstimateMaxResidue(const PlanarRecord* records, int32_t count, int32_t group) {
    float spread = 0;
    for (int32_t i = 0; records && i < count; ++i) {
        const PlanarRecord& r = records[i];
        if (group != 0 && r.group_id != group) continue;
        const int32_t n = r.regions.items ? r.regions.count : 0;
        for (int32_t a = 0; a < n; ++a)
            for (int32_t b = a + 1; b < n; ++b) {
                const float d = CentroidDistance(r.regions.items[a], r.regions.items[b]);
                if (d > spread) spread = d;
            }
    }
    // A spread of 400 px allows 6 px; a spread of 40 px would allow 0.6 and is raised to 1.
    const float limit = 0.015f * spread;
    return limit > 1.0f ? limit : 1.0f;
}

int32_t GetAlternatePose(const PlanarRecord* record, Morva_LinCal* pose) {
    if (!record || !pose || !record->regions.items || record->regions.count < 4) return 0;
    const Morva_Region* reg = record->regions.items;
    int32_t a = 0;
    float best = INFINITY;
    for (int32_t i = 0; i < 4; ++i) {
        const Morva_Point3f m = RegionMetric(reg[i]);
        const float d = m.x * m.x + m.y * m.y + m.z * m.z;
        if (d < best) best = d, a = i;
    }
    // The steps below take the four regions as stored in order around the target, so idx[2] is the
    // corner opposite idx[0]. With a = 2 the order is 2, 3, 0, 1.
    int32_t idx[4] = {a, (a + 1) % 4, (a + 2) % 4, (a + 3) % 4};  // a, s, c, t
    Morva_Point3f metric[4], cam[4];
    for (int i = 0; i < 4; ++i) metric[i] = RegionMetric(reg[idx[i]]);
    Morva_Apply3Dto3DTransform(metric, pose, cam, 4);

    float d[3], v[3];
    bool found = false;
    // d is the unit diagonal from corner 0 to corner 2 and v the viewing direction of corner 1,
    // both in camera coordinates. They must be at least about 84 degrees apart (acos 0.1); if not,
    // the second attempt moves the ring on by one corner and tests the other diagonal.
    for (int attempt = 0; attempt < 2 && !found; ++attempt) {
        if (attempt == 1) {
            const int32_t first = idx[0];
            const Morva_Point3f p = cam[0];
            for (int i = 0; i < 3; ++i) idx[i] = idx[i + 1], cam[i] = cam[i + 1];
            idx[3] = first, cam[3] = p;
        }
        d[0] = cam[2].x - cam[0].x, d[1] = cam[2].y - cam[0].y, d[2] = cam[2].z - cam[0].z;
        v[0] = cam[1].x, v[1] = cam[1].y, v[2] = cam[1].z;
        if (!Normalise3(d) || !Normalise3(v)) return 0;
        found = std::fabs(Dot3(d, v)) <= 0.1f;
    }
    if (!found) return 0;
    const Morva_Region& ra = reg[idx[0]];
    const Morva_Region& rs = reg[idx[1]];
    const Morva_Region& rc = reg[idx[2]];
    const Morva_Region& rt = reg[idx[3]];
    // The chosen diagonal must look at least 1.3 times as long as the other: against 80 px it
    // needs 104 px.
    if (CentroidDistance(ra, rc) < 1.3f * CentroidDistance(rs, rt)) return 0;
    // A nearer corner should look larger. If the areas of the two side corners already agree with
    // their depths in the present pose, there is no reason to flip it; a tie lets the search go
    // on.
    if (cam[3].z > cam[1].z && rs.span_area > rt.span_area) return 0;
    if (cam[1].z > cam[3].z && rs.span_area < rt.span_area) return 0;

    const float pa[3] = {cam[0].x, cam[0].y, cam[0].z};
    const float ps[3] = {cam[1].x, cam[1].y, cam[1].z};
    float p1[3], q[3];
    if (Morva_NearestPointsOfTwoLines(d, pa, v, ps, p1, q) != MORVA_OK) return 0;
    // With q on the viewing ray of corner 1, the reflected corner stays on that ray: same pixel,
    // other depth.
    const float mirror[3] = {2 * q[0] - ps[0], 2 * q[1] - ps[1], 2 * q[2] - ps[2]};
    // The plane has normal d and passes through q. Projecting both points onto it removes their
    // part along the diagonal, so the angle between them is a pure turn about d.
    const float plane[4] = {d[0], d[1], d[2], -Dot3(d, q)};
    float m_proj[3], s_proj[3];
    Morva_OrthoPlaneProjection(plane, mirror, m_proj);
    Morva_OrthoPlaneProjection(plane, ps, s_proj);
    for (int i = 0; i < 3; ++i) m_proj[i] -= p1[i], s_proj[i] -= p1[i];
    if (!Normalise3(m_proj) || !Normalise3(s_proj)) return 0;
    const float c = Dot3(m_proj, s_proj);
    // Rounding can push the dot product of two unit vectors just past 1, where acos gives NaN.
    if (std::fabs(c) > 1.0f) return 0;

    // Rotation by -acos(c) about the line through Pa along d, applied after T.
    float R[16];
    Morva_EulerAxis2TrMatrix(d, -std::acos(c), R);
    // The translation pa - R * pa keeps pa fixed, which puts the axis through that corner instead
    // of the camera origin.
    for (int r = 0; r < 3; ++r) {
        float s = 0;
        for (int k = 0; k < 3; ++k) s += R[4 * r + k] * pa[k];
        R[4 * r + 3] = pa[r] - s;
    }
    R[12] = R[13] = R[14] = 0, R[15] = 1;
    // A separate buffer is needed because the products still read the old pose->T. pose->residue
    // is not touched: OptimizeObjectLinCal uses it as the value to beat.
    float T[16];
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += R[4 * r + k] * pose->T[4 * k + col];
            T[4 * r + col] = s;
        }
    std::memcpy(pose->T, T, sizeof T);
    ProjectionFromTransform(pose);
    return 1;
}

int32_t OptimizeObjectLinCal(PlanarRecord* record, int32_t try_alternate, float* residue) {
    if (residue) *residue = -1;
    if (!record) return MORVA_INVALID_ARGUMENT;
    const int32_t n = record->regions.items ? record->regions.count : 0;
    if (n < 0 || n > kMaxRegions) return MORVA_INVALID_ARGUMENT;
    Morva_Point2f* img = nullptr;
    Morva_Point3f* obj = nullptr;
    if (n > 0) {
        img = static_cast<Morva_Point2f*>(std::malloc(static_cast<size_t>(n) * sizeof *img));
        obj = static_cast<Morva_Point3f*>(std::malloc(static_cast<size_t>(n) * sizeof *obj));
        if (!img || !obj) {
            // errno is read before the calls to free, which may change it.
            const int32_t err = Morva_SystemError(errno);
            std::free(img);
            std::free(obj);
            return err;
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        img[i].x = record->regions.items[i].gcx;
        img[i].y = record->regions.items[i].gcy;
        obj[i] = RegionMetric(record->regions.items[i]);
    }

    Morva_LinCal work = record->pose;
    work.residue = std::sqrt(Morva_CalculateLinCalMeanSquaredResidue(&work, obj, img, n));
    int32_t rc = Refine(&work, img, obj, n);
    bool converged = rc == 0;
    // A first run that did not converge (rc 1) still gets the second try, and a converged, better
    // alternate then makes the result acceptable.
    if (rc >= 0 && try_alternate > 0) {
        Morva_LinCal alternate = work;
        if (GetAlternatePose(record, &alternate) == 1) {
            const float first = alternate.residue;
            const int32_t arc = Refine(&alternate, img, obj, n);
            if (arc < 0) {
                rc = arc;
            } else if (arc == 0 && std::isfinite(alternate.residue) && alternate.residue < first) {
                // Taken only when its own refinement improved on the first solution.
                work = alternate;
                converged = true;
            }
        }
    }
    std::free(img);
    std::free(obj);
    if (rc < 0) return rc;

    const float limit = EstimateMaxResidue(record, 1, 0);
    // With a limit of 3 px a residue of 2.4 is accepted and reported as 2.4, while 3.5 is reported
    // as -3.5. A fit that did not converge is refused however small its residue.
    if (converged && limit > work.residue && std::isfinite(work.residue)) {
        ProjectionFromTransform(&work);
        record->pose = work;
        if (residue) *residue = work.residue;
    } else if (residue) {
        *residue = -work.residue;
    }
    return 0;
}

int32_t GetTransformsFromHomography(PlanarRecord* record, int32_t try_alternate, int32_t image_width,
                                    int32_t image_height, float* residue) {
    if (residue) *residue = -1;
    if (!record) return MORVA_INVALID_ARGUMENT;
    float K[9];
    // K lies inside the pose that Morva_Homography2LinCal writes, so it is handed over as a copy.
    std::memcpy(K, record->pose.cal.K, sizeof K);
    const Morva_Error built = Morva_Homography2LinCal(record->metric_to_image.H, K, &record->pose);
    if (built != MORVA_OK) return built;
    const int32_t rc = OptimizeObjectLinCal(record, try_alternate, residue);
    if (rc >= 0) FillOpenGL(record, image_width, image_height);
    return rc;
}

int32_t GetTransformsFromPrevious(PlanarRecord* record, const PlanarRecord* previous,
                                  int32_t try_alternate, int32_t image_width, int32_t image_height,
                                  float* residue) {
    if (residue) *residue = -1;
    if (!record) return MORVA_INVALID_ARGUMENT;
    if (previous && previous != record) {
        const Morva_LinCal& e = previous->extrapolated_pose;
        // A zero on the diagonal of T marks the extrapolated pose as not set, so a zero-filled one
        // falls back to previous->pose.
        const bool extrapolated = e.T[0] != 0 && e.T[5] != 0 && e.T[10] != 0;
        const Morva_LinCal& seed = extrapolated ? e : previous->pose;
        std::memcpy(record->pose.P, seed.P, sizeof record->pose.P);
        std::memcpy(record->pose.T, seed.T, sizeof record->pose.T);
        std::memcpy(record->pose.cal.K, previous->pose.cal.K, sizeof record->pose.cal.K);
    }
    const int32_t rc = OptimizeObjectLinCal(record, try_alternate, residue);
    if (rc < 0) return rc;
    // Derived from record->pose after acceptance and refusal alike, so the homography matches the
    // pose either way.
    Morva_LinCal2Homography(&record->pose, record->metric_to_image.H);
    FillOpenGL(record, image_width, image_height);
    return rc;
}

}  // namespace orbel
