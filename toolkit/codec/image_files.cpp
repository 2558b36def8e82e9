// Readers and writers of the debug image files (P5, P6, PF, NV21 under P5).
#include "toolkit/codec/image_files.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "toolkit/base/error.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "16-bit and float samples are stored in the machine's order, which must be little-endian"
#endif

namespace orbel {

namespace {

constexpr int kLineMax = 255;  // header characters kept per line

// Closes the file on every exit path.
class FileCloser {
  public:
    explicit FileCloser(FILE* f) : f_(f) {}
    ~FileCloser() {
        if (f_) std::fclose(f_);
    }
    // A copy would close the same file a second time.
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

  private:
    FILE* f_;
};

// Callers clear errno before opening or closing a file, so an old error is not reported. The
// fallback keeps the result negative when errno is 0, so a failure never reads as MORVA_OK.
int32_t NegErrno(int fallback) {
    return errno ? -errno : -fallback;
}

// One header line without its newline; at most kLineMax characters are kept
// and the rest of a longer line is dropped. False at the end of the file.
bool ReadLine(FILE* f, char (&line)[kLineMax + 1]) {
    int len = 0;
    bool any = false;
    int ch;
    while ((ch = std::fgetc(f)) != EOF) {
        // Set before the newline test, so an empty line still counts as read, as does a last line
        // without a newline.
        any = true;
        if (ch == '\n') break;
        // Surplus characters are still consumed, which leaves the stream at the start of the next
        // line.
        if (len < kLineMax) line[len++] = static_cast<char>(ch);
    }
    line[len] = '\0';
    return any;
}

// The next line that counts: empty lines and comments are skipped.
bool ReadCountedLine(FILE* f, char (&line)[kLineMax + 1]) {
    while (ReadLine(f, line)) {
        // Only the first character is tested, so a line that starts with a space counts even if a
        // # follows.
        if (line[0] != '\0' && line[0] != '#') return true;
    }
    return false;
}

// Up to `max` decimal integers at the start of s, as "%d %d %d" would read
// them; -1 when a number does not fit 32 bits.
int ParseInts(const char* s, int64_t* out, int max) {
    int n = 0;
    const char* p = s;
    while (n < max) {
        char* end = nullptr;
        // strtoll leaves errno alone on success, so an old ERANGE would otherwise look like an
        // overflow.
        errno = 0;
        const long long v = std::strtoll(p, &end, 10);
        // No digits were found. This ends the list without an error, so "640 480 # x" yields 2
        // numbers.
        if (end == p) break;
        if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return -1;
        out[n++] = v;
        p = end;
    }
    return n;
}

// The sizes are 64-bit so that their product can be formed before it is checked against the pixel
// limit.
struct Header {
    int magic;  // index into the accepted magics
    int64_t width;
    int64_t height;
    int64_t maxval;  // -1 when the format has none
};

// Reads a header: the magic line, then width, height and, with `numbers` 3,
// the maxval, on the magic line or on the following counted lines. With
// `check_maxval` false the maxval line must exist but is not examined.
int32_t ReadHeader(FILE* f, const char* const* magics, int magic_count, int numbers,
                   bool check_maxval, Header* h) {
    // Consumes whole lines only, so on success the stream stands right after the newline of the
    // last header line, where the callers start reading pixels.
    char line[kLineMax + 1];
    if (!ReadCountedLine(f, line)) return MORVA_BAD_FILE_FORMAT;
    h->magic = -1;
    for (int i = 0; i < magic_count; ++i) {
        if (std::strncmp(line, magics[i], 2) == 0) h->magic = i;
    }
    if (h->magic < 0) return MORVA_BAD_FILE_FORMAT;

    int64_t v[3] = {0, 0, 0};
    // "P5 640 480 255" yields all three numbers here. A bare "P5" yields 0, and the numbers are
    // then taken from the next counted line.
    int got = ParseInts(line + 2, v, numbers);
    if (got == 0) {
        if (!ReadCountedLine(f, line)) return MORVA_BAD_FILE_FORMAT;
        got = ParseInts(line, v, numbers);
    }
    // Also rejects the -1 of a number out of range. Width and height must share a line, because a
    // single number is not completed from the next one.
    if (got < 2) return MORVA_BAD_FILE_FORMAT;
    h->width = v[0];
    h->height = v[1];
    h->maxval = -1;
    if (numbers == 3) {
        if (got == 2) {
            // The line is read even when its value is not checked; otherwise its bytes would be
            // taken for pixels.
            if (!ReadCountedLine(f, line)) return MORVA_BAD_FILE_FORMAT;
            if (check_maxval && ParseInts(line, &v[2], 1) != 1) return MORVA_BAD_FILE_FORMAT;
        }
        h->maxval = v[2];
        if (check_maxval && (h->maxval < 1 || h->maxval > 65535)) return MORVA_BAD_FILE_FORMAT;
    }
    // Both factors fit 32 bits, so the 64-bit product cannot overflow. Testing the signs first
    // keeps two negative sizes from passing as a positive product.
    if (h->width <= 0 || h->height <= 0 || h->width * h->height > MORVA_IMAGE_MAX_PIXELS) {
        return MORVA_BAD_FILE_FORMAT;
    }
    return MORVA_OK;
}

// Allocates `bytes` zero-filled bytes; the negated system error on failure.
int32_t AllocZeroed(size_t bytes, void** out) {
    errno = 0;
    *out = std::calloc(bytes ? bytes : 1, 1);
    return *out ? MORVA_OK : Morva_SystemError(errno);
}

// Writes a header and pixel rows: `rows` runs of `row_bytes` bytes, `stride`
// bytes apart in `pixels`. Nothing is written when the file cannot be made.
int32_t WriteFile(const char* path, const char* header, const uint8_t* pixels, size_t row_bytes,
                  size_t rows, size_t stride) {
    errno = 0;
    FILE* f = std::fopen(path, "wb");
    if (!f) return NegErrno(2);
    const size_t header_len = std::strlen(header);
    bool ok = std::fwrite(header, 1, header_len, f) == header_len;
    for (size_t r = 0; ok && r < rows; ++r) {
        ok = std::fwrite(pixels + r * stride, 1, row_bytes, f) == row_bytes;
    }
    if (!ok) {
        // Taken before fclose, which may change errno.
        const int32_t err = NegErrno(5);
        std::fclose(f);
        return err;
    }
    errno = 0;
    // Buffered bytes may reach the disk only here, so a full disk can show up as a failed close
    // after every fwrite succeeded.
    if (std::fclose(f) != 0) return NegErrno(5);
    return MORVA_OK;
}

bool ValidImageArgs(const char* path, const void* image, int32_t width, int32_t height) {
    return path && image && width > 0 && height > 0;
}

size_t Pixels(int32_t width, int32_t height) {
    // Widened before multiplying, so the product is not formed in 32 bits.
    return static_cast<size_t>(width) * static_cast<size_t>(height);
}

int32_t WriteGrey8(const char* path, const uint8_t* pixels, int32_t width, int32_t height) {
    char header[64];
    std::snprintf(header, sizeof(header), "P5\n# \n%d %d\n255\n", width, height);
    // The rows are contiguous, so the whole image goes out as one run and the stride is not used.
    return WriteFile(path, header, pixels, Pixels(width, height), 1, 0);
}

// Divides by 1024 rounding towards minus infinity, without shifting a negative number: -1 and
// -1024 give -1, and -1025 gives -2. Plain division would turn -1 into 0.
int32_t FloorShift10(int32_t v) {
    return v >= 0 ? v / 1024 : -((-v + 1023) / 1024);
}

uint8_t Clamp255(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

// ---- readers ----------------------------------------------------------------

int32_t Morva_OpenImage(const char* path, int32_t* width, int32_t* height, int32_t* flags,
                        uint8_t** data, size_t capacity) {
    // A null *data asks for a buffer, which the caller then owns and releases with free. Otherwise
    // *data is the caller's own buffer of `capacity` bytes. The sizes and flags are cleared first
    // and set only on success, so they read 0 after a later failure.
    if (!path || !width || !height || !flags || !data) return MORVA_INVALID_ARGUMENT;
    *width = *height = *flags = 0;
    errno = 0;
    FILE* f = std::fopen(path, "rb");
    if (!f) return NegErrno(2);
    FileCloser closer(f);

    static const char* const kMagics[] = {"P5", "P6"};
    Header h;
    const int32_t rc = ReadHeader(f, kMagics, 2, 3, true, &h);
    if (rc != MORVA_OK) return rc;
    // Samples take two bytes once the maxval no longer fits one, so 255 means 8 bits and 256 means
    // 16. A 640 x 480 colour image with maxval 65535 needs 640 * 480 * 3 * 2 = 1843200 bytes.
    const int32_t fl =
        (h.magic == 1 ? MORVA_IMAGE_COLOR : 0) | (h.maxval >= 256 ? MORVA_IMAGE_16BIT : 0);
    const size_t bytes = static_cast<size_t>(h.width * h.height) *
                         (fl & MORVA_IMAGE_COLOR ? 3 : 1) * (fl & MORVA_IMAGE_16BIT ? 2 : 1);

    uint8_t* buffer = *data;
    if (buffer) {
        if (bytes > capacity) return MORVA_BAD_FILE_FORMAT;
    } else {
        void* p = nullptr;
        const int32_t arc = AllocZeroed(bytes, &p);
        if (arc != MORVA_OK) return arc;
        buffer = static_cast<uint8_t*>(p);
    }
    // The number of bytes read is not reported. After a short file the rest of an allocated buffer
    // is zero, while the rest of a caller's buffer keeps its old contents.
    std::fread(buffer, 1, bytes, f);
    *data = buffer;
    *width = static_cast<int32_t>(h.width);
    *height = static_cast<int32_t>(h.height);
    *flags = fl;
    return MORVA_OK;
}

// Unlike Morva_OpenImage, this overwrites *data with null at once and always allocates, so a
// buffer passed in is not used. The caller frees the result.
int32_t Morva_OpenFloatImage(const char* path, int32_t* width, int32_t* height, float** data) {
    if (!path || !width || !height || !data) return MORVA_INVALID_ARGUMENT;
    *data = nullptr;
    *width = *height = 0;
    errno = 0;
    FILE* f = std::fopen(path, "rb");
    if (!f) return NegErrno(2);
    FileCloser closer(f);

    static const char* const kMagics[] = {"PF"};
    Header h;
    // This format has no maxval line, so the samples start right after the width and height.
    const int32_t rc = ReadHeader(f, kMagics, 1, 2, false, &h);
    if (rc != MORVA_OK) return rc;
    const size_t count = static_cast<size_t>(h.width * h.height);
    void* p = nullptr;
    const int32_t arc = AllocZeroed(count * sizeof(float), &p);
    if (arc != MORVA_OK) return arc;
    std::fread(p, sizeof(float), count, f);
    *data = static_cast<float*>(p);
    *width = static_cast<int32_t>(h.width);
    *height = static_cast<int32_t>(h.height);
    return MORVA_OK;
}

// The header's height counts luma rows only; the chroma rows follow the luma plane. The caller
// frees the returned RGB buffer, three bytes a pixel.
int32_t Morva_OpenImage_NV21(const char* path, int32_t* width, int32_t* height, uint8_t** rgb) {
    if (!path || !width || !height || !rgb) return MORVA_INVALID_ARGUMENT;
    *width = *height = 0;
    errno = 0;
    FILE* f = std::fopen(path, "rb");
    if (!f) return NegErrno(2);
    FileCloser closer(f);

    static const char* const kMagics[] = {"P5"};
    Header h;
    const int32_t rc = ReadHeader(f, kMagics, 1, 3, false, &h);
    if (rc != MORVA_OK) return rc;
    const int64_t w = h.width;
    const int64_t ht = h.height;
    const size_t pixels = static_cast<size_t>(w * ht);

    // Zero-filled, so that a short file reads as black-level chroma rather
    // than stale memory. One spare byte: with one row and an odd width the
    // last pixel's pair reaches one byte past 2 x width x height.
    void* tmp = nullptr;
    int32_t arc = AllocZeroed(2 * pixels + 1, &tmp);
    if (arc != MORVA_OK) return arc;
    void* out = nullptr;
    errno = 0;
    // Needs no zero fill, because the loops below write each pixel's three bytes.
    out = std::malloc(3 * pixels);
    if (!out) {
        arc = Morva_SystemError(errno);
        std::free(tmp);
        return arc;
    }
    // Asks for more than the usual 1.5 bytes a pixel, since odd sizes need more chroma; 2 x pixels
    // covers a chroma row for every luma row.
    std::fread(tmp, 1, 2 * pixels, f);

    const uint8_t* yuv = static_cast<const uint8_t*>(tmp);
    uint8_t* dst = static_cast<uint8_t*>(out);
    for (int64_t y = 0; y < ht; ++y) {
        const uint8_t* luma = yuv + y * w;
        // Two luma rows share one chroma row: rows 4 and 5 both use chroma row 2.
        const uint8_t* chroma = yuv + pixels + (y / 2) * w;
        for (int64_t x = 0; x < w; ++x) {
            const int32_t Y = luma[x];
            // Clearing the lowest bit finds the pair shared by two columns, so x = 4 and x = 5
            // both read bytes 4 and 5.
            const uint8_t* pair = chroma + (x & ~int64_t(1));
            const int32_t V = pair[0] - 128;  // NV21: V first, then U
            const int32_t U = pair[1] - 128;
            uint8_t* px = dst + 3 * (y * w + x);
            // The factors are scaled by 1024. With Y = 100, V = 100 and U = 0, red is 100 + 140 =
            // 240, green 100 - 71 = 29 and blue 100. Sums outside 0 to 255 are clamped, as a plain
            // cast would wrap them.
            px[0] = Clamp255(Y + FloorShift10(1436 * V));
            px[1] = Clamp255(Y - FloorShift10(731 * V + 352 * U));
            px[2] = Clamp255(Y + FloorShift10(1814 * U));
        }
    }
    std::free(tmp);
    *rgb = dst;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(ht);
    return MORVA_OK;
}

// ---- writers ----------------------------------------------------------------

int32_t Morva_OutputRawImage(const char* path, const uint8_t* image, int32_t width,
                             int32_t height) {
    if (!ValidImageArgs(path, image, width, height)) return MORVA_INVALID_ARGUMENT;
    return WriteGrey8(path, image, width, height);
}

int32_t Morva_OutputRaw16Image(const char* path, const uint16_t* image, int32_t width,
                               int32_t height) {
    if (!ValidImageArgs(path, image, width, height)) return MORVA_INVALID_ARGUMENT;
    char header[64];
    std::snprintf(header, sizeof(header), "P5\n# \n%d %d\n65535\n", width, height);
    return WriteFile(path, header, reinterpret_cast<const uint8_t*>(image),
                     Pixels(width, height) * sizeof(uint16_t), 1, 0);
}

int32_t Morva_OutputRawRGBImage(const char* path, const uint8_t* image, int32_t width,
                                int32_t height) {
    if (!ValidImageArgs(path, image, width, height)) return MORVA_INVALID_ARGUMENT;
    char header[64];
    std::snprintf(header, sizeof(header), "P6\n# \n%d %d\n255\n", width, height);
    return WriteFile(path, header, image, Pixels(width, height) * 3, 1, 0);
}

int32_t Morva_OutputFloatImage(const char* path, const float* image, int32_t width,
                               int32_t height) {
    if (!ValidImageArgs(path, image, width, height)) return MORVA_INVALID_ARGUMENT;
    // The comment line alone takes 57 characters, so the 64 bytes used by the other writers would
    // cut off the sizes.
    char header[128];
    std::snprintf(header, sizeof(header),
                  "PF\n# This is a pseudo-PGM format containing raw float data.\n%d %d\n", width,
                  height);
    return WriteFile(path, header, reinterpret_cast<const uint8_t*>(image),
                     Pixels(width, height) * sizeof(float), 1, 0);
}

int32_t Morva_OutputFloatImageTo8bit(const char* path, const float* image, int32_t width,
                                     int32_t height, float low, float high) {
    // Written as !(high > low), so equal bounds are refused too and the scale below never divides
    // by zero.
    if (!ValidImageArgs(path, image, width, height) || !std::isfinite(low) ||
        !std::isfinite(high) || !(high > low)) {
        return MORVA_INVALID_ARGUMENT;
    }
    const size_t n = Pixels(width, height);
    errno = 0;
    uint8_t* tmp = static_cast<uint8_t*>(std::malloc(n));
    if (!tmp) return Morva_SystemError(errno);
    // Double precision: high - low may overflow a float.
    const double lo = low;
    const double scale = 255.0 / (static_cast<double>(high) - lo);
    for (size_t i = 0; i < n; ++i) {
        const float v = image[i];
        // The negated test is true for NaN as well, which must not reach the cast below, where its
        // conversion to an integer is undefined.
        if (!(v >= low)) {
            tmp[i] = 0;  // below low, or NaN
        } else if (v > high) {
            tmp[i] = 255;
        } else {
            // Adding 0.5 rounds to nearest: with low 0 and high 2, the value 1 gives 127.5 + 0.5 =
            // 128. The value high gives about 255.5, which is cut to 255.
            tmp[i] = static_cast<uint8_t>((static_cast<double>(v) - lo) * scale + 0.5);
        }
    }
    const int32_t rc = WriteGrey8(path, tmp, width, height);
    std::free(tmp);
    return rc;
}

int32_t Morva_OutputRaw32Image(const char* path, const uint32_t* image, int32_t width,
                               int32_t height, uint32_t low, uint32_t high) {
    if (!ValidImageArgs(path, image, width, height) || high <= low) return MORVA_INVALID_ARGUMENT;
    const size_t n = Pixels(width, height);
    errno = 0;
    uint8_t* tmp = static_cast<uint8_t*>(std::malloc(n));
    if (!tmp) return Morva_SystemError(errno);
    const uint64_t range = uint64_t(high) - low;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = image[i];
        if (v < low) {
            tmp[i] = 0;
        } else if (v > high) {
            tmp[i] = 255;
        } else {
            // The product needs 64 bits, as a 32-bit difference times 255 can overflow 32 bits.
            // The division truncates, so with low 0 and high 2 the value 1 gives 127, where the
            // float writer gives 128.
            tmp[i] = static_cast<uint8_t>((uint64_t(v) - low) * 255 / range);
        }
    }
    const int32_t rc = WriteGrey8(path, tmp, width, height);
    std::free(tmp);
    return rc;
}

int32_t Morva_OutputRawCrop(const char* path, const uint8_t* image, int32_t width, int32_t height,
                            Morva_Point top_left, Morva_Point bottom_right) {
    // Together these tests put both corners inside the image and in order, so the sizes below are
    // at least 1 and the subtractions cannot overflow.
    if (!ValidImageArgs(path, image, width, height) || top_left.x < 0 || top_left.y < 0 ||
        top_left.x > bottom_right.x || top_left.y > bottom_right.y || bottom_right.x >= width ||
        bottom_right.y >= height) {
        return MORVA_INVALID_ARGUMENT;
    }
    // Both corners are inclusive, hence the + 1: columns 2 to 5 make a width of 4.
    const int32_t cw = bottom_right.x - top_left.x + 1;
    const int32_t ch = bottom_right.y - top_left.y + 1;
    char header[64];
    std::snprintf(header, sizeof(header), "P5\n# \n%d %d\n255\n", cw, ch);
    // With width 10 and top left (2, 3), the first byte is at 3 * 10 + 2 = 32.
    const uint8_t* first = image + static_cast<size_t>(top_left.y) * static_cast<size_t>(width) +
                           static_cast<size_t>(top_left.x);
    // Each row writes cw bytes and then advances by the full image width, which skips the pixels
    // outside the crop.
    return WriteFile(path, header, first, static_cast<size_t>(cw), static_cast<size_t>(ch),
                     static_cast<size_t>(width));
}

}  // namespace orbel
