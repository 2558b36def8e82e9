// Any 32-bit code gives a non-null static text.
#include <cstdint>
#include <cstring>

#include "toolkit/base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t code = 0;
    std::memcpy(&code, data, size < sizeof(code) ? size : sizeof(code));
    const char* text = orbel::Morva_Error2String(code);
    if (!text || std::strlen(text) == 0) __builtin_trap();
    return 0;
}
