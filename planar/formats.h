// Panel formats: the layout of a printed panel (module size, dot size, dot
// positions), the 16-bit standard-format code a panel header may carry in
// place of a cached format, the standard dot pattern, the hexadecimal texts
// a host hands in for a format and for a code, and the built-in code layouts
// of square markers.
//
// Units: every length of a format is in panel units, the unit the host's
// format text uses (the library converts nothing). Dots live in the dot
// frame: origin at the centre of the panel's header, x along the header, y
// negative away from the header into the panel.
//
// Format text: the hexadecimal text of the 248-byte serialised record, two
// characters per byte, first byte first, numbers little-endian:
//   byte 0       flags (bit 0: standard format)
//   bytes 1..3   standard-format code, low byte first (byte 3 unused)
//   bytes 4..7   module_size (IEEE-754 single)
//   bytes 8..11  dot_size    (IEEE-754 single)
//   bytes 12..15 dot_count   (int32)
//   bytes 16..   dot_count x (x, y), two singles each
// At most the first 496 characters are read.
//
// Standard-format code v (16 bits): e = bits 15-13, m = bits 12-10,
// w = bits 9-5, h = bits 4-0;
//   module  = (m + 1) 2^(e-2) + 2^(e+1) - 2     (0.25 .. 510)
//   width   = module (4 w + 34)
//   height  = 4 module (h + 4)
// with dot size 2 x module and the standard dot pattern of (width, height).
//
// Threads: everything here is a pure function of its arguments except the
// marker format list, which only the library's start (and
// SwitchMarkerFormats) writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/base/types.h"

namespace orbel {

enum : int32_t {
    PANEL_MAX_DOTS = 29,       // dot slots of a format
    PANEL_FORMAT_BYTES = 248,  // serialised record, 16 + 8 x 29
    PANEL_FORMAT_MAX_CHARS = 2 * PANEL_FORMAT_BYTES,
    PANEL_CODE_MAX_BYTES = 64,  // a panel code, type byte included
    PANEL_CODE_MAX_CHARS = 2 * PANEL_CODE_MAX_BYTES,
};

// Bit 0 of PanelFormat::flags.
enum : uint8_t { PANEL_FORMAT_STANDARD = 0x1 };

// Results of the two text readers (0 = parsed).
enum : int32_t {
    PANEL_TEXT_ODD_LENGTH = -1,
    PANEL_TEXT_NOT_HEX = -3,
    PANEL_TEXT_BAD_RECORD = -4,  // length does not fit the record, or a bad value
};

struct PanelFormat {
    uint8_t flags;                       // PANEL_FORMAT_STANDARD; no other bit is read
    uint8_t standard_code[3];            // standard formats: the code, low byte first
    float module_size;                   // side of one code module
    float dot_size;                      // dot radius
    int32_t dot_count;                   // valid entries of dots, 0..29
    Morva_Point2f dots[PANEL_MAX_DOTS];  // dot centres in the dot frame
};
static_assert(sizeof(PanelFormat) == PANEL_FORMAT_BYTES, "the serialised record's size");
static_assert(offsetof(PanelFormat, module_size) == 4, "layout");
static_assert(offsetof(PanelFormat, dot_size) == 8, "layout");
static_assert(offsetof(PanelFormat, dot_count) == 12, "layout");
static_assert(offsetof(PanelFormat, dots) == 16, "layout");

// Reads a format text into *out. 0 parsed; PANEL_TEXT_ODD_LENGTH;
// PANEL_TEXT_NOT_HEX for a pair that one base-16 unsigned conversion (as
// strtoul reads it: blanks and a sign before a digit included) does not
// consume whole; PANEL_TEXT_BAD_RECORD when the byte count is not
// 16 + 8 x dot_count with dot_count in 0..29, when module or dot size is
// not finite and positive, when a dot is not finite, or for a standard
// format shorter than 4 bytes. A standard format takes its module size,
// dot size and dots from its code (whatever the text held from byte 4 on).
// MORVA_INVALID_ARGUMENT for a null pointer. *out is written only on
// success.
int32_t FormatString2PanelFormat(const char* text, PanelFormat* out);

// Reads a code text (at most 128 characters) into code[64], zero-filled
// behind the code, and its byte count into *length. 0 parsed (an empty text
// gives length 0); PANEL_TEXT_ODD_LENGTH; PANEL_TEXT_NOT_HEX;
// MORVA_INVALID_ARGUMENT for a null pointer. Outputs written only on
// success.
int32_t PayloadString2CodeString(const char* text, uint8_t* code, int32_t* length);

// Decodes the standard-format code (high byte, low byte). Null outputs are
// skipped.
void GetStandardFormatFromCode(uint8_t high, uint8_t low, float* module_size, float* width,
                               float* height);

// The inverse: the representable module size, width and height nearest the
// wanted ones (rounded up, clamped to the code's range) and their code.
void SetStandardFormat(float* module_size, float* width, float* height, uint8_t* high,
                       uint8_t* low);

// Fills dot_count and dots of *format (module_size and dot_size already set)
// with the standard dot pattern of a panel width x height: side pairs down
// the two edges, the bottom corners, then up to six dots between them.
// Returns the dot count (at most 20), or -1 when module or dot size is not
// finite and positive or the arguments are bad (dot_count left 0).
int32_t CreateDefaultDotPattern(PanelFormat* format, float width, float height);

// --- Square markers ------------------------------------------------------

enum : int32_t { MARKER_FORMAT_COUNT = 5, MARKER_MAX_BLOCKS = 5 };

struct MarkerCodeBlock {
    float x;  // block start, marker units
    float y;
    uint8_t direction;  // 0..3, the code reader's directions
    uint8_t byte_count;
    uint8_t bytes_per_row;
};

struct MarkerFormat {
    int32_t kind;  // 4 in every built-in format; not read
    float size;    // marker side before the size exponent
    float module_size;
    uint8_t length_parts[3];  // data bytes = their sum
    uint8_t checksum_type;    // 2 = Fletcher-16 (also the check byte count)
    uint8_t parity_length;    // Reed-Solomon parity bytes
    uint8_t block_count;      // blocks in use, <= 5
    MarkerCodeBlock blocks[MARKER_MAX_BLOCKS];
    int32_t reserved;  // 0; not read
};

struct MarkerFormatList {
    int32_t count;          // MARKER_FORMAT_COUNT
    uint32_t enabled_mask;  // bit i enables format i
    MarkerFormat formats[MARKER_FORMAT_COUNT];
};

// The process-wide marker layouts, filled by CreateMarkerFormats.
extern MarkerFormatList marker_format_list;

// Fills marker_format_list with the five built-in layouts, all enabled.
void CreateMarkerFormats();

// index < 0: enable (on != 0) or disable every format; 0..31: set or clear
// that bit; larger indexes change nothing.
void SwitchMarkerFormats(int32_t index, int32_t on);

}  // namespace orbel
