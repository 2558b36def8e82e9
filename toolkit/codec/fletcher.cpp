// Fletcher-16 over bytes, both sums reduced modulo 255 at every step.
#include "toolkit/codec/fletcher.h"

namespace orbel {

// For bytes 1, 2 the sums go s1 = 1, s2 = 1, then s1 = 3, s2 = 4, so the result is 4 * 256 + 3 =
// 1027.
int32_t Morva_Fletcher16(const uint8_t* bytes, int32_t count) {
    if (!bytes || count <= 0) return -1;
    bool any = false;
    for (int32_t i = 0; i < count && !any; ++i) any = bytes[i] != 0;
    if (!any) return -1;
    int32_t s1 = 0;
    int32_t s2 = 0;
    for (int32_t i = 0; i < count; ++i) {
        s1 = (s1 + bytes[i]) % 255;
        s2 = (s2 + s1) % 255;
    }
    return s2 * 256 + s1;
}

void Morva_Fletcher16_checkbytes(const uint8_t* bytes, int32_t count, uint8_t* first,
                                 uint8_t* second) {
    if (!first || !second || (!bytes && count > 0)) return;
    const int32_t sum = Morva_Fletcher16(bytes, count);
    // -1 reads as s1 = s2 = 255, which behaves as 0 modulo 255.
    const int32_t s1 = sum < 0 ? 255 : sum & 0xFF;
    const int32_t s2 = sum < 0 ? 255 : (sum >> 8) & 0xFF;
    // Bytes 1, 2 have s1 = 3 and s2 = 4, so c0 = 248 and c1 = 4. Appending them takes s1 to 251
    // and then 0, and s2 to 0 and 0. Both values lie in 1 to 255, with 255 standing for 0.
    const int32_t c0 = 255 - (s1 + s2) % 255;
    const int32_t c1 = 255 - (s1 + c0) % 255;
    *first = static_cast<uint8_t>(c0);
    *second = static_cast<uint8_t>(c1);
}

}  // namespace orbel
