// Panel formats: standard-format codes, the standard dot pattern, the two
// hexadecimal text readers and the marker layouts.
#include "planar/formats.h"

#include <cmath>
#include <cstring>

#include "toolkit/base/error.h"

namespace orbel {

namespace {

// The digit's value 0 to 15, or -1 for any other character, the terminating zero included.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The blanks of the C locale, as the standard conversion skips them.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One character pair read as a base-16 unsigned conversion (strtoul) reads
// the two-character string: accepted only when both characters are consumed,
// which admits two digits, or a blank or a sign before one digit. A minus
// sign wraps as the unsigned conversion does. The byte is the value's low
// eight bits. Written out so that the host's locale cannot change it.
bool ReadHexPair(const char* p, uint8_t* byte) {
    const int hi = HexDigit(p[0]);
    const int lo = HexDigit(p[1]);
    if (lo < 0) return false;
    if (hi >= 0) {
        *byte = static_cast<uint8_t>(hi * 16 + lo);
        return true;
    }
    if (IsBlank(p[0]) || p[0] == '+') {
        *byte = static_cast<uint8_t>(lo);
        return true;
    }
    // The subtraction is done unsigned and then cut to eight bits: "-1" gives 255 and "-0" gives
    // 0.
    if (p[0] == '-') {
        *byte = static_cast<uint8_t>(0u - static_cast<unsigned>(lo));
        return true;
    }
    return false;
}

// Reads `chars` characters (even) into bytes; false at the first bad pair.
bool ReadHexBytes(const char* text, size_t chars, uint8_t* bytes) {
    // Bytes before a bad pair are already written when this fails, which is why both callers read
    // into a local array and copy out only on success.
    for (size_t i = 0; i < chars / 2; ++i) {
        if (!ReadHexPair(text + 2 * i, bytes + i)) return false;
    }
    return true;
}

// Assembles the bits by shifts, least significant byte first, so the text means the same on hosts
// of either byte order: bytes 00 00 A0 40 give 0x40A00000, which is 5.0. memcpy moves the bits
// without breaking the aliasing rules. The result may be NaN or infinite and is checked by the
// caller.
float ReadFloatLE(const uint8_t* b) {
    const uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                       static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Same byte order as ReadFloatLE. FF FF FF FF gives -1, so a count read this way must be tested
// for negative values too.
int32_t ReadInt32LE(const uint8_t* b) {
    const uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                       static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    int32_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

bool PositiveFinite(float v) {
    return std::isfinite(v) && v > 0.0f;
}

// Sizes every later stage divides by, and dots it projects.
bool ExplicitFormatValid(const PanelFormat& f) {
    if (!PositiveFinite(f.module_size) || !PositiveFinite(f.dot_size)) return false;
    if (f.dot_count < 0 || f.dot_count > PANEL_MAX_DOTS) return false;
    // Runs only after dot_count has been found in range, otherwise it could read past the array.
    // Entries beyond dot_count are not looked at.
    for (int32_t i = 0; i < f.dot_count; ++i) {
        if (!std::isfinite(f.dots[i].x) || !std::isfinite(f.dots[i].y)) return false;
    }
    return true;
}

// ceil(v) clamped to lo..hi; NaN gives lo.
int32_t CeilClamped(float v, int32_t lo, int32_t hi) {
    const float c = std::ceil(v);
    // Written as a negation so that NaN, for which every comparison is false, ends here. Both
    // bounds are tested before the cast, as converting a float outside the range of int32_t is
    // undefined.
    if (!(c >= static_cast<float>(lo))) return lo;
    if (c >= static_cast<float>(hi)) return hi;
    return static_cast<int32_t>(c);
}

// Eight evenly spaced sizes for each e, with a step of 2^(e-2), which doubles as e grows. For e =
// 0 they run from 0.25 to 2, for e = 1 from 2.5 to 6; the top one, m = 7, is always 2^(e+2) - 2.
float StandardModuleSize(int32_t e, int32_t m) {
    const float a = std::ldexp(1.0f, e - 2);
    const float b = std::ldexp(1.0f, e + 1);
    return static_cast<float>(m + 1) * a + b - 2.0f;
}

}  // namespace

// Bit PANEL_FORMAT_STANDARD of byte 0 chooses between two records: an explicit one that lists
// sizes and dots, and a short one whose two code bytes are expanded by GetStandardFormatFromCode
// and CreateDefaultDotPattern. The result is built in a local format, so *out changes only on
// success. Empty text reads as an explicit record of zero bytes and is refused by its length.
int32_t FormatString2PanelFormat(const char* text, PanelFormat* out) {
    if (!text || !out) return MORVA_INVALID_ARGUMENT;
    const size_t chars = strnlen(text, PANEL_FORMAT_MAX_CHARS);
    if (chars % 2) return PANEL_TEXT_ODD_LENGTH;
    // Zeroed so that fields beyond the end of a short text read as 0 until the length tests below
    // refuse it.
    uint8_t bytes[PANEL_FORMAT_BYTES] = {};
    if (!ReadHexBytes(text, chars, bytes)) return PANEL_TEXT_NOT_HEX;
    const int64_t count = static_cast<int64_t>(chars / 2);

    PanelFormat f;
    std::memset(&f, 0, sizeof f);
    f.flags = bytes[0];
    std::memcpy(f.standard_code, bytes + 1, sizeof f.standard_code);

    if (!(f.flags & PANEL_FORMAT_STANDARD)) {
        // The count is tested in range before it enters the length formula.
        const int64_t dots = ReadInt32LE(bytes + 12);
        // The length must match exactly, with no trailing bytes: 16 bytes of header and 8 for each
        // dot, so 28 dots need 240 bytes, or 480 characters. With dots in range, the reads in the
        // loop below stay within what the text supplied.
        if (dots < 0 || dots > PANEL_MAX_DOTS || count != 16 + 8 * dots) {
            return PANEL_TEXT_BAD_RECORD;
        }
        f.module_size = ReadFloatLE(bytes + 4);
        f.dot_size = ReadFloatLE(bytes + 8);
        f.dot_count = static_cast<int32_t>(dots);
        for (int32_t i = 0; i < f.dot_count; ++i) {
            f.dots[i].x = ReadFloatLE(bytes + 16 + 8 * i);
            f.dots[i].y = ReadFloatLE(bytes + 20 + 8 * i);
        }
        if (!ExplicitFormatValid(f)) return PANEL_TEXT_BAD_RECORD;
        *out = f;
        return MORVA_OK;
    }

    if (count < 4) return PANEL_TEXT_BAD_RECORD;
    float width = 0.0f, height = 0.0f;
    // The low code byte is stored first, hence the swapped order. The text "01A53400" passes 0x34
    // as high and 0xA5 as low, which gives module size 5, width 270 and height 180; the dot size
    // becomes 10 and the pattern has six dots.
    GetStandardFormatFromCode(bytes[2], bytes[1], &f.module_size, &width, &height);
    f.dot_size = 2.0f * f.module_size;
    if (CreateDefaultDotPattern(&f, width, height) < 0) return PANEL_TEXT_BAD_RECORD;
    *out = f;
    return MORVA_OK;
}

int32_t PayloadString2CodeString(const char* text, uint8_t* code, int32_t* length) {
    if (!text || !code || !length) return MORVA_INVALID_ARGUMENT;
    const size_t chars = strnlen(text, PANEL_CODE_MAX_CHARS);
    if (chars % 2) return PANEL_TEXT_ODD_LENGTH;
    uint8_t bytes[PANEL_CODE_MAX_BYTES] = {};
    if (!ReadHexBytes(text, chars, bytes)) return PANEL_TEXT_NOT_HEX;
    // Copies the whole array, not just the bytes read, so code must have room for
    // PANEL_CODE_MAX_BYTES; the unused tail is zero. Empty text succeeds with length 0, which
    // Brenn_AddFormatToCache then refuses.
    std::memcpy(code, bytes, sizeof bytes);
    *length = static_cast<int32_t>(chars / 2);
    return MORVA_OK;
}

// From the top bit down, the sixteen bits are three of e, three of m, five of w (two in high,
// three in low) and five of h. Width is (4w + 34) modules and height 4(h + 4) modules, so the
// smallest panel is 34 by 16 modules and the largest 158 by 140. A null output is skipped.
void GetStandardFormatFromCode(uint8_t high, uint8_t low, float* module_size, float* width,
                               float* height) {
    const int32_t e = high >> 5;
    const int32_t m = (high >> 2) & 7;
    const int32_t w = ((high & 3) << 3) | (low >> 5);
    const int32_t h = low & 31;
    const float s = StandardModuleSize(e, m);
    if (module_size) *module_size = s;
    if (width) *width = s * 4.0f * static_cast<float>(w) + s * 4.0f * 8.5f;
    if (height) *height = static_cast<float>(h + 4) * 4.0f * s;
}

// The inverse of GetStandardFormatFromCode, rounding up to sizes a code can express and writing
// them back. Module size 5 with 251 by 164 gives e = 1, m = 5, w = 5, h = 5, so the size becomes
// 270 by 180 and the bytes 52 and 165. With any null pointer nothing is changed.
void SetStandardFormat(float* module_size, float* width, float* height, uint8_t* high,
                       uint8_t* low) {
    if (!module_size || !width || !height || !high || !low) return;
    float s = *module_size;
    int32_t e = 0;
    if (!(s >= 0.25f)) {
        s = 0.25f;  // also NaN
    } else {
        if (s > 496.0f) s = 496.0f;
        while (e < 7 && std::ldexp(1.0f, e + 2) - 2.0f < s) ++e;
    }
    // The size for m = 0 at this e. The loop above stopped at the smallest e whose largest size
    // reaches s, so s may lie below base, in the gap between two ranges: 2.2 gets e = 1 and is
    // raised to 2.5 with m = 0.
    const float base = std::ldexp(1.0f, e + 1) + std::ldexp(1.0f, e - 2) - 2.0f;
    const int32_t m = CeilClamped((s - base) * std::ldexp(1.0f, 2 - e), 0, 7);
    // Must come before h and w, which count in modules of the rounded size; taken from the
    // requested size, they would not match what the decoder computes.
    s = StandardModuleSize(e, m);
    const int32_t h = CeilClamped(*height / (4.0f * s) - 4.0f, 0, 31);
    const int32_t w = CeilClamped((*width - 34.0f * s) / (4.0f * s), 0, 31);
    *module_size = s;
    *height = static_cast<float>(h + 4) * 4.0f * s;
    *width = 4.0f * s * static_cast<float>(w) + 34.0f * s;
    *high = static_cast<uint8_t>(e * 32 + m * 4 + (w >> 3));
    *low = static_cast<uint8_t>(((w & 7) << 5) + h);
}

// Needs module_size and dot_size set beforehand, and returns the number of dots or -1. It writes
// at most six side pairs, two corners and six dots between them, 20 in all, which fits the array
// without a bound test. The origin is at the middle of the top edge, with y negative downwards. On
// failure after the null test dot_count is left at 0.
int32_t CreateDefaultDotPattern(PanelFormat* format, float width, float height) {
    if (!format) return -1;
    format->dot_count = 0;
    const float s = format->module_size;
    if (!PositiveFinite(s) || !PositiveFinite(format->dot_size)) return -1;
    if (!std::isfinite(width) || !std::isfinite(height)) return -1;
    Morva_Point2f* dots = format->dots;
    int32_t n = 0;
    const float half = width / 2.0f;

    // Side pairs down the two edges.
    const float f = height / (20.0f * s);
    // Between 20 and 40 modules of height, a single pair at half height is enough; below that the
    // sides get none.
    if (f >= 1.0f && f <= 2.0f) {
        dots[n++] = {-half, -height / 2.0f};
        dots[n++] = {half, -height / 2.0f};
    } else if (f > 2.0f) {
        // The limit is tested before the conversion, so a huge ratio never reaches the integer
        // cast. Here k is at least 2, so the first and last pairs are always different ones.
        const int32_t k = f >= 6.0f ? 6 : static_cast<int32_t>(std::floor(f));
        float t = 10.0f * s;
        double u = 0.5;
        for (int32_t i = 0; i < k; ++i) {
            if (i > 0 && i < k - 1) {
                // k + 1 - i is the number of gaps left down to the bottom row. The weight u, below
                // 1, makes this step shorter than an even share, and its square root moves it
                // towards 1 for later pairs. The last pair halves what remains. With s = 5 and
                // height 300, k is 3 and the pairs lie at 50, about 108.9 and about 204.5.
                t = static_cast<float>(t + u * (height - t) / (k + 1 - i));
            } else if (i == k - 1) {
                t = static_cast<float>(t + (height - static_cast<double>(t)) / 2.0);
            }
            u = std::sqrt(u);
            dots[n++] = {-half, -t};
            dots[n++] = {half, -t};
        }
    }

    // Bottom corners, then the bottom row between them.
    dots[n++] = {-half, -height};
    dots[n++] = {half, -height};
    const float g = width / (20.0f * s);
    if (g >= 1.0f) {
        // j dots split the bottom edge into j + 1 equal parts: for width 270 and s = 5, g is 2.7,
        // j is 2 and the dots fall at x = -45 and 45.
        const int32_t j = g >= 6.0f ? 6 : static_cast<int32_t>(std::floor(g));
        for (int32_t i = 1; i <= j; ++i) {
            dots[n++] = {-half + width * static_cast<float>(i) / static_cast<float>(j + 1),
                         -height};
        }
    }
    format->dot_count = n;
    return n;
}

// --- Square markers ------------------------------------------------------

MarkerFormatList marker_format_list = {};

// Builds the complete list locally and then replaces the global one, so a repeated call also
// undoes earlier SwitchMarkerFormats choices by setting every mask bit again. Fields not assigned
// in the loop stay zero.
void CreateMarkerFormats() {
    struct Row {
        float size;
        uint8_t data_bytes;
        uint8_t parity;
        uint8_t blocks;
        MarkerCodeBlock block[MARKER_MAX_BLOCKS];
    };
    // The order of the rows fixes each format's index in the list, the same number that
    // SwitchMarkerFormats uses to select its mask bit.
    static const Row rows[MARKER_FORMAT_COUNT] = {
        {67.5f,
         6,
         16,
         5,
         {{16.25f, 71.25f, 0, 4, 4},
          {71.25f, 51.25f, 1, 4, 4},
          {51.25f, -3.75f, 2, 4, 4},
          {-3.75f, 16.25f, 3, 4, 4},
          {16.25f, 51.25f, 0, 8, 4}}},
        {57.5f,
         6,
         8,
         5,
         {{16.25f, 61.25f, 0, 3, 3},
          {61.25f, 41.25f, 1, 3, 3},
          {41.25f, -3.75f, 2, 3, 3},
          {-3.75f, 16.25f, 3, 3, 3},
          {16.25f, 41.25f, 0, 4, 3}}},
        {47.5f,
         4,
         4,
         5,
         {{16.25f, 51.25f, 0, 2, 2},
          {51.25f, 31.25f, 1, 2, 2},
          {31.25f, -3.75f, 2, 2, 2},
          {-3.75f, 16.25f, 3, 2, 2},
          {16.25f, 31.25f, 0, 2, 2}}},
        {67.5f,
         6,
         8,
         4,
         {{16.25f, 71.25f, 0, 4, 4},
          {71.25f, 51.25f, 1, 4, 4},
          {51.25f, -3.75f, 2, 4, 4},
          {-3.75f, 16.25f, 3, 4, 4}}},
        {67.5f,
         2,
         4,
         4,
         {{16.25f, 71.25f, 0, 2, 4},
          {71.25f, 51.25f, 1, 2, 4},
          {51.25f, -3.75f, 2, 2, 4},
          {-3.75f, 16.25f, 3, 2, 4}}},
    };
    MarkerFormatList list = {};
    list.count = MARKER_FORMAT_COUNT;
    list.enabled_mask = 0xFFFFFFFFu;
    for (int32_t i = 0; i < MARKER_FORMAT_COUNT; ++i) {
        MarkerFormat& m = list.formats[i];
        m.kind = 4;
        m.size = rows[i].size;
        m.module_size = 5.0f;
        m.length_parts[2] = rows[i].data_bytes;
        m.checksum_type = 2;
        m.parity_length = rows[i].parity;
        m.block_count = rows[i].blocks;
        // Copies only the blocks in use; for rows with four, the remaining entries keep the zeros
        // of the fresh list.
        for (int32_t b = 0; b < rows[i].blocks; ++b) m.blocks[b] = rows[i].block[b];
    }
    marker_format_list = list;
}

// A negative index switches all formats at once, and one of 32 or more is ignored, since shifting
// a 32-bit value that far is undefined. Switching index 2 off clears bit 4, turning a full mask
// into 0xFFFFFFFB.
void SwitchMarkerFormats(int32_t index, int32_t on) {
    if (index < 0) {
        marker_format_list.enabled_mask = on ? 0xFFFFFFFFu : 0u;
    } else if (index < 32) {
        const uint32_t bit = 1u << index;
        if (on) {
            marker_format_list.enabled_mask |= bit;
        } else {
            marker_format_list.enabled_mask &= ~bit;
        }
    }
}

}  // namespace orbel
