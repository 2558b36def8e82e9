// The bridge's two name tables, for its diagnostics.
#pragma once

#include <cstdint>

namespace orbel {
namespace frameport {

constexpr int32_t kFirstSensorId = 0;
constexpr int32_t kLastSensorId = 8;

// "pv", "short_throw_depth", ... "vlc_rr"; "unknown" outside 0..8.
const wchar_t* SensorShortName(int32_t sensor_id);
// The name of a bitmap pixel-format code; "unknown" for codes without one.
const wchar_t* PixelFormatName(int32_t format);

}  // namespace frameport
}  // namespace orbel
