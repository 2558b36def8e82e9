/*
 * Turns a 16-bit code or a given extent into module size, dot radius and dot centres, then writes
 * the result as hexadecimal text or a short name. StandardLayout and PatternLayout both take their
 * dots from StandardDots and differ in where the sizes come from and in the standard flag. That
 * flag later decides whether text and name carry just the code or the explicit values.
 */
#include "tools/panelrender/layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace orbel {
namespace panelrender {

// 0x34A5 splits into e = 1, m = 5, w = 5 and h = 5: the module is 6 * 0.5 + 4 - 2 = 5, the width
// 100 + 170 = 270 and the height 9 * 20 = 180.
void DecodeStandardCode(uint16_t code, float* module_size, float* width, float* height) {
    const int e = code >> 13, m = (code >> 10) & 7, w = (code >> 5) & 31, h = code & 31;
    // Each power is a float before the sum, as the printed sizes were chosen.
    const float p1 = std::ldexp(1.0f, e - 2), p2 = std::ldexp(1.0f, e + 1);
    const float s = static_cast<float>(m + 1) * p1 + p2 - 2.0f;
    *module_size = s;
    *width = s * 4.0f * static_cast<float>(w) + s * 4.0f * 8.5f;
    *height = static_cast<float>(h + 4) * 4.0f * s;
}

// For s = 5, W = 270, H = 180, f is 1.8 and gives one side pair at y = -90; g is 2.7 and adds
// inner dots at x = -45 and 45, six dots with the corners. The caps of 6 limit the result to 20
// dots.
std::vector<cv::Point2f> StandardDots(float s, float W, float H) {
    std::vector<cv::Point2f> dots;
    if (!(s > 0)) return dots;
    const float f = H / (20.0f * s);
    if (f >= 1 && f <= 2) {
        dots.push_back({-W / 2, -H / 2});
        dots.push_back({W / 2, -H / 2});
    } else if (f > 2) {
        const int k = std::min(static_cast<int>(std::floor(f)), 6);
        std::vector<float> t(k);
        t[0] = 10.0f * s;
        // u(i) = 0.5^(1 / 2^i): the square root of the previous pair's.
        double u = 0.5;
        // Each row covers a share of the depth still left, and the last row halves the rest. With
        // s = 5 and H = 300, k is 3 and the rows lie at 50, 108.9 and 204.5.
        for (int i = 1; i < k - 1; ++i) {
            u = std::sqrt(u);
            t[i] = static_cast<float>(t[i - 1] + u * (H - t[i - 1]) / (k + 1 - i));
        }
        if (k > 1) t[k - 1] = static_cast<float>(t[k - 2] + (H - t[k - 2]) / 2.0);
        for (int i = 0; i < k; ++i) {
            dots.push_back({-W / 2, -t[i]});
            dots.push_back({W / 2, -t[i]});
        }
    }
    dots.push_back({-W / 2, -H});
    dots.push_back({W / 2, -H});
    const float g = W / (20.0f * s);
    if (g >= 1) {
        const int j = std::min(static_cast<int>(std::floor(g)), 6);
        for (int i = 1; i <= j; ++i)
            dots.push_back({-W / 2 + W * static_cast<float>(i) / static_cast<float>(j + 1), -H});
    }
    return dots;
}

PanelLayout StandardLayout(uint16_t code) {
    PanelLayout l;
    float w = 0, h = 0;
    DecodeStandardCode(code, &l.module_size, &w, &h);
    l.dot_size = 2 * l.module_size;
    l.dots = StandardDots(l.module_size, w, h);
    l.standard = true;
    l.standard_code = code;
    return l;
}

PanelLayout PatternLayout(float module_size, float width, float height) {
    PanelLayout l;
    l.module_size = module_size;
    l.dot_size = 2 * module_size;
    l.dots = StandardDots(module_size, width, height);
    return l;
}

namespace {

void PutBytes(std::string* s, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    char hex[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", b[i]);
        *s += hex;
    }
}

// Little-endian bytes of a 32-bit value, whatever the host's order.
void PutLE32(std::string* s, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    PutBytes(s, b, 4);
}

void PutFloat(std::string* s, float f) {
    // The float's bit pattern is written, not its value: 5.0f is 0x40A00000 and becomes 0000A040.
    uint32_t v;
    std::memcpy(&v, &f, 4);
    PutLE32(s, v);
}

}  // namespace

std::string FormatHex(const PanelLayout& l) {
    std::string s;
    // 0x34A5 gives 01A53400; an explicit layout starts with four zero bytes.
    const uint8_t head[4] = {static_cast<uint8_t>(l.standard ? 1 : 0),
                             static_cast<uint8_t>(l.standard ? l.standard_code & 0xFF : 0),
                             static_cast<uint8_t>(l.standard ? l.standard_code >> 8 : 0), 0};
    PutBytes(&s, head, 4);
    if (l.standard) return s;
    // The same clamped n is written as the count and bounds the loop, so the two agree.
    const size_t n = std::min<size_t>(l.dots.size(), kMaxDots);
    PutFloat(&s, l.module_size);
    PutFloat(&s, l.dot_size);
    PutLE32(&s, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        PutFloat(&s, l.dots[i].x);
        PutFloat(&s, l.dots[i].y);
    }
    return s;
}

std::string LayoutName(const PanelLayout& l) {
    char buf[96];
    if (l.standard)
        std::snprintf(buf, sizeof buf, "S%04X", l.standard_code);
    else
        std::snprintf(buf, sizeof buf, "m%g-r%g-d%zu", l.module_size, l.dot_size, l.dots.size());
    return buf;
}

}  // namespace panelrender
}  // namespace orbel
