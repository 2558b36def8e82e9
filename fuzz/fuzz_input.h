// The fuzz targets' reading of their input: bytes in order, zeros once the
// input is used up, so every input is a complete case. Check traps, which
// libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Input {
    const uint8_t* p;
    size_t left;
    uint8_t Next() {
        if (!left) return 0;
        left--;
        return *p++;
    }
    // Four bytes, big end first, as a float's bits (NaN and infinities too).
    float NextFloat() {
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i) u = u << 8 | Next();
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
};

[[maybe_unused]] void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace
