// Morphology of 0/1 images (element sums written with fixed additions, a sum
// pass then a decision pass, so that in-place results see only the input),
// the square-window form on an integral image, and the 16-bit grey forms.
#include "toolkit/filters/morphology.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "toolkit/base/error.h"
#include "toolkit/filters/integral.h"

namespace orbel {

namespace {

// Guards the table in ElementPixels, which is indexed by the kernel without a check of its own, so
// both element entry points test this first.
bool KnownKernel(int32_t kernel) {
    return kernel >= 0 && kernel <= 2;
}
bool KnownOperation(int32_t op) {
    return op >= 0 && op <= 2;
}
int32_t Margin(int32_t kernel) {
    return kernel == MORVA_KERNEL_DISC ? 2 : 1;
}
// Each count must equal the number of terms ElementSum adds for the same kernel; the erosion and
// majority decisions compare the sum against it.
uint32_t ElementPixels(int32_t kernel) {
    static const uint32_t kPixels[3] = {5, 9, 21};
    return kPixels[kernel];
}

// The product is formed in 64 bits, so an oversized image is refused before ElementMorphology
// multiplies width by height in 32 bits.
bool ValidImage(const void* image, int32_t width, int32_t height) {
    return image && width > 0 && height > 0 && int64_t{width} * height <= INT32_MAX;
}

// Treats the sum as a count of set pixels, which holds only for images of 0 and 1. The majority
// threshold rounds down, so with the odd counts used here a strict majority is needed: 3 of 5, 5
// of 9 or 11 of 21.
uint8_t Decide(uint32_t sum, uint32_t n, int32_t op) {
    switch (op) {
        case MORVA_MORPHO_ERODE:
            return sum == n;
        case MORVA_MORPHO_DILATE:
            return sum != 0;
        default:
            return sum > n / 2;
    }
}

// Makes the record hold at least `need` entries; on failure it is unchanged.
int32_t GrowBuffer(Morva_MorphoBuffer* buffer, int32_t need) {
    // A larger buffer from an earlier image is reused as it is, stale entries included; the
    // decision pass reads only entries that the sum pass has just written.
    if (buffer->sums && buffer->capacity >= need) return MORVA_OK;
    int32_t* sums = static_cast<int32_t*>(std::calloc(static_cast<size_t>(need), sizeof(int32_t)));
    if (!sums) return Morva_SystemError(errno);
    // The old block is released only after the new one exists, which keeps the record usable on
    // failure. Its contents are not carried over, since sums do not outlive one call.
    std::free(buffer->sums);
    buffer->sums = sums;
    buffer->capacity = need;
    return MORVA_OK;
}

// Element sum at pixel i of an image with rows w apart (unsigned, so stray
// values other than 0 and 1 wrap instead of overflowing).
template <typename T>
uint32_t ElementSum(const T* p, size_t i, size_t w, int32_t kernel) {
    auto v = [&](size_t k) { return static_cast<uint32_t>(p[k]); };
    // The indexes are unsigned and unchecked, so the pixel must lie at least the kernel's margin
    // from every side; otherwise i - w or uu - 1 would leave the image or wrap to another row.
    const size_t u = i - w, d = i + w;
    switch (kernel) {
        case MORVA_KERNEL_CROSS:
            return v(u) + v(i - 1) + v(i) + v(i + 1) + v(d);
        case MORVA_KERNEL_SQUARE:
            return v(u - 1) + v(u) + v(u + 1) + v(i - 1) + v(i) + v(i + 1) + v(d - 1) + v(d) +
                   v(d + 1);
        default: {
            // The disc adds rows of 3, 5, 5, 5 and 3 pixels, 21 in all.
            const size_t uu = u - w, dd = d + w;
            return v(uu - 1) + v(uu) + v(uu + 1) + v(u - 2) + v(u - 1) + v(u) + v(u + 1) +
                   v(u + 2) + v(i - 2) + v(i - 1) + v(i) + v(i + 1) + v(i + 2) + v(d - 2) +
                   v(d - 1) + v(d) + v(d + 1) + v(d + 2) + v(dd - 1) + v(dd) + v(dd + 1);
        }
    }
}

// Both passes over the inclusive rectangle [x0, x1] x [y0, y1], which lies in
// the element's interior and is not empty.
template <typename T>
int32_t ElementMorphology(T* image, int32_t width, int32_t height, int32_t kernel, int32_t op,
                          Morva_MorphoBuffer* buffer, int32_t x0, int32_t y0, int32_t x1,
                          int32_t y1) {
    // The buffer is sized for the whole image, not the rectangle, because sums share the image's
    // element index. Growing it before any pixel is written lets a failed allocation leave the
    // image intact.
    const int32_t code = GrowBuffer(buffer, width * height);
    if (code != MORVA_OK) return code;
    const size_t w = static_cast<size_t>(width);
    int32_t* sums = buffer->sums;
    for (int32_t y = y0; y <= y1; ++y)
        for (int32_t x = x0; x <= x1; ++x) {
            const size_t i = y * w + x;
            sums[i] = static_cast<int32_t>(ElementSum(image, i, w, kernel));
        }
    const uint32_t n = ElementPixels(kernel);
    // This pass starts only once every sum is stored: a decision written earlier would be read as
    // input by the windows of its right and lower neighbours.
    for (int32_t y = y0; y <= y1; ++y)
        for (int32_t x = x0; x <= x1; ++x) {
            const size_t i = y * w + x;
            image[i] = Decide(static_cast<uint32_t>(sums[i]), n, op);
        }
    return MORVA_OK;
}

template <typename T>
int32_t WholeImage(T* image, int32_t width, int32_t height, int32_t kernel, int32_t op,
                   Morva_MorphoBuffer* buffer) {
    if (!ValidImage(image, width, height) || !buffer || !KnownKernel(kernel) || !KnownOperation(op))
        return MORVA_INVALID_ARGUMENT;
    const int32_t r = Margin(kernel);
    // An image without an interior skips the element passes, needs no buffer and is cleared
    // completely by the border loops below.
    if (width > 2 * r && height > 2 * r) {
        // The border is cleared after this call because interior windows read the original margin
        // pixels; clearing first would make erosion eat inwards from the edge.
        const int32_t code = ElementMorphology(image, width, height, kernel, op, buffer, r, r,
                                               width - 1 - r, height - 1 - r);
        if (code != MORVA_OK) return code;
    }
    // Border band, clamped for images narrower or lower than two margins.
    const size_t w = static_cast<size_t>(width);
    // With height 3 and margin 2, the loop clears rows 0 and 2, then 1 and 1. The overlap is
    // harmless, and the clamp keeps height - 1 - y from going negative.
    const int32_t rows = std::min(r, height), cols = std::min(r, width);
    for (int32_t y = 0; y < rows; ++y) {
        std::fill(image + y * w, image + (y + 1) * w, T{0});
        std::fill(image + (height - 1 - y) * w, image + (height - y) * w, T{0});
    }
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            image[y * w + x] = 0;
            image[y * w + width - 1 - x] = 0;
        }
    return MORVA_OK;
}

template <typename T>
int32_t BoxedImage(T* image, int32_t width, int32_t height, int32_t kernel, int32_t op,
                   Morva_MorphoBuffer* buffer, const Morva_Rect* box) {
    if (!ValidImage(image, width, height) || !buffer || !KnownKernel(kernel) || !KnownOperation(op))
        return MORVA_INVALID_ARGUMENT;
    const int32_t r = Margin(kernel);
    // Bounds are inclusive and 64-bit, so widening a box whose corners are near the int32 limits
    // cannot overflow.
    int64_t x0 = r, y0 = r, x1 = width - 1 - r, y1 = height - 1 - r;
    if (box) {
        // The widening is 2 for every kernel, whatever its margin. For a disc on a width of 24, a
        // box from x 10 to 20 becomes 8 to 21: the right side would reach 22 but stops at the
        // interior's last column.
        x0 = std::max<int64_t>(int64_t{box->x0} - 2, r);
        y0 = std::max<int64_t>(int64_t{box->y0} - 2, r);
        x1 = std::min<int64_t>(int64_t{box->x1} + 2, x1);
        y1 = std::min<int64_t>(int64_t{box->y1} + 2, y1);
    }
    // Returns before the buffer is touched. Past this point the bounds lie inside the interior, so
    // the casts to int32 lose nothing.
    if (x0 > x1 || y0 > y1) return MORVA_OK;
    return ElementMorphology(image, width, height, kernel, op, buffer, static_cast<int32_t>(x0),
                             static_cast<int32_t>(y0), static_cast<int32_t>(x1),
                             static_cast<int32_t>(y1));
}

// Copies every pixel outside r <= x < width - r, r <= y < height - r.
void CopyBand(const uint16_t* src, uint16_t* dst, int32_t width, int32_t height, int32_t r) {
    const size_t w = static_cast<size_t>(width);
    for (int32_t y = 0; y < height; ++y) {
        const size_t row = y * w;
        // A row with no interior pixel is copied whole. This also covers a radius above the width,
        // where the two partial copies below would run outside the row; the 64-bit product keeps 2
        // * r from overflowing.
        if (y < r || y >= height - r || int64_t{2} * r >= width) {
            std::memcpy(dst + row, src + row, w * sizeof(uint16_t));
            continue;
        }
        // With width 7 and radius 2 these copies fill columns 0, 1, 5 and 6, leaving 2 to 4 to the
        // caller.
        std::memcpy(dst + row, src + row, static_cast<size_t>(r) * sizeof(uint16_t));
        std::memcpy(dst + row + width - r, src + row + width - r,
                    static_cast<size_t>(r) * sizeof(uint16_t));
    }
}

bool ValidGrey(const uint16_t* src, const uint16_t* dst, int32_t width, int32_t height, int32_t r) {
    return src && dst && width > 0 && height > 0 && r >= 0 && int64_t{width} * height <= INT32_MAX;
}

// Scans the full square for every pixel, so the cost grows with the square of the radius. Results
// go to dst while later windows still read src, which is why the two must not share memory.
template <bool kDilate>
void GreyMorphology(const uint16_t* src, uint16_t* dst, int32_t width, int32_t height, int32_t r) {
    if (!ValidGrey(src, dst, width, height, r)) return;
    CopyBand(src, dst, width, height, r);
    const size_t w = static_cast<size_t>(width);
    for (int32_t y = r; y < height - r; ++y)
        for (int32_t x = r; x < width - r; ++x) {
            // Starts from the value that cannot win, 0 for a maximum and 65535 for a minimum, so
            // the first pixel of the window replaces or equals it.
            uint16_t best = kDilate ? 0 : 65535;
            for (int32_t j = y - r; j <= y + r; ++j) {
                const uint16_t* s = src + j * w;
                for (int32_t i = x - r; i <= x + r; ++i)
                    best = kDilate ? std::max(best, s[i]) : std::min(best, s[i]);
            }
            dst[y * w + x] = best;
        }
}

}  // namespace

// The emptied record can be released again or passed to another morphology call, which then
// allocates afresh.
void Morva_FreeMorphoBuffer(Morva_MorphoBuffer* buffer) {
    if (!buffer) return;
    std::free(buffer->sums);
    buffer->sums = nullptr;
    buffer->capacity = 0;
}

int32_t Morva_MorphoMath8(uint8_t* image, int32_t width, int32_t height, int32_t kernel,
                          int32_t operation, Morva_MorphoBuffer* buffer) {
    return WholeImage(image, width, height, kernel, operation, buffer);
}

int32_t Morva_MorphoMath32(uint32_t* image, int32_t width, int32_t height, int32_t kernel,
                           int32_t operation, Morva_MorphoBuffer* buffer) {
    return WholeImage(image, width, height, kernel, operation, buffer);
}

int32_t Morva_MorphoMathBB8(uint8_t* image, int32_t width, int32_t height, int32_t kernel,
                            int32_t operation, Morva_MorphoBuffer* buffer, const Morva_Rect* box) {
    return BoxedImage(image, width, height, kernel, operation, buffer, box);
}

int32_t Morva_MorphoMathBB32(uint32_t* image, int32_t width, int32_t height, int32_t kernel,
                             int32_t operation, Morva_MorphoBuffer* buffer, const Morva_Rect* box) {
    return BoxedImage(image, width, height, kernel, operation, buffer, box);
}

// Takes four integral lookups per pixel whatever the radius, at the price of a temporary integral
// allocated on each call.
int32_t Morva_MorphoMathFast(uint32_t* image, int32_t width, int32_t height, int32_t radius,
                             int32_t operation) {
    if (!ValidImage(image, width, height) || radius < 1 || radius >= height || radius >= width ||
        !KnownOperation(operation))
        return MORVA_INVALID_ARGUMENT;
    const size_t w = static_cast<size_t>(width);
    uint32_t* integral =
        static_cast<uint32_t*>(std::malloc(w * static_cast<size_t>(height) * sizeof(uint32_t)));
    if (!integral) return Morva_SystemError(errno);
    Morva_IntegralImageU32(image, width, height, integral);
    // The integral holds the input, so the decisions can go straight into the
    // image.
    const int32_t r = radius;
    // This product can wrap only when the window is larger than the image, and then the loops
    // below run zero times. Whenever they run, the window fits in the image and n is at most
    // INT32_MAX.
    const uint32_t n = static_cast<uint32_t>(2 * r + 1) * static_cast<uint32_t>(2 * r + 1);
    // Corners in row -1 or column -1 count as zero, which occurs at x = r and y = r.
    auto at = [&](int32_t x, int32_t y) -> uint32_t {
        return (x < 0 || y < 0) ? 0u : integral[y * w + x];
    };
    for (int32_t y = r; y < height - r; ++y)
        for (int32_t x = r; x < width - r; ++x) {
            // Takes the total up to the bottom-right corner, removes the part above and the part
            // to the left, and adds back their overlap, which was removed twice. For r = 1 at (3,
            // 3) that is at(4, 4) - at(4, 1) - at(1, 4) + at(1, 1).
            const uint32_t s = at(x + r, y + r) - at(x + r, y - r - 1) - at(x - r - 1, y + r) +
                               at(x - r - 1, y - r - 1);
            image[y * w + x] = Decide(s, n, operation);
        }
    std::free(integral);
    return MORVA_OK;
}

void Morva_GrayMorpho16Dilate(const uint16_t* src, uint16_t* dst, int32_t width, int32_t height,
                              int32_t radius) {
    GreyMorphology<true>(src, dst, width, height, radius);
}

void Morva_GrayMorpho16Erode(const uint16_t* src, uint16_t* dst, int32_t width, int32_t height,
                             int32_t radius) {
    GreyMorphology<false>(src, dst, width, height, radius);
}

// Counts and maxima come from src alone, so a filled hole never helps to fill its neighbour.
void Morva_Morpho16FillHoles(const uint16_t* src, uint16_t* dst, int32_t width, int32_t height,
                             int32_t radius, int32_t min_count) {
    if (!ValidGrey(src, dst, width, height, radius)) return;
    const int32_t r = radius;
    CopyBand(src, dst, width, height, r);
    const size_t w = static_cast<size_t>(width);
    for (int32_t y = r; y < height - r; ++y)
        for (int32_t x = r; x < width - r; ++x) {
            const size_t i = y * w + x;
            if (src[i] != 0) {
                dst[i] = src[i];
                continue;
            }
            int64_t count = 0;
            uint16_t best = 0;
            for (int32_t j = y - r; j <= y + r; ++j) {
                const uint16_t* s = src + j * w;
                for (int32_t k = x - r; k <= x + r; ++k) {
                    count += s[k] != 0;
                    best = std::max(best, s[k]);
                }
            }
            // The comparison is strict: with min_count 3, three non-zero neighbours leave the hole
            // at 0 and four fill it. The centre is zero here, so radius 1 counts at most 8, and a
            // min_count of 8 or more fills nothing.
            dst[i] = count > min_count ? best : 0;
        }
}

// A value of 0 erases the image, since the row pass clears every span and the column pass then
// finds nothing.
void Morva_PseudoConvexHull(int32_t* image, int32_t width, int32_t height, int32_t value) {
    if (!image || width < 1 || height < 1 || int64_t{width} * height > INT32_MAX) return;
    const size_t w = static_cast<size_t>(width);
    for (int32_t y = 0; y < height; ++y) {
        int32_t* row = image + y * w;
        int32_t first = -1, last = -1;
        for (int32_t x = 0; x < width; ++x)
            if (row[x] != 0) {
                if (first < 0) first = x;
                last = x;
            }
        // A row 0 3 0 4 0 with value 7 becomes 0 7 7 7 0; an all-zero row is skipped.
        if (first >= 0) std::fill(row + first, row + last + 1, value);
    }
    // Works on the filled rows, and no second row pass follows, so gaps can remain. Rows 11000,
    // 00011 and 11111 with value 1 turn the middle row into 11011, because column 2 is set only in
    // the last row.
    for (int32_t x = 0; x < width; ++x) {
        int32_t first = -1, last = -1;
        for (int32_t y = 0; y < height; ++y)
            if (image[y * w + x] != 0) {
                if (first < 0) first = y;
                last = y;
            }
        // In an empty column first and last are both -1, so the test on first is what stops the
        // loop from writing to row -1.
        for (int32_t y = first; first >= 0 && y <= last; ++y) image[y * w + x] = value;
    }
}

}  // namespace orbel
