// The header code of a printed panel and where its modules lie.
//
// Header frame, in module units: x runs along the header from the outer edge
// of the first reference fiducial (0) to the outer edge of the third
// (4n + 18), y across it (0 to 4); n is the byte count of each code block.
// The fiducials are 4 x 4 squares at x = 0, 2n + 7 and 4n + 14. Block A (the
// n data bytes) and block B (their n Reed-Solomon parity bytes) sit between
// them; module centres lie on integer x and half-integer y. Byte k of block A
// fills columns 6 + 2k (bits 0-3, most significant first, from y = 3.5 down
// to 0.5) and 7 + 2k (bits 4-7); block B is block A's layout turned by half a
// turn, so byte k fills columns 4n + 12 - 2k and 4n + 11 - 2k from y = 0.5 up.
//
// Data bytes: header byte (bit 7 standard format, bits 5-4 the code's type,
// bit 0 the check kind), the standard-format code high byte first when bit 7
// is set, the payload, then one XOR check byte (the XOR of all n data bytes
// is 0) or two Fletcher-16 check bytes (their Fletcher-16 is 0). Check bytes
// are never all zero: when they would be, bit 1 of the header byte (which no
// reader interprets) is set instead.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace orbel {
namespace panelrender {

enum class Check { kXor, kFletcher };

struct HeaderCode {
    int n = 0;                    // bytes per block
    std::vector<uint8_t> data;    // block A
    std::vector<uint8_t> parity;  // block B
};

// One code module: its centre in the header frame and whether it is set.
struct Module {
    cv::Point2f centre;
    bool set;
};

// Builds the header of a panel code (code[0] the type field 0..3, then the
// payload). standard_code is used when standard is true. 0 on success;
// -1 for a type outside 0..3, an empty code, or a header that would need
// fewer than 3 or more than 64 bytes per block; a toolkit result when the
// codec fails.
int BuildHeader(const std::vector<uint8_t>& code, Check check, bool standard,
                uint16_t standard_code, HeaderCode* out);

// The 16 n modules of both blocks, block A first, byte by byte, bit 0 first.
std::vector<Module> HeaderModules(const HeaderCode& header);

// Header length in modules.
inline float HeaderLength(int n) {
    return 4.0f * static_cast<float>(n) + 18.0f;
}

// Left edge of fiducial f (0, 1, 2) in the header frame.
inline float FiducialX(int n, int f) {
    return static_cast<float>(f * (2 * n + 7));
}

}  // namespace panelrender
}  // namespace orbel
