// The header reader on arbitrary samples: the 2n raw bytes straight into the
// decoder, and a small image with an arbitrary homography through the whole
// reader. Every result must be a documented code; a read code is 1..64
// bytes long, fits its block and has a type field of 0..3; a refusal stores
// nothing.
#include <cstdint>
#include <cstring>
#include <vector>

#include "planar/header_code.h"
#include "toolkit/base/error.h"

#include "fuzz/fuzz_input.h"

using namespace orbel;

namespace {

void CheckRead(int32_t rc, int32_t n, const PanelHeaderCode& code, const PanelHeaderCode& before) {
    Check(rc == MORVA_OK || rc == MORVA_READ_FAILURE || rc == MORVA_BAD_CODE_DATA ||
          rc == MORVA_INVALID_ARGUMENT);
    if (rc == MORVA_OK) {
        Check(code.code_length >= 1 && code.code_length <= n && code.code[0] <= 3);
        Check(code.block_bytes == n);
        if (code.flags & HEADER_CODE_STANDARD) {
            Check(code.format.dot_count >= 0 && code.format.dot_count <= 20);
        }
    } else {
        Check(std::memcmp(&code, &before, sizeof code) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const uint8_t mode = in.Next();
    const int32_t n = in.Next() % 70;  // some beyond 64

    PanelHeaderCode code, before;
    std::memset(&before, 0xC3, sizeof before);
    int32_t errors, residual, swapped;
    if (!(mode & 1)) {
        CodeBuffers buffers;
        std::memset(&buffers, 0, sizeof buffers);
        for (int32_t i = 0; i < 2 * n && i < CODE_BUFFER_BYTES; ++i)
            buffers.code_buffer[i] = in.Next();
        code = before;
        const int32_t rc = DecodePanelHeader(&buffers, n, &code, &errors, &residual, &swapped);
        CheckRead(rc, n, code, before);
        return 0;
    }

    // A small image and an arbitrary projective map.
    const int32_t width = 2 + in.Next() % 120, height = 2 + in.Next() % 40;
    std::vector<uint8_t> grey(static_cast<size_t>(width) * height), binary(grey.size());
    float H[9];
    for (float& h : H) h = in.NextFloat();
    for (size_t i = 0; i < grey.size(); ++i) {
        const uint8_t b = in.Next();
        grey[i] = b;
        binary[i] = b & 1;
    }
    CodeBuffers buffers;
    code = before;
    const int32_t rc = ReadHeaderCode(&buffers, {6.0f, 3.5f}, {4.0f * n + 12, 0.5f}, n, H,
                                      {grey.data(), binary.data(), width, height}, &code, &errors,
                                      &residual, &swapped);
    CheckRead(rc, n, code, before);
    return 0;
}
