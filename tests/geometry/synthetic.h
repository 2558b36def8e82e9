// Synthetic pinhole cameras for the geometry tests: a known K, random poses
// looking at a plane or a point cloud in front of the camera, and exact or
// noisy projections.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "toolkit/base/types.h"

namespace geotest {

struct Camera {
    double fx = 800, fy = 780, cx = 330, cy = 235;
    cv::Matx33d K() const { return cv::Matx33d(fx, 0, cx, 0, fy, cy, 0, 0, 1); }
    void KFloat(float* k) const {
        const float v[9] = {(float)fx, 0, (float)cx, 0, (float)fy, (float)cy, 0, 0, 1};
        for (int i = 0; i < 9; ++i) k[i] = v[i];
    }
};

struct Pose {
    cv::Vec3d r;  // Rodrigues vector
    cv::Vec3d t;
    cv::Matx33d R() const {
        cv::Matx33d m;
        cv::Rodrigues(r, m);
        return m;
    }
    // Row-major 4x4 float transform.
    void TFloat(float* T) const {
        const cv::Matx33d m = R();
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) T[4 * i + j] = (float)m(i, j);
            T[4 * i + 3] = (float)t[i];
        }
        T[12] = T[13] = T[14] = 0;
        T[15] = 1;
    }
};

// A pose with the plane's origin at depth [zmin, zmax] (metres) and a tilt
// of up to max_angle radians, so that the plane faces the camera.
inline Pose RandomPose(std::mt19937& rng, double zmin, double zmax, double max_angle = 0.6) {
    std::uniform_real_distribution<double> u(-1, 1), z(zmin, zmax), a(0, max_angle);
    cv::Vec3d axis(u(rng), u(rng), u(rng));
    axis = axis / cv::norm(axis);
    Pose p;
    p.r = axis * a(rng);
    const double depth = z(rng);
    p.t = cv::Vec3d(0.1 * depth * u(rng), 0.1 * depth * u(rng), depth);
    return p;
}

// Planar grid of cols x rows points, `step` apart, centred on the origin.
inline std::vector<orbel::Morva_Point3f> Grid(int cols, int rows, float step) {
    std::vector<orbel::Morva_Point3f> g;
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < cols; ++i)
            g.push_back({(i - (cols - 1) / 2.0f) * step, (j - (rows - 1) / 2.0f) * step, 0.0f});
    return g;
}

inline std::vector<orbel::Morva_Point3f> Cloud(std::mt19937& rng, int n, float half) {
    std::uniform_real_distribution<float> u(-half, half);
    std::vector<orbel::Morva_Point3f> c(n);
    for (auto& p : c) p = {u(rng), u(rng), u(rng)};
    return c;
}

inline std::vector<orbel::Morva_Point2f> Project(const Camera& cam, const Pose& pose,
                                                 const std::vector<orbel::Morva_Point3f>& pts,
                                                 double noise = 0, std::mt19937* rng = nullptr) {
    std::normal_distribution<double> nd(0, noise > 0 ? noise : 1);
    const cv::Matx33d R = pose.R();
    std::vector<orbel::Morva_Point2f> out;
    for (const auto& p : pts) {
        const cv::Vec3d X = R * cv::Vec3d(p.x, p.y, p.z) + pose.t;
        double u = cam.fx * X[0] / X[2] + cam.cx, v = cam.fy * X[1] / X[2] + cam.cy;
        if (noise > 0) u += nd(*rng), v += nd(*rng);
        out.push_back({(float)u, (float)v});
    }
    return out;
}

inline std::vector<cv::Point3f> ToCv(const std::vector<orbel::Morva_Point3f>& p) {
    std::vector<cv::Point3f> o;
    for (const auto& q : p) o.emplace_back(q.x, q.y, q.z);
    return o;
}
inline std::vector<cv::Point2f> ToCv(const std::vector<orbel::Morva_Point2f>& p) {
    std::vector<cv::Point2f> o;
    for (const auto& q : p) o.emplace_back(q.x, q.y);
    return o;
}

// Angle (radians) of R1 R2^T.
inline double RotationError(const cv::Matx33d& R1, const cv::Matx33d& R2) {
    cv::Vec3d r;
    cv::Rodrigues(cv::Mat(R1 * R2.t()), r);
    return cv::norm(r);
}

}  // namespace geotest
