// The code range of a panel set: `count` consecutive codes from a start
// code, counted in the code's trailing bytes that hold its running number.
#pragma once

#include <cstdint>

namespace orbel {

// Trailing bytes of a code of `length` bytes that hold the running number:
// length - 1 when bit 0 of the first byte is clear, length - 2 when it is
// set, at most 7; 0 when none.
int32_t RunningNumberBytes(const uint8_t* code, int32_t length);

// Writes into `high` (length bytes) the last code of the range of `count`
// codes starting at `code`: 0, or 1 when count < 1 or the last running
// number does not fit its bytes (high untouched then).
int32_t PanelSetHighCode(const uint8_t* code, int32_t length, int32_t count, uint8_t* high);

}  // namespace orbel
