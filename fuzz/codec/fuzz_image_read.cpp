// Image readers on arbitrary files. The first input byte sizes a caller
// buffer for Morva_OpenImage; the rest is the file. Every buffer a reader
// hands out is read in full, so AddressSanitizer sees one that is shorter
// than the sizes reported.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "toolkit/base/error.h"
#include "toolkit/codec/image_files.h"

using namespace orbel;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

unsigned Touch(const uint8_t* p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    return sum;
}

const std::string& FilePath() {
    static const std::string path =
        (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) +
        "/orbel_fuzz_image_" + std::to_string(getpid());
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string& path = FilePath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);

    volatile unsigned sink = 0;
    int32_t w = -1, h = -1, flags = -1;

    uint8_t* buf = nullptr;
    int32_t rc = Morva_OpenImage(path.c_str(), &w, &h, &flags, &buf, 0);
    if (rc == MORVA_OK) {
        Check(w > 0 && h > 0 && int64_t(w) * h <= MORVA_IMAGE_MAX_PIXELS);
        const size_t bytes = size_t(w) * h * (flags & MORVA_IMAGE_COLOR ? 3 : 1) *
                             (flags & MORVA_IMAGE_16BIT ? 2 : 1);
        sink += Touch(buf, bytes);
        std::free(buf);
    } else {
        Check(buf == nullptr && w == 0 && h == 0 && flags == 0);
    }

    // A caller buffer of 0 .. 255 * 13 bytes, exactly that large.
    const size_t capacity = size_t(data[0]) * 13;
    std::vector<uint8_t> mine(capacity);
    uint8_t* p = mine.data();
    uint8_t* const before = p;
    rc = Morva_OpenImage(path.c_str(), &w, &h, &flags, &p, capacity);
    Check(p == before || capacity == 0);
    if (rc == MORVA_OK && p != before) std::free(p);  // empty vector: allocated

    float* fl = nullptr;
    rc = Morva_OpenFloatImage(path.c_str(), &w, &h, &fl);
    if (rc == MORVA_OK) {
        sink += Touch(reinterpret_cast<const uint8_t*>(fl), size_t(w) * h * sizeof(float));
        std::free(fl);
    } else {
        Check(fl == nullptr);
    }

    uint8_t* rgb = nullptr;
    rc = Morva_OpenImage_NV21(path.c_str(), &w, &h, &rgb);
    if (rc == MORVA_OK) {
        sink += Touch(rgb, size_t(w) * h * 3);
        std::free(rgb);
    } else {
        Check(rgb == nullptr);
    }
    (void)sink;
    return 0;
}
