// The panel format cache: a process-wide list of panel sets, each a range of
// equal-length panel codes mapped to one panel format. The host adds and
// removes sets (through the engine's panel-set exports); the panel search
// looks read codes up. Panels that carry a standard-format code never need
// an entry.
//
// Codes are big-endian byte strings of 1..64 bytes (byte 0 the code's type
// field); codes of the same length compare byte by byte as unsigned numbers,
// and codes of different lengths never match. A range holds both its ends.
//
// Order: entries stay in insertion order, at most 128; of overlapping sets
// the one added first wins a look-up, and a removal drops every set whose
// range holds the code.
//
// Threads: every list operation holds the format lock for the walk or the
// update only; a look-up copies the format out, so a panel keeps its format
// when its set is removed afterwards.
#pragma once

#include <cstdint>

#include "planar/formats.h"

namespace orbel {

enum : int32_t { FORMAT_CACHE_MAX_ENTRIES = 128 };

struct FormatCacheEntry {
    uint8_t low_code[PANEL_CODE_MAX_BYTES];   // first code of the range
    uint8_t high_code[PANEL_CODE_MAX_BYTES];  // last code of the range
    uint8_t code_length;                      // 1..64 bytes of each code used
    PanelFormat format;
    FormatCacheEntry* next;  // null at the last entry
};

// Adds the set [low, high] of codes of `length` bytes with its format.
// 1 added; -1 refused: a length outside 1..64, a null pointer, a standard
// format (bit 0 of flags), a format whose module or dot size is not finite
// and positive or whose dot count is outside 0..29, a full cache, or a failed
// allocation. Neither the order of the two ends nor an overlap is tested.
int32_t Brenn_AddFormatToCache(const PanelFormat* format, const uint8_t* low, const uint8_t* high,
                               uint8_t length);

// Removes every set whose range holds the code: the number removed (0 or
// more); -1 for a length over 64, a null code or an empty cache.
int32_t Brenn_RemoveFormatFromCache(const uint8_t* code, uint8_t length);

// Frees every entry; the cache is empty afterwards.
void Brenn_ClearFormatCache();

// Copies the format of the first set whose range holds the code into *out:
// 1 found; -1 not found, an empty cache, a length over 64 or a null pointer.
int32_t FindFormat(const uint8_t* code, uint8_t length, PanelFormat* out);

// 1 when the entry's range holds the code, 0 when not (another length
// included), -1 for a length over 64 or a null pointer.
int32_t MatchFormatCodeRange(const FormatCacheEntry* entry, const uint8_t* code, uint8_t length);

// Adds the thirty built-in panel sets when the cache is empty.
void PopulateInitialFormatCache();

}  // namespace orbel
