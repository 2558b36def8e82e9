// The format and code text readers on arbitrary bytes. Every result must be
// one of the documented codes; a refused text leaves the output as it was;
// an accepted format keeps its dot count in range with finite, positive
// sizes, and an accepted explicit format serialises back to the bytes read;
// an accepted code has the length of the text's even prefix, up to 64.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "planar/format_cache.h"
#include "planar/formats.h"
#include "toolkit/base/error.h"

using namespace orbel;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    const size_t chars = strnlen(text.c_str(), PANEL_FORMAT_MAX_CHARS);

    PanelFormat f;
    std::memset(&f, 0xA5, sizeof f);
    const int32_t rc = FormatString2PanelFormat(text.c_str(), &f);
    Check(rc == 0 || rc == PANEL_TEXT_ODD_LENGTH || rc == PANEL_TEXT_NOT_HEX ||
          rc == PANEL_TEXT_BAD_RECORD);
    if (chars % 2) Check(rc == PANEL_TEXT_ODD_LENGTH);
    if (rc != 0) {
        PanelFormat untouched;
        std::memset(&untouched, 0xA5, sizeof untouched);
        Check(std::memcmp(&f, &untouched, sizeof f) == 0);
    } else {
        Check(f.dot_count >= 0 && f.dot_count <= PANEL_MAX_DOTS);
        Check(std::isfinite(f.module_size) && f.module_size > 0);
        Check(std::isfinite(f.dot_size) && f.dot_size > 0);
        if (!(f.flags & PANEL_FORMAT_STANDARD)) {
            Check(chars == 32u + 16u * static_cast<size_t>(f.dot_count));
            const uint8_t one[3] = {1, 2, 3};
            Check(Brenn_AddFormatToCache(&f, one, one, 3) == 1);
            PanelFormat back;
            Check(FindFormat(one, 3, &back) == 1 && std::memcmp(&back, &f, sizeof f) == 0);
            Check(Brenn_RemoveFormatFromCache(one, 3) == 1);
        } else {
            Check(f.dot_count <= 20);
        }
    }

    uint8_t code[PANEL_CODE_MAX_BYTES];
    std::memset(code, 0x5A, sizeof code);
    int32_t length = -7;
    const int32_t rc2 = PayloadString2CodeString(text.c_str(), code, &length);
    const size_t code_chars = strnlen(text.c_str(), PANEL_CODE_MAX_CHARS);
    Check(rc2 == 0 || rc2 == PANEL_TEXT_ODD_LENGTH || rc2 == PANEL_TEXT_NOT_HEX);
    if (rc2 == 0) {
        Check(length == static_cast<int32_t>(code_chars / 2) && length <= PANEL_CODE_MAX_BYTES);
        for (int32_t i = length; i < PANEL_CODE_MAX_BYTES; ++i) Check(code[i] == 0);
    } else {
        Check(length == -7 && code[0] == 0x5A);
    }
    return 0;
}
