// The layout of a printed panel: module size, dot radius and dot centres in
// the dot frame (origin at the centre of the header, x along the header, y
// negative away from the header into the panel), all in panel units.
//
// A layout is either explicit or follows from a 16-bit standard-format code;
// the standard layouts are computed here on their own (exponent, mantissa,
// width and height steps, the standard dot pattern), so that the library's
// decoder can be checked against an independent implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace orbel {
namespace panelrender {

enum { kMaxDots = 29 };

struct PanelLayout {
    float module_size = 5;          // side of one code module
    float dot_size = 10;            // dot radius
    std::vector<cv::Point2f> dots;  // dot centres, at most kMaxDots
    bool standard = false;          // built from standard_code
    uint16_t standard_code = 0;
};

// Module size, width and height that a standard-format code stands for.
void DecodeStandardCode(uint16_t code, float* module_size, float* width, float* height);

// The standard dot pattern for a panel of the given width and height (dot
// extent) and module size: side pairs, the two bottom corners, inner bottom
// dots. Empty when the module size is not positive.
std::vector<cv::Point2f> StandardDots(float module_size, float width, float height);

// The full standard layout of a code: dot radius twice the module size.
PanelLayout StandardLayout(uint16_t code);

// An explicit layout whose dots follow the standard pattern for the given
// width and height (as most printed panel sets do).
PanelLayout PatternLayout(float module_size, float width, float height);

// The layout as the hexadecimal text of its 248-byte format record (flags,
// standard code low byte first, module size, dot radius, dot count, dots;
// little-endian), 32 + 16 x dots characters, upper case. For a standard
// layout the record stops after the standard code (8 characters).
std::string FormatHex(const PanelLayout& layout);

// A short name of the layout for file names: "S34A5" for a standard code,
// "m5-r10-d6" (module, radius, dot count) otherwise.
std::string LayoutName(const PanelLayout& layout);

}  // namespace panelrender
}  // namespace orbel
