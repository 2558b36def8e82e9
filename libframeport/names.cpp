/*
 * Maps sensor ids and pixel-format codes to wide strings in static storage, so the returned
 * pointers stay valid and callers free nothing.
 */
#include "libframeport/names.h"

#include "libframeport/platform/media.h"

namespace orbel {
namespace frameport {

const wchar_t* SensorShortName(int32_t sensor_id) {
    static const wchar_t* const kNames[] = {
        L"pv",     L"short_throw_depth", L"short_throw_reflectivity", L"long_throw_depth",
        L"long_throw_reflectivity", L"vlc_ll", L"vlc_lf", L"vlc_rf", L"vlc_rr",
    };
    // Ids 0 to 8 need 8 - 0 + 1 = 9 names; adding an id without its name stops the build here.
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == kLastSensorId - kFirstSensorId + 1,
                  "one name per sensor id");
    if (sensor_id < kFirstSensorId || sensor_id > kLastSensorId) return L"unknown";
    return kNames[sensor_id - kFirstSensorId];
}

const wchar_t* PixelFormatName(int32_t format) {
    using namespace platform;
    switch (format) {
    // Code 0 gives a capitalised "Unknown", which tells it apart from the lower-case fallback for
    // codes not listed.
    case kFormatUnknown: return L"Unknown";
    case kFormatRgba16: return L"Rgba16";
    case kFormatGray16: return L"Gray16";
    case kFormatGray8: return L"Gray8";
    case kFormatBgra8: return L"Bgra8";
    case kFormatNv12: return L"Nv12";
    case kFormatP010: return L"P010";
    case kFormatYuy2: return L"Yuy2";
    default: return L"unknown";  // Rgba8 (30) included: the table has no name for it
    }
}

}  // namespace frameport
}  // namespace orbel
