// Rendered square markers with known pose, for the marker tests.
//
// A marker as printed: a light square (the code area, grown by a quiet
// margin) inside a dark border, on a mid-grey page. In the light square sit
// the four dark round corner fiducials, centred on the corners (0, 0),
// (0, S), (S, S) and (S, 0) of the format's side S, and the code modules
// of the format's blocks, dark where a bit is clear. Marker units are the
// format's (module 5); the code's size exponent e (high nibble of code
// byte 1) scales the printed marker by 2^(e - 3).
//
// Handedness: seen from the printed side the marker's x runs right and its
// y up, so the corners go round the other way in the image (y down) than in
// the marker plane; LookAt shows the printed side.
//
// The layouts, the module walk and the bytes (data, two Fletcher-16 check
// bytes, Reed-Solomon parity) are written here from the printed format, so
// the reader is checked against a second account of it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "toolkit/codec/fletcher.h"
#include "toolkit/codec/reed_solomon.h"
#include "toolkit/geometry/calibration.h"

namespace marker_scene {

constexpr int kW = 640, kH = 480;
constexpr double kF = 600, kCx = (kW - 1) / 2.0, kCy = (kH - 1) / 2.0;
constexpr float kModule = 5;
constexpr float kFiducialRadius = 6;
constexpr float kMargin = 5;   // light, around the code area
constexpr float kBorder = 10;  // dark, around the light square

inline cv::Matx33d K() {
    return {kF, 0, kCx, 0, kF, kCy, 0, 0, 1};
}

inline orbel::Morva_CalInt Calibration() {
    orbel::Morva_CalInt cal{};
    const float k[9] = {float(kF), 0, float(kCx), 0, float(kF), float(kCy), 0, 0, 1};
    std::memcpy(cal.K, k, sizeof k);
    return cal;
}

struct Block {
    float x, y;
    int direction, bytes, per_row;
};

struct Layout {
    float side;
    int data_bytes;
    int parity;
    std::vector<Block> blocks;
};

// The five printed formats.
inline Layout FormatLayout(int format) {
    switch (format) {
        case 0:
            return {67.5f, 6, 16,
                    {{16.25f, 71.25f, 0, 4, 4}, {71.25f, 51.25f, 1, 4, 4}, {51.25f, -3.75f, 2, 4, 4},
                     {-3.75f, 16.25f, 3, 4, 4}, {16.25f, 51.25f, 0, 8, 4}}};
        case 1:
            return {57.5f, 6, 8,
                    {{16.25f, 61.25f, 0, 3, 3}, {61.25f, 41.25f, 1, 3, 3}, {41.25f, -3.75f, 2, 3, 3},
                     {-3.75f, 16.25f, 3, 3, 3}, {16.25f, 41.25f, 0, 4, 3}}};
        case 2:
            return {47.5f, 4, 4,
                    {{16.25f, 51.25f, 0, 2, 2}, {51.25f, 31.25f, 1, 2, 2}, {31.25f, -3.75f, 2, 2, 2},
                     {-3.75f, 16.25f, 3, 2, 2}, {16.25f, 31.25f, 0, 2, 2}}};
        case 3:
            return {67.5f, 6, 8,
                    {{16.25f, 71.25f, 0, 4, 4}, {71.25f, 51.25f, 1, 4, 4}, {51.25f, -3.75f, 2, 4, 4},
                     {-3.75f, 16.25f, 3, 4, 4}}};
        default:
            return {67.5f, 2, 4,
                    {{16.25f, 71.25f, 0, 2, 4}, {71.25f, 51.25f, 1, 2, 4}, {51.25f, -3.75f, 2, 2, 4},
                     {-3.75f, 16.25f, 3, 2, 4}}};
    }
}

// The bytes printed for a code of layout.data_bytes bytes: the code, two
// check bytes that make its Fletcher-16 zero, the parity. Empty when the
// code has the wrong length or its check bytes come out zero (unreadable).
inline std::vector<uint8_t> MarkerBytes(const Layout& layout, const std::vector<uint8_t>& code) {
    if (static_cast<int>(code.size()) != layout.data_bytes) return {};
    std::vector<uint8_t> data = code;
    uint8_t c0 = 0, c1 = 0;
    orbel::Morva_Fletcher16_checkbytes(data.data(), static_cast<int32_t>(data.size()), &c0, &c1);
    if (c0 == 0 && c1 == 0) return {};
    data.push_back(c0);
    data.push_back(c1);
    orbel::Morva_RSCodec* codec = nullptr;
    if (orbel::Morva_RSNew(static_cast<int32_t>(data.size()), layout.parity, &codec) != 0) return {};
    std::vector<uint8_t> parity(static_cast<size_t>(layout.parity));
    const int32_t rc = orbel::Morva_EncodeBlock(codec, data.data(), parity.data());
    orbel::Morva_RSFree(codec);
    if (rc != 0) return {};
    data.insert(data.end(), parity.begin(), parity.end());
    return data;
}

struct Module {
    cv::Point2f centre;  // marker units, before the size exponent
    bool set;            // light
};

// Every module of the layout's blocks with its bit, byte after byte, the
// most significant bit first. A byte is two columns of four modules: bits
// 0-3 along the bit step, bits 4-7 one column over. Rows of bytes run along
// the byte step; a last part of at most half a row lies across the rest of
// the block (one module in, four modules a byte, turned a quarter).
inline std::vector<Module> Modules(const Layout& layout, const std::vector<uint8_t>& bytes) {
    static const cv::Point2f bit_step[4] = {{0, -1}, {-1, 0}, {0, 1}, {1, 0}};
    static const cv::Point2f column[4] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
    static const cv::Point2f byte_step[4] = {{2, 0}, {0, -2}, {-2, 0}, {0, 2}};
    static const cv::Point2f row_step[4] = {{0, -4}, {-4, 0}, {0, 4}, {4, 0}};
    std::vector<Module> out;
    int index = 0;
    for (const Block& b : layout.blocks) {
        const cv::Point2f p0(b.x, b.y);
        cv::Point2f p = p0;
        int d = b.direction, rows = 0;
        bool turned = false;
        cv::Point2f step;
        for (int k = 0; k < b.bytes; ++k, ++index) {
            if (k % b.per_row == 0 && !turned && b.bytes - k <= b.per_row / 2) {
                p += row_step[d] * (kModule / 4);
                d = (d + 3) % 4;
                turned = true;
                step = byte_step[(d + 1) % 4] * (2 * kModule);
            }
            const uint8_t v = index < static_cast<int>(bytes.size()) ? bytes[static_cast<size_t>(index)] : 0;
            for (int bit = 0; bit < 8; ++bit) {
                const cv::Point2f c = p + bit_step[d] * (kModule * static_cast<float>(bit % 4)) +
                                      column[d] * (kModule * static_cast<float>(bit / 4));
                out.push_back({c, ((v >> (7 - bit)) & 1) != 0});
            }
            p += turned ? step : byte_step[d] * kModule;
            if ((k + 1) % b.per_row == 0) {
                ++rows;
                p = p0 + row_step[d] * (kModule * static_cast<float>(rows));
            }
        }
    }
    return out;
}

// Marker (scaled marker units) to camera: X = R (x, y, 0) + t.
struct Pose {
    cv::Matx33d R = cv::Matx33d::eye();
    cv::Vec3d t{0, 0, 300};
};

inline cv::Matx33d Rx(double a) {
    return {1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)};
}
inline cv::Matx33d Ry(double a) {
    return {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
}
inline cv::Matx33d Rz(double a) {
    return {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
}

// The marker point `centre` (scaled units) at camera point `at`, the
// printed side facing the camera (x right, y up), then turned by pitch
// (about the marker's x), yaw (about its y) and roll (about the view axis),
// in degrees.
inline Pose LookAt(cv::Point2f centre, cv::Vec3d at, double pitch, double yaw, double roll) {
    const double k = CV_PI / 180;
    Pose p;
    p.R = Rz(roll * k) * cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1) * Rx(pitch * k) * Ry(yaw * k);
    p.t = at - p.R * cv::Vec3d(centre.x, centre.y, 0);
    return p;
}

// A rectangle of the marker plane (marker units, before the size exponent)
// painted over in one grey: damage for the tests.
struct Patch {
    cv::Rect2f rect;
    uint8_t grey;
};

struct Marker {
    int format = 0;
    std::vector<uint8_t> code;  // layout.data_bytes bytes; code[1] >> 4 is the size exponent
    Pose pose;
    std::vector<Patch> patches;
    bool blank = false;  // no code modules at all
};

struct Truth {
    float scale = 1;            // 2^(exponent - 3)
    float side = 0;             // scaled side
    cv::Matx33d H;              // scaled marker plane -> image
    cv::Point2f corners[4];     // fiducial centres in the image, corner order (0,0), (0,S), (S,S), (S,0)
    cv::Point3f metric[4];      // their scaled marker positions
};

inline float Scale(const std::vector<uint8_t>& code) {
    return code.size() > 1 ? std::ldexp(1.0f, (code[1] >> 4) - 3) : 1.0f;
}

inline cv::Matx33d Homography(const Pose& p) {
    const cv::Matx33d Rt(p.R(0, 0), p.R(0, 1), p.t[0], p.R(1, 0), p.R(1, 1), p.t[1], p.R(2, 0),
                         p.R(2, 1), p.t[2]);
    return K() * Rt;
}

inline cv::Point2f Map(const cv::Matx33d& H, cv::Point2f q) {
    const cv::Vec3d v = H * cv::Vec3d(q.x, q.y, 1);
    return {static_cast<float>(v[0] / v[2]), static_cast<float>(v[1] / v[2])};
}

// Grey level of the printed marker at marker point q (unscaled), -1 off it.
class Printed {
public:
    explicit Printed(const Marker& m) : layout_(FormatLayout(m.format)), patches_(m.patches) {
        cells_ = static_cast<int>(std::lround((layout_.side + 2 * 6.25f) / kModule));
        grid_.assign(static_cast<size_t>(cells_ * cells_), -1);
        if (!m.blank) {
            for (const Module& mod : Modules(layout_, MarkerBytes(layout_, m.code))) {
                const int i = static_cast<int>(std::floor((mod.centre.x + 6.25f) / kModule));
                const int j = static_cast<int>(std::floor((mod.centre.y + 6.25f) / kModule));
                if (i >= 0 && j >= 0 && i < cells_ && j < cells_)
                    grid_[static_cast<size_t>(j * cells_ + i)] = mod.set ? 1 : 0;
            }
        }
    }
    int Grey(float x, float y) const {
        for (const Patch& p : patches_)
            if (p.rect.contains({x, y})) return p.grey;
        const float lo = -6.25f - kMargin, hi = layout_.side + 6.25f + kMargin;
        if (x < lo - kBorder || y < lo - kBorder || x > hi + kBorder || y > hi + kBorder) return -1;
        if (x < lo || y < lo || x > hi || y > hi) return kDark;
        const float s = layout_.side;
        const cv::Point2f corner[4] = {{0, 0}, {0, s}, {s, s}, {s, 0}};
        for (const cv::Point2f& c : corner)
            if ((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y) <= kFiducialRadius * kFiducialRadius)
                return kDark;
        const int i = static_cast<int>(std::floor((x + 6.25f) / kModule));
        const int j = static_cast<int>(std::floor((y + 6.25f) / kModule));
        if (i >= 0 && j >= 0 && i < cells_ && j < cells_ && grid_[static_cast<size_t>(j * cells_ + i)] == 0)
            return kDark;
        return kLight;
    }
    static constexpr int kDark = 35, kLight = 220;

private:
    Layout layout_;
    std::vector<Patch> patches_;
    int cells_ = 0;
    std::vector<int8_t> grid_;
};

struct Options {
    int supersample = 3;
    double blur_sigma = 0.6;
    double noise_sigma = 2.0;
    uint64_t seed = 1;
    uint8_t page = 150;
};

// Renders the markers (later ones drawn over earlier ones) into a kW x kH
// grey image; truth gets one entry per marker.
inline cv::Mat Render(const std::vector<Marker>& markers, std::vector<Truth>* truth,
                      const Options& o = Options()) {
    cv::Mat acc(kH, kW, CV_32F, cv::Scalar(0));
    std::vector<Printed> printed;
    std::vector<cv::Matx33d> to_marker;
    std::vector<float> scales;
    if (truth) truth->clear();
    for (const Marker& m : markers) {
        printed.emplace_back(m);
        const float f = Scale(m.code);
        const cv::Matx33d H = Homography(m.pose);
        to_marker.push_back(H.inv());
        scales.push_back(f);
        if (truth) {
            Truth t;
            t.scale = f;
            t.side = FormatLayout(m.format).side * f;
            t.H = H;
            const float s = t.side;
            const cv::Point2f c[4] = {{0, 0}, {0, s}, {s, s}, {s, 0}};
            for (int k = 0; k < 4; ++k) {
                t.corners[k] = Map(H, c[k]);
                t.metric[k] = {c[k].x, c[k].y, 0};
            }
            truth->push_back(t);
        }
    }
    const int ss = std::max(1, o.supersample);
    for (int v = 0; v < kH; ++v) {
        float* row = acc.ptr<float>(v);
        for (int u = 0; u < kW; ++u) {
            float sum = 0;
            for (int a = 0; a < ss; ++a)
                for (int b = 0; b < ss; ++b) {
                    const cv::Point2f px(static_cast<float>(u + (b + 0.5) / ss - 0.5),
                                         static_cast<float>(v + (a + 0.5) / ss - 0.5));
                    int grey = o.page;
                    for (size_t i = 0; i < printed.size(); ++i) {
                        const cv::Vec3d w = to_marker[i] * cv::Vec3d(px.x, px.y, 1);
                        if (!(w[2] > 0 || w[2] < 0)) continue;
                        const float x = static_cast<float>(w[0] / w[2]) / scales[i];
                        const float y = static_cast<float>(w[1] / w[2]) / scales[i];
                        const int g = printed[i].Grey(x, y);
                        if (g >= 0) grey = g;
                    }
                    sum += static_cast<float>(grey);
                }
            row[u] = sum / static_cast<float>(ss * ss);
        }
    }
    if (o.blur_sigma > 0) cv::GaussianBlur(acc, acc, cv::Size(0, 0), o.blur_sigma);
    if (o.noise_sigma > 0) {
        cv::Mat noise(kH, kW, CV_32F);
        cv::RNG rng(o.seed);
        rng.fill(noise, cv::RNG::NORMAL, 0, o.noise_sigma);
        acc += noise;
    }
    cv::Mat out;
    acc.convertTo(out, CV_8U);  // rounds and saturates
    return out;
}

}  // namespace marker_scene
