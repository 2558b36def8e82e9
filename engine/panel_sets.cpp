// The panel-set exports: the host's hexadecimal format and code texts are
// read by the panel library and stored in (or removed from) its format
// cache, whose calls hold the format lock. No engine is needed.
#include "engine/panel_sets.h"

#include <cstring>

#include "engine/export_guard.h"
#include "engine/orbel.h"
#include "planar/format_cache.h"
#include "planar/formats.h"

namespace orbel {

namespace {

constexpr int32_t kMaxRunningNumberBytes = 7;

}  // namespace

int32_t RunningNumberBytes(const uint8_t* code, int32_t length) {
    if (!code || length <= 0) return 0;
    const int32_t n = (code[0] & 1) ? length - 2 : length - 1;
    if (n <= 0) return 0;
    return n < kMaxRunningNumberBytes ? n : kMaxRunningNumberBytes;
}

int32_t PanelSetHighCode(const uint8_t* code, int32_t length, int32_t count, uint8_t* high) {
    if (!code || !high || length < 0 || length > PANEL_CODE_MAX_BYTES || count < 1) return 1;
    const int32_t n = RunningNumberBytes(code, length);
    uint64_t first = 0;
    for (int32_t i = length - n; i < length; ++i) first = (first << 8) | code[i];
    // At most 7 bytes, so neither the sum nor the limit overflows.
    const uint64_t last = first + static_cast<uint64_t>(count) - 1;
    const uint64_t limit = (uint64_t{1} << (8 * n)) - 1;
    if (last > limit) return 1;
    if (length > 0) std::memcpy(high, code, static_cast<size_t>(length));
    uint64_t v = last;
    for (int32_t i = length - 1; i >= length - n; --i, v >>= 8) high[i] = static_cast<uint8_t>(v);
    return 0;
}

}  // namespace orbel

extern "C" {

int32_t orbel_add_panel_set(int32_t type, const char* format_text, const char* payload,
                            int32_t count) {
    return orbel::GuardedCall(1, [&]() -> int32_t {
        if (type != ORBEL_POSE_PANEL || !format_text || !payload || count <= 0) return 1;
        uint8_t code[orbel::PANEL_CODE_MAX_BYTES];
        int32_t length = 0;
        if (orbel::PayloadString2CodeString(payload, code, &length) != 0) return 1;
        orbel::PanelFormat format;
        if (orbel::FormatString2PanelFormat(format_text, &format) != 0) return 1;
        uint8_t high[orbel::PANEL_CODE_MAX_BYTES];
        if (orbel::PanelSetHighCode(code, length, count, high) != 0) return 1;
        return orbel::Brenn_AddFormatToCache(&format, code, high, static_cast<uint8_t>(length)) == 1
                   ? 0
                   : 1;
    });
}

int32_t orbel_remove_panel_set(int32_t type, const char* payload) {
    return orbel::GuardedCall(1, [&]() -> int32_t {
        if (type != ORBEL_POSE_PANEL || !payload) return 1;
        uint8_t code[orbel::PANEL_CODE_MAX_BYTES];
        int32_t length = 0;
        if (orbel::PayloadString2CodeString(payload, code, &length) != 0) return 1;
        return orbel::Brenn_RemoveFormatFromCache(code, static_cast<uint8_t>(length)) > 0 ? 0 : 1;
    });
}

}  // extern "C"
