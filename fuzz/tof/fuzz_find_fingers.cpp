// Arbitrary depth planes through the whole depth finger library: a small
// frame whose size and depths come from the input, two frames in a row so
// that tracking and clicks run on whatever the first one found.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tof/tof.h"

using namespace orbel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int32_t w = 8 + data[0] % 120, h = 8 + data[1] % 120;
    const int32_t mode = data[2] & 0x1f;
    data += 4, size -= 4;
    Morva_CalInt cal = {};
    cal.K[0] = cal.K[4] = 0.4f * float(w);
    cal.K[2] = float(w) / 2;
    cal.K[5] = float(h) / 2;
    cal.K[8] = 1;
    TofFrame *work = nullptr, *newest = nullptr;
    if (Hallik_InitDetection(w, h, &cal, 190, 650, &work, &newest) != 0) return 0;
    int32_t uid = 1;
    for (int frame = 0; frame < 2; ++frame) {
        const size_t n = size_t(w) * size_t(h);
        for (size_t i = 0; i < n; ++i) {
            // Two bytes a pixel from the input, repeated; depths in tenths.
            const size_t at = size ? (2 * i) % size : 0;
            const uint16_t v =
                size ? uint16_t(data[at] | (at + 1 < size ? data[at + 1] << 8 : 0)) : 0;
            work->depth[i] = v;
        }
        Hallik_FindFingers(&newest, &work, 1000000 + 33333 * uint64_t(frame), mode, &uid);
    }
    Hallik_CloseDetection();
    return 0;
}
