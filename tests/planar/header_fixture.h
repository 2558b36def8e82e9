// Printed panel headers for the tests: the data bytes of a header (header
// byte, standard-format code, payload, check bytes) with their Reed-Solomon
// parity, and a renderer that draws the header (three ring fiducials and the
// two code blocks, bright on a dark ground; each fiducial a 4 x 4-module
// square with a centred hole of 0.45 of its side) through a homography from the
// header frame (module units) to the image, supersampled.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "planar/header_code.h"
#include "toolkit/codec/fletcher.h"
#include "toolkit/codec/reed_solomon.h"
#include "toolkit/geometry/homography.h"

namespace orbel_test {

struct HeaderSpec {
    int n = 8;  // bytes per block
    bool fletcher = false;
    bool standard = false;
    uint16_t standard_code = 0x2000;
    int type = 1;  // the code's type field, 0..3
};

// The 2n bytes of a header: data (block A) then parity (block B). The
// payload is random; the check bytes make the data's XOR or Fletcher-16 0.
// A header too short for its check and standard code gets what fits.
inline std::vector<uint8_t> HeaderBytes(const HeaderSpec& s, std::mt19937& rng) {
    const int n = s.n, check = s.fletcher ? 2 : 1;
    std::vector<uint8_t> data(n, 0);
    for (int attempt = 0;; ++attempt) {
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        // Bits 6 and 3..1 of the header byte are not read: keep them random.
        data[0] = static_cast<uint8_t>((data[0] & 0x4E) | (s.standard ? 0x80 : 0) |
                                       (s.type & 3) << 4 | (s.fletcher ? 1 : 0));
        if (s.standard && n >= 3) {
            data[1] = static_cast<uint8_t>(s.standard_code >> 8);
            data[2] = static_cast<uint8_t>(s.standard_code & 0xFF);
        }
        const int body = std::max(1, n - check);
        if (s.fletcher) {
            uint8_t a = 0, b = 0;
            orbel::Morva_Fletcher16_checkbytes(data.data(), body, &a, &b);
            if (body < n) data[body] = a;
            if (body + 1 < n) data[body + 1] = b;
            break;
        }
        uint8_t x = 0;
        for (int i = 0; i < n - 1; ++i) x ^= data[i];
        data[n - 1] = x;
        if (x != 0 || attempt > 50) break;
    }
    orbel::Morva_RSCodec* codec = nullptr;
    orbel::Morva_RSNew(n, n, &codec);
    std::vector<uint8_t> block(2 * n);
    orbel::Morva_RSEncode(codec, data.data(), block.data());
    orbel::Morva_RSFree(codec);
    return block;
}

// The code the panel is known by: type field, then the payload.
inline std::vector<uint8_t> ExpectedCode(const HeaderSpec& s, const std::vector<uint8_t>& bytes) {
    const int length = s.n - (s.fletcher ? 2 : 1) - (s.standard ? 2 : 0);
    std::vector<uint8_t> code;
    if (length < 1) return code;
    code.push_back(static_cast<uint8_t>(s.type & 3));
    const int from = s.standard ? 3 : 1;
    code.insert(code.end(), bytes.begin() + from, bytes.begin() + from + length - 1);
    return code;
}

struct Frame {
    int width = 0, height = 0;
    std::vector<uint8_t> grey, binary;
    orbel::CodeImages Images() const { return {grey.data(), binary.data(), width, height}; }
};

// Whether header point (x, y) is printed bright.
inline bool Bright(const std::vector<uint8_t>& bytes, int n, double x, double y) {
    if (y < 0 || y >= 4) return false;
    const double fid[3] = {0.0, 2.0 * n + 7, 4.0 * n + 14};
    for (double f : fid) {
        if (x >= f && x < f + 4) {
            // A centred dark hole of 0.45 of the side.
            const bool hole = x >= f + 1.1 && x < f + 2.9 && y >= 1.1 && y < 2.9;
            return !hole;
        }
    }
    // Module columns are centred on integers, rows on half integers.
    const int col = static_cast<int>(std::floor(x + 0.5));
    const int row = static_cast<int>(std::floor(y));  // 0..3, y = row + 0.5
    if (col >= 6 && col < 6 + 2 * n) {
        const int k = (col - 6) / 2, c = (col - 6) % 2;
        const int bit = c * 4 + (3 - row);  // block A: bit 0 at y = 3.5
        return (bytes[k] >> (7 - bit)) & 1;
    }
    const int hi = 4 * n + 12;
    if (col <= hi && col > hi - 2 * n) {
        const int k = (hi - col) / 2, c = (hi - col) % 2;
        const int bit = c * 4 + row;  // block B: bit 0 at y = 0.5
        return (bytes[n + k] >> (7 - bit)) & 1;
    }
    return false;
}

// Draws the header through H (header -> image), 4 x 4 samples a pixel, grey
// 40 for the ground and 210 for print, segmentation at 125.
inline Frame RenderHeader(const std::vector<uint8_t>& bytes, int n, const float* H, int width,
                          int height) {
    Frame f;
    f.width = width;
    f.height = height;
    f.grey.assign(static_cast<size_t>(width) * height, 40);
    f.binary.assign(f.grey.size(), 0);
    float Hi[9];
    orbel::Morva_InvertHomography(H, Hi);
    const auto back = [&Hi](float x, float y, double* u, double* v) {
        const double d = Hi[6] * x + Hi[7] * y + Hi[8];
        *u = (Hi[0] * x + Hi[1] * y + Hi[2]) / d;
        *v = (Hi[3] * x + Hi[4] * y + Hi[5]) / d;
    };
    const double L = 4.0 * n + 18;
    // The image of the header's rectangle grown by a module: a convex
    // quadrilateral; each row is drawn only where it crosses it.
    float quad[4][2];
    const float corners[4][2] = {
        {-1, -1}, {static_cast<float>(L) + 1, -1}, {static_cast<float>(L) + 1, 5}, {-1, 5}};
    for (int i = 0; i < 4; ++i) orbel::Morva_ApplyHomography(corners[i], H, quad[i], 1, 0);
    for (int y = 0; y < height; ++y) {
        double lo = 1e30, hi = -1e30;
        for (int i = 0; i < 4; ++i) {
            const float* p = quad[i];
            const float* q = quad[(i + 1) % 4];
            if ((y < p[1] && y < q[1]) || (y > p[1] && y > q[1])) continue;
            const double t = p[1] == q[1] ? 0.0 : (y - p[1]) / static_cast<double>(q[1] - p[1]);
            const double x = p[0] + t * (q[0] - p[0]);
            lo = std::min(lo, p[1] == q[1] ? std::min<double>(p[0], q[0]) : x);
            hi = std::max(hi, p[1] == q[1] ? std::max<double>(p[0], q[0]) : x);
        }
        if (lo > hi) continue;  // the row misses the header
        lo = std::max(lo, -2.0);
        hi = std::min(hi, width + 1.0);
        const int x0 = std::max(0, static_cast<int>(std::floor(lo)) - 1);
        const int x1 = std::min(width - 1, static_cast<int>(std::ceil(hi)) + 1);
        for (int x = x0; x <= x1; ++x) {
            double u, v;
            back(static_cast<float>(x), static_cast<float>(y), &u, &v);
            if (u < -1 || u > L + 1 || v < -1 || v > 5) continue;  // ground only
            // Pixel (x, y) covers [x - 0.5, x + 0.5). Modules span more than
            // two pixels: a pixel whose outer samples agree lies inside one.
            int corner_hits = 0;
            for (int c = 0; c < 4; ++c) {
                back(x - 0.375f + 0.75f * (c & 1), y - 0.375f + 0.75f * (c >> 1), &u, &v);
                corner_hits += Bright(bytes, n, u, v);
            }
            int hits = corner_hits * 4;
            if (corner_hits != 0 && corner_hits != 4) {
                hits = 0;
                for (int sy = 0; sy < 4; ++sy) {
                    for (int sx = 0; sx < 4; ++sx) {
                        back(x - 0.375f + 0.25f * sx, y - 0.375f + 0.25f * sy, &u, &v);
                        hits += Bright(bytes, n, u, v);
                    }
                }
            }
            const uint8_t g = static_cast<uint8_t>(40 + (210 - 40) * hits / 16);
            f.grey[static_cast<size_t>(y) * width + x] = g;
            f.binary[static_cast<size_t>(y) * width + x] = g > 125;
        }
    }
    return f;
}

// Header frame -> image: `scale` pixels a module, turned by `angle` about
// the header's centre, which lands at (cx, cy). Seen from the printed side
// the header's y runs up, so in pixels (y down) the map reverses
// orientation.
inline void Similarity(int n, float scale, float angle, float cx, float cy, float* H) {
    const float c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    const float mx = (4.0f * n + 18) / 2, my = 2.0f;
    H[0] = c;
    H[1] = s;
    H[2] = cx - c * mx - s * my;
    H[3] = s;
    H[4] = -c;
    H[5] = cy - s * mx + c * my;
    H[6] = 0;
    H[7] = 0;
    H[8] = 1;
}

// A general view: Similarity, then a perspective tilt that shrinks the
// header by `tilt` (a fraction) from one end to the other.
inline void Perspective(int n, float scale, float angle, float cx, float cy, float tilt, float* H) {
    Similarity(n, scale, angle, cx, cy, H);
    const float L = 4.0f * n + 18;
    // Row 3 of H gains g x - g L / 2: w = 1 at the centre, 1 -/+ g L / 2 at the ends.
    const float g = tilt / L;
    const float mx = L / 2;
    for (int r = 0; r < 2; ++r) {
        // Keep the centre's image: (H0 p) / w with w = 1 + g (x - mx).
        H[r * 3 + 0] += g * (r == 0 ? cx : cy);
        H[r * 3 + 2] -= g * mx * (r == 0 ? cx : cy);
    }
    H[6] = g;
    H[8] = 1 - g * mx;
}

// H followed by the half turn of the header frame: reading through it sees
// the header upside down.
inline void HalfTurned(int n, const float* H, float* out) {
    const float L = 4.0f * n + 18;
    // R = [-1 0 L; 0 -1 4; 0 0 1]; out = H R.
    const float R[9] = {-1, 0, L, 0, -1, 4, 0, 0, 1};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            float v = 0;
            for (int k = 0; k < 3; ++k) v += H[r * 3 + k] * R[k * 3 + c];
            out[r * 3 + c] = v;
        }
}

}  // namespace orbel_test
