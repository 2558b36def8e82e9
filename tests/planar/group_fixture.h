// Synthetic views of planar groups for the group and learning tests: members
// with four corner regions each, rigidly placed in a group frame, seen by a
// pinhole camera; region centroids come from cv::projectPoints.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "planar/groups.h"
#include "planar/records.h"

namespace orbel {
namespace group_test {

// 4x4 row-major rigid transform from a Rodrigues vector and a translation.
inline cv::Matx44d Rigid(const cv::Vec3d& r, const cv::Vec3d& t) {
    cv::Matx33d R;
    cv::Rodrigues(r, R);
    cv::Matx44d m = cv::Matx44d::eye();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m(i, j) = R(i, j);
        m(i, 3) = t[i];
    }
    return m;
}

inline void ToFloat(const cv::Matx44d& m, float* out) {
    for (int i = 0; i < 16; ++i) out[i] = static_cast<float>(m.val[i]);
}

inline cv::Matx44d FromFloat(const float* m) {
    cv::Matx44d out;
    for (int i = 0; i < 16; ++i) out.val[i] = m[i];
    return out;
}

inline double MaxAbsDiff(const cv::Matx44d& a, const cv::Matx44d& b) {
    double d = 0;
    for (int i = 0; i < 16; ++i) d = std::max(d, std::fabs(a.val[i] - b.val[i]));
    return d;
}

inline cv::Matx33d CameraK() {
    return cv::Matx33d(800, 0, 320, 0, 800, 240, 0, 0, 1);
}

inline void SetCal(Morva_CalInt* cal, const cv::Matx33d& K) {
    std::memset(cal, 0, sizeof *cal);
    for (int i = 0; i < 9; ++i) cal->K[i] = static_cast<float>(K.val[i]);
}

// One member's code: 13 21 00 <id>.
inline std::vector<uint8_t> MemberCode(int id) {
    return {0x13, 0x21, 0x00, static_cast<uint8_t>(id)};
}

// Records with their own region storage (PlanarRecord is large: heap only).
struct Records {
    explicit Records(int n) : items(new PlanarRecord[n]()), count(n), storage(n) {
        for (int k = 0; k < n; ++k) {
            storage[k].resize(kMaxRegions);
            items[k].regions = {0, storage[k].data()};
        }
    }
    PlanarRecord& operator[](int k) { return items[k]; }
    std::unique_ptr<PlanarRecord[]> items;
    int count;
    std::vector<std::vector<Morva_Region>> storage;
};

// Metric corners of a member: a square of side 2 h at z = 0.
inline std::vector<cv::Point3d> MemberCorners(double h = 30) {
    return {{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0}};
}

// Sets the record as member `id` seen with member-to-camera transform T:
// code, detected flag, size, clip planes, K, pose (T_pose, which may differ
// from the true T), and one region per metric point, placed where
// cv::projectPoints puts it through T plus `noise` pixels of Gaussian noise.
inline void SeeMember(PlanarRecord* r, int id, const cv::Matx44d& T, const cv::Matx44d& T_pose,
                      const std::vector<cv::Point3d>& metric, double noise = 0.0,
                      cv::RNG* rng = nullptr) {
    const std::vector<uint8_t> code = MemberCode(id);
    std::memcpy(r->code, code.data(), code.size());
    r->code_length = static_cast<uint8_t>(code.size());
    r->flags = PLANAR_DETECTED;
    r->size_x = r->size_y = 60;
    r->near = 1;
    r->far = 10000;
    SetCal(&r->pose.cal, CameraK());
    ToFloat(T_pose, r->pose.T);
    const cv::Matx34d top = cv::Matx34d(T_pose.val);
    const cv::Matx34d P = CameraK() * top;
    std::memset(r->pose.P, 0, sizeof r->pose.P);
    for (int i = 0; i < 12; ++i) r->pose.P[i] = static_cast<float>(P.val[i]);
    r->pose.P[15] = 1;
    r->pose.residue = -1;

    cv::Matx33d R;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) R(i, j) = T(i, j);
    cv::Vec3d rv, tv(T(0, 3), T(1, 3), T(2, 3));
    cv::Rodrigues(R, rv);
    std::vector<cv::Point2d> px;
    if (!metric.empty()) cv::projectPoints(metric, rv, tv, CameraK(), cv::noArray(), px);
    r->regions.count = static_cast<int32_t>(metric.size());
    for (size_t i = 0; i < metric.size(); ++i) {
        Morva_Region& g = r->regions.items[i];
        std::memset(&g, 0, sizeof g);
        g.label = static_cast<int32_t>(i + 1);
        const double nx = rng ? rng->gaussian(noise) : 0.0, ny = rng ? rng->gaussian(noise) : 0.0;
        g.gcx = g.cx = static_cast<float>(px[i].x + nx);
        g.gcy = g.cy = static_cast<float>(px[i].y + ny);
        const float xyz[3] = {static_cast<float>(metric[i].x), static_cast<float>(metric[i].y),
                              static_cast<float>(metric[i].z)};
        std::memcpy(&g.user[2], xyz, sizeof xyz);
    }
}

// Empties the member list and ends learning around each test.
class GroupTest : public ::testing::Test {
  protected:
    void SetUp() override { FreeGroupAllocs(); }
    void TearDown() override { FreeGroupAllocs(); }
};

}  // namespace group_test
}  // namespace orbel
