// Fletcher-16 checksum (sums modulo 255) that panel headers carry over their
// data bytes, and the two check bytes that make a buffer's sum zero.
#pragma once

#include <cstdint>

namespace orbel {

// The second running sum in the high byte, the first in the low byte; -1 when
// the bytes are all zero, the count is 0 or less, or bytes is null.
int32_t Morva_Fletcher16(const uint8_t* bytes, int32_t count);

// The two bytes that, appended in this order, give the buffer a Fletcher-16
// sum of 0 (0xFF, 0xFF for an all-zero or empty buffer). Nothing is written
// when an out pointer is null, or when bytes is null with a positive count.
void Morva_Fletcher16_checkbytes(const uint8_t* bytes, int32_t count, uint8_t* first,
                                 uint8_t* second);

}  // namespace orbel
