// The frame call for the host (orbel_detect): the host's pixels become one
// single-channel engine image (wrapped, converted to grey, or transformed
// into a new packed image), the engine runs on it, and the frame's events
// are handed over in one array (released by orbel_free_events).
#pragma once

#include <cstdint>

struct CvSeq;

namespace orbel {

struct Vob;
struct VobItemList;

// Transform code bits.
enum : int {
    TRANSFORM_FLIP_ROWS = 0x1,
    TRANSFORM_FLIP_COLUMNS = 0x2,
    TRANSFORM_TRANSPOSE = 0x4,
};

// Copies a packed width x height image into a packed destination with the
// code's flips and transpose (destination height x width when transposed).
// Codes outside 0..7 copy as 0. Nothing for null buffers.
void RawImgTransform(const uint8_t* source, uint8_t* destination, uint16_t width, uint16_t height,
                     int code);
void RawImgTransform16(const uint16_t* source, uint16_t* destination, uint16_t width,
                       uint16_t height, int code);

// The swipe and transition steps that run after the frame call (the
// engine's own by default); tests swap in their own. nullptr restores them.
struct EventDetectors {
    void (*swipes)(Vob* vob, VobItemList* current, CvSeq** events);
    void (*transitions)(Vob* vob, VobItemList* current, CvSeq** events);
};
void SetEventDetectorsForTesting(const EventDetectors* detectors);

}  // namespace orbel
