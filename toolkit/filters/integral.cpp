// Integral images and the box filters on them. The 8-bit integrals run 16
// pixels a step with SSE2 (prefix sums by shifted adds); the clipped box mean
// takes each row's window sums from two integral rows and divides the
// interior of the row, where the window count is constant, 16 pixels a step
// by an exactly corrected float reciprocal.
#include "toolkit/filters/integral.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "toolkit/base/error.h"

namespace orbel {

namespace {

bool ValidSize(int32_t width, int32_t height) {
    return width > 0 && height > 0 && int64_t{width} * height <= kMorvaMaxBoxPixels;
}

// Half-size b of a box size of at least 3 (even sizes filter as the odd size
// below them).
int32_t HalfBox(int32_t size) {
    if (size % 2 == 0) --size;
    return (size - 1) / 2;
}

// floor(n / d) for numerators up to 255 * d, by one multiply and shift when
// d <= 2^20 (the product then stays below 2^57), else by a division.
class MeanDivider {
  public:
    explicit MeanDivider(uint32_t d) : d_(d) {
        if (d > (1u << 20)) return;
        // 2^k >= 255 * d^2 makes the rounding error of m below one step.
        const uint64_t need = uint64_t{255} * d * d;
        while ((uint64_t{1} << k_) < need) ++k_;
        m_ = ((uint64_t{1} << k_) + d - 1) / d;
    }
    uint32_t operator()(uint32_t n) const {
        return m_ ? static_cast<uint32_t>((n * m_) >> k_) : n / d_;
    }

  private:
    uint32_t d_;
    uint64_t m_ = 0;
    int k_ = 0;
};

// out[x] = prev[x] + src[0] + ... + src[x]; the first row has no prev.
template <bool kHasPrev>
void IntegrateRow8(const uint8_t* src, const uint32_t* prev, uint32_t* out, int32_t width) {
    int32_t x = 0;
    uint32_t run = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i carry = zero;  // running row sum in every lane
    for (; x + 16 <= width; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
        __m128i lo = _mm_unpacklo_epi8(v, zero);
        __m128i hi = _mm_unpackhi_epi8(v, zero);
        // Prefix sums of eight 16-bit lanes (at most 8 x 255, no overflow).
        lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 2));
        hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 2));
        lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 4));
        hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 4));
        lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 8));
        hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 8));
        __m128i s0 = _mm_add_epi32(carry, _mm_unpacklo_epi16(lo, zero));
        __m128i s1 = _mm_add_epi32(carry, _mm_unpackhi_epi16(lo, zero));
        const __m128i mid = _mm_shuffle_epi32(s1, 0xFF);
        __m128i s2 = _mm_add_epi32(mid, _mm_unpacklo_epi16(hi, zero));
        __m128i s3 = _mm_add_epi32(mid, _mm_unpackhi_epi16(hi, zero));
        carry = _mm_shuffle_epi32(s3, 0xFF);
        if (kHasPrev) {
            const __m128i* p = reinterpret_cast<const __m128i*>(prev + x);
            s0 = _mm_add_epi32(s0, _mm_loadu_si128(p));
            s1 = _mm_add_epi32(s1, _mm_loadu_si128(p + 1));
            s2 = _mm_add_epi32(s2, _mm_loadu_si128(p + 2));
            s3 = _mm_add_epi32(s3, _mm_loadu_si128(p + 3));
        }
        __m128i* o = reinterpret_cast<__m128i*>(out + x);
        _mm_storeu_si128(o, s0);
        _mm_storeu_si128(o + 1, s1);
        _mm_storeu_si128(o + 2, s2);
        _mm_storeu_si128(o + 3, s3);
    }
    run = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
#endif
    for (; x < width; ++x) {
        run += src[x];
        out[x] = kHasPrev ? prev[x] + run : run;
    }
}

// Integral of value(pixel) by row prefixes, the route of the 32-bit sources
// and of the non-zero counts; unsigned arithmetic wraps.
template <typename T, typename Value>
void IntegrateRows(const T* src, int32_t width, int32_t height, uint32_t* integral, Value value) {
    const size_t w = static_cast<size_t>(width);
    for (int32_t y = 0; y < height; ++y) {
        const T* s = src + y * w;
        uint32_t* out = integral + y * w;
        const uint32_t* prev = y > 0 ? out - w : nullptr;
        uint32_t run = 0;
        for (size_t x = 0; x < w; ++x) {
            run += value(s[x]);
            out[x] = prev ? prev[x] + run : run;
        }
    }
}

struct AsWord {
    template <typename T>
    uint32_t operator()(T v) const {
        return static_cast<uint32_t>(v);
    }
};

struct IsNonZero {
    uint32_t operator()(uint8_t v) const { return v != 0; }
};

// Sum of the window [xa, xb] x [ya, yb] (inclusive, inside the image except
// that xa and ya may be 0, making the left or top corners row/column -1).
uint32_t WindowSum(const uint32_t* integral, size_t w, int32_t xa, int32_t ya, int32_t xb,
                   int32_t yb) {
    const uint32_t* bottom = integral + yb * w;
    uint32_t s = bottom[xb];
    if (xa > 0) s -= bottom[xa - 1];
    if (ya > 0) {
        const uint32_t* top = integral + (ya - 1) * w;
        s -= top[xb];
        if (xa > 0) s += top[xa - 1];
    }
    return s;
}

// Vertical strip sum of column x between the rows of `bottom` and `top`
// (top null: the strip starts at row 0).
inline uint32_t Strip(const uint32_t* bottom, const uint32_t* top, int32_t x) {
    return top ? bottom[x] - top[x] : bottom[x];
}

// Sums below 2^24 are exact in float; the quotient from the float reciprocal
// is then off by at most one, and the exact float remainder corrects it.
bool FloatQuotientExact(uint32_t d) {
    return uint64_t{255} * d < (uint64_t{1} << 24);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORBEL_HAVE_AVX2_KERNEL 1
// The AVX2 form of the interior loop below, 32 pixels a step.
__attribute__((target("avx2"))) inline __m256i Load8(const uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline __m256i Quotient8(const uint32_t* bottom,
                                                         const uint32_t* top, int32_t hi,
                                                         int32_t lo, __m256 inv, __m256 df) {
    __m256i s = _mm256_sub_epi32(Load8(bottom + hi), Load8(bottom + lo));
    if (top) s = _mm256_sub_epi32(s, _mm256_sub_epi32(Load8(top + hi), Load8(top + lo)));
    const __m256 sf = _mm256_cvtepi32_ps(s);
    __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(sf, inv));
    const __m256 r = _mm256_sub_ps(sf, _mm256_mul_ps(_mm256_cvtepi32_ps(q), df));
    q = _mm256_sub_epi32(q, _mm256_castps_si256(_mm256_cmp_ps(r, df, _CMP_GE_OQ)));
    return _mm256_add_epi32(q,
                            _mm256_castps_si256(_mm256_cmp_ps(r, _mm256_setzero_ps(), _CMP_LT_OQ)));
}

// Returns the first column it left undone.
__attribute__((target("avx2"))) int32_t InteriorMeansAvx2(const uint32_t* bottom,
                                                          const uint32_t* top, int32_t b,
                                                          uint32_t d, int32_t x, int32_t x1,
                                                          uint8_t* o) {
    const __m256 inv = _mm256_set1_ps(1.0f / static_cast<float>(d));
    const __m256 df = _mm256_set1_ps(static_cast<float>(d));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; x + 32 <= x1; x += 32) {
        const int32_t hi = x + b, lo = x - b - 1;
        const __m256i q0 = Quotient8(bottom, top, hi, lo, inv, df);
        const __m256i q1 = Quotient8(bottom, top, hi + 8, lo + 8, inv, df);
        const __m256i q2 = Quotient8(bottom, top, hi + 16, lo + 16, inv, df);
        const __m256i q3 = Quotient8(bottom, top, hi + 24, lo + 24, inv, df);
        const __m256i packed =
            _mm256_packus_epi16(_mm256_packs_epi32(q0, q1), _mm256_packs_epi32(q2, q3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + x),
                            _mm256_permutevar8x32_epi32(packed, order));
    }
    return x;
}

bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

// o[x] = floor(window sum / d) for the columns x0 <= x < x1 whose window has
// b columns on both sides and none in column -1.
void InteriorMeans(const uint32_t* bottom, const uint32_t* top, int32_t b, uint32_t d, int32_t x0,
                   int32_t x1, uint8_t* o) {
    int32_t x = x0;
#if defined(ORBEL_HAVE_AVX2_KERNEL)
    if (FloatQuotientExact(d) && HaveAvx2()) x = InteriorMeansAvx2(bottom, top, b, d, x, x1, o);
#endif
#if defined(__SSE2__)
    if (FloatQuotientExact(d)) {
        const __m128 inv = _mm_set1_ps(1.0f / static_cast<float>(d));
        const __m128 df = _mm_set1_ps(static_cast<float>(d));
        const __m128 zero = _mm_setzero_ps();
        auto quotient = [&](int32_t at) {
            const int32_t hi = at + b;
            const int32_t lo = at - b - 1;
            __m128i s =
                _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + hi)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + lo)));
            if (top) {
                const __m128i t =
                    _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top + hi)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + lo)));
                s = _mm_sub_epi32(s, t);
            }
            const __m128 sf = _mm_cvtepi32_ps(s);
            __m128i q = _mm_cvttps_epi32(_mm_mul_ps(sf, inv));
            const __m128 r = _mm_sub_ps(sf, _mm_mul_ps(_mm_cvtepi32_ps(q), df));
            q = _mm_sub_epi32(q, _mm_castps_si128(_mm_cmpge_ps(r, df)));
            return _mm_add_epi32(q, _mm_castps_si128(_mm_cmplt_ps(r, zero)));
        };
        for (; x + 16 <= x1; x += 16) {
            const __m128i q0 = quotient(x), q1 = quotient(x + 4);
            const __m128i q2 = quotient(x + 8), q3 = quotient(x + 12);
            const __m128i packed =
                _mm_packus_epi16(_mm_packs_epi32(q0, q1), _mm_packs_epi32(q2, q3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), packed);
        }
    }
#endif
    const MeanDivider div(d);
    for (; x < x1; ++x)
        o[x] = static_cast<uint8_t>(div(Strip(bottom, top, x + b) - Strip(bottom, top, x - b - 1)));
}

// Writes the truncated mean of every clipped window of `image`, in place
// (interior_only: only the pixels whose full window fits, the rest
// untouched). The integral rows live in a ring of `ring_rows` rows (enough
// for the 2b + 2 rows one output row spans) and are built just before the
// first output row that needs them, while the source rows they read are
// still unchanged; the rows stay in cache between building and use.
void BoxMeans(uint8_t* image, int32_t width, int32_t height, int32_t b, bool interior_only,
              uint32_t* ring, int32_t ring_rows) {
    const size_t w = static_cast<size_t>(width);
    auto row = [&](int32_t y) { return ring + static_cast<size_t>(y % ring_rows) * w; };
    int32_t built = 0;  // integral rows 0 .. built-1 are in the ring
    auto build_to = [&](int32_t last) {
        for (; built <= last; ++built) {
            if (built == 0)
                IntegrateRow8<false>(image, nullptr, row(0), width);
            else
                IntegrateRow8<true>(image + built * w, row(built - 1), row(built), width);
        }
    };
    int32_t y_begin = 0, y_end = height;
    int32_t x_begin = 0, x_end = width;
    if (interior_only) {
        if (int64_t{2} * b + 1 > width || int64_t{2} * b + 1 > height) return;
        y_begin = b;
        y_end = height - b;
        x_begin = b;
        x_end = width - b;
    }
    // Columns whose window has b columns on both sides and none in column -1.
    const int32_t inner_begin = std::max(x_begin, b + 1);
    const int32_t inner_end = std::min(x_end, width - b);  // exclusive
    for (int32_t y = y_begin; y < y_end; ++y) {
        const int32_t up = std::min(y, b);
        const int32_t down = std::min(b, height - 1 - y);
        build_to(y + down);
        const uint32_t* bottom = row(y + down);
        const uint32_t* top = y - up - 1 >= 0 ? row(y - up - 1) : nullptr;
        const uint32_t rows = static_cast<uint32_t>(up + down + 1);
        uint8_t* o = image + y * w;
        auto general = [&](int32_t x) {
            const int32_t left = std::min(x, b);
            const int32_t right = std::min(b, width - 1 - x);
            uint32_t s = Strip(bottom, top, x + right);
            if (x - left - 1 >= 0) s -= Strip(bottom, top, x - left - 1);
            // A double quotient of integers below 2^53 never rounds up to the
            // next integer, so truncating it is exact.
            const double n = static_cast<double>(rows) * (left + right + 1);
            o[x] = static_cast<uint8_t>(static_cast<double>(s) / n);
        };
        int32_t x = x_begin;
        if (inner_begin < inner_end) {
            for (; x < inner_begin; ++x) general(x);
            InteriorMeans(bottom, top, b, rows * static_cast<uint32_t>(2 * b + 1), x, inner_end, o);
            x = inner_end;
        }
        for (; x < x_end; ++x) general(x);
    }
}

uint32_t* AllocWords(size_t count) {
    return static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t)));
}

}  // namespace

void Morva_IntegralImage8(const uint8_t* src, int32_t width, int32_t height, uint32_t* integral) {
    if (!src || !integral || width < 1 || height < 1) return;
    const size_t w = static_cast<size_t>(width);
    IntegrateRow8<false>(src, nullptr, integral, width);
    for (int32_t y = 1; y < height; ++y)
        IntegrateRow8<true>(src + y * w, integral + (y - 1) * w, integral + y * w, width);
}

void Morva_IntegralImage32(const int32_t* src, int32_t width, int32_t height, uint32_t* integral) {
    if (!src || !integral || width < 1 || height < 1) return;
    IntegrateRows(src, width, height, integral, AsWord());
}

void Morva_IntegralImageU32(const uint32_t* src, int32_t width, int32_t height,
                            uint32_t* integral) {
    if (!src || !integral || width < 1 || height < 1) return;
    IntegrateRows(src, width, height, integral, AsWord());
}

int32_t Morva_IntegralImage8Fast(const uint8_t* src, int32_t width, int32_t height,
                                 uint32_t* column_sums, uint32_t* integral) {
    if (!src || !column_sums || !integral || width < 1 || height < 1) return 0;
    // Entry (x, y) is the previous row's entry plus the row's running sum,
    // which equals the running sum of the column sums; the SIMD row prefix
    // keeps one carry chain per 16 pixels instead of one per 4. The column
    // sums then fall out of the last row.
    Morva_IntegralImage8(src, width, height, integral);
    const uint32_t* last = integral + static_cast<size_t>(height - 1) * static_cast<size_t>(width);
    column_sums[0] = last[0];
    for (int32_t x = 1; x < width; ++x) column_sums[x] = last[x] - last[x - 1];
    return height;
}

void Morva_IntegralImage8ZeroAware(const uint8_t* src, int32_t width, int32_t height,
                                   uint32_t* integral, uint32_t* counts) {
    if (!src || !integral || !counts || width < 1 || height < 1) return;
    Morva_IntegralImage8(src, width, height, integral);
    IntegrateRows(src, width, height, counts, IsNonZero());
}

static int32_t FilterFlat(uint8_t* image, int32_t width, int32_t height, int32_t size,
                          bool interior_only) {
    if (!image || size < 3 || !ValidSize(width, height)) return MORVA_INVALID_ARGUMENT;
    const int32_t b = HalfBox(size);
    const int32_t ring_rows = static_cast<int32_t>(std::min<int64_t>(height, int64_t{2} * b + 2));
    uint32_t* ring = AllocWords(static_cast<size_t>(width) * static_cast<size_t>(ring_rows));
    if (!ring) return Morva_SystemError(errno);
    BoxMeans(image, width, height, b, interior_only, ring, ring_rows);
    std::free(ring);
    return MORVA_OK;
}

int32_t Morva_LowPassImageFlat(uint8_t* image, int32_t width, int32_t height, int32_t size) {
    return FilterFlat(image, width, height, size, true);
}

int32_t Morva_LowPassImageFlatEdge(uint8_t* image, int32_t width, int32_t height, int32_t size) {
    return FilterFlat(image, width, height, size, false);
}

int32_t Morva_LowPassImageFlatEdgeFast_BuildIndexes(int32_t width, int32_t height, int32_t size,
                                                    int32_t (*table)[5]) {
    if (!table || size < 3 || !ValidSize(width, height)) return MORVA_INVALID_ARGUMENT;
    const int32_t b = HalfBox(size);
    int32_t(*e)[5] = table;
    for (int32_t y = 0; y < height; ++y) {
        const int32_t up = std::min(y, b);
        const int32_t down = std::min(b, height - 1 - y);
        const int32_t yb = y + down;
        const int32_t yt = y - up - 1;
        for (int32_t x = 0; x < width; ++x, ++e) {
            const int32_t left = std::min(x, b);
            const int32_t right = std::min(b, width - 1 - x);
            const int32_t xr = x + right;
            const int32_t xl = x - left - 1;
            int32_t count = (up + down + 1) * (left + right + 1);
            (*e)[0] = yb * width + xr;
            (*e)[1] = (yt >= 0 && xl >= 0) ? yt * width + xl : 0;
            (*e)[2] = yt >= 0 ? yt * width + xr : 0;
            (*e)[3] = xl >= 0 ? yb * width + xl : 0;
            if (yt < 0) count |= kMorvaBoxTopOutside;
            if (xl < 0) count |= kMorvaBoxLeftOutside;
            (*e)[4] = count;
        }
    }
    return MORVA_OK;
}

void Morva_LowPassImageFlatEdgeFast(const uint32_t* integral, uint8_t* out, int32_t width,
                                    int32_t height, const int32_t (*table)[5]) {
    if (!integral || !out || !table || width < 1 || height < 1) return;
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < pixels; ++i) {
        const int32_t* e = table[i];
        const uint32_t word = static_cast<uint32_t>(e[4]);
        const uint32_t n = word & kMorvaBoxCountMask;
        uint32_t s = integral[e[0]];
        if (word & (kMorvaBoxTopOutside | kMorvaBoxLeftOutside)) {
            // Border windows: skip the corners that lie in row or column -1.
            if (!(word & kMorvaBoxTopOutside)) s -= integral[e[2]];
            if (!(word & kMorvaBoxLeftOutside)) s -= integral[e[3]];
        } else {
            s = s + integral[e[1]] - integral[e[2]] - integral[e[3]];
        }
        out[i] = n ? static_cast<uint8_t>(s / n) : 0;
    }
}

int32_t Morva_LowPassImageFlatEdgeNoZero(uint8_t* src, int32_t width, int32_t height, int32_t size,
                                         uint8_t* out, uint32_t* integral, uint32_t* counts) {
    if (!src || size < 3 || !ValidSize(width, height)) return MORVA_INVALID_ARGUMENT;
    const size_t w = static_cast<size_t>(width);
    const size_t pixels = w * static_cast<size_t>(height);
    uint32_t* own_integral = nullptr;
    uint32_t* own_counts = nullptr;
    if (!integral) {
        own_integral = static_cast<uint32_t*>(std::calloc(pixels, sizeof(uint32_t)));
        if (!own_integral) return Morva_SystemError(errno);
        integral = own_integral;
    }
    if (!counts) {
        own_counts = static_cast<uint32_t*>(std::calloc(pixels, sizeof(uint32_t)));
        if (!own_counts) {
            const int32_t code = Morva_SystemError(errno);
            std::free(own_integral);
            return code;
        }
        counts = own_counts;
    }
    Morva_IntegralImage8ZeroAware(src, width, height, integral, counts);
    if (!out) out = src;
    const int32_t b = HalfBox(size);
    for (int32_t y = 0; y < height; ++y) {
        const int32_t ya = y - std::min(y, b);
        const int32_t yb = y + std::min(b, height - 1 - y);
        for (int32_t x = 0; x < width; ++x) {
            const size_t i = y * w + x;
            if (src[i] == 0) {
                out[i] = 0;
                continue;
            }
            const int32_t xa = x - std::min(x, b);
            const int32_t xb = x + std::min(b, width - 1 - x);
            // The pixel itself is non-zero, so the count is at least 1.
            const uint32_t n = WindowSum(counts, w, xa, ya, xb, yb);
            out[i] = static_cast<uint8_t>(WindowSum(integral, w, xa, ya, xb, yb) / n);
        }
    }
    std::free(own_counts);
    std::free(own_integral);
    return MORVA_OK;
}

int32_t Morva_LowPassImageGauss(uint8_t* image, int32_t width, int32_t height) {
    if (!image || width < 1 || height < 1 || int64_t{width} * height > INT32_MAX)
        return MORVA_INVALID_ARGUMENT;
    if (width < 3 || height < 3) return MORVA_OK;
    const size_t w = static_cast<size_t>(width);
    uint8_t* tmp = static_cast<uint8_t*>(std::malloc(w * static_cast<size_t>(height)));
    if (!tmp) return Morva_SystemError(errno);
    for (int32_t y = 1; y + 1 < height; ++y) {
        const uint8_t* a = image + (y - 1) * w;
        const uint8_t* c = a + w;
        const uint8_t* e = c + w;
        uint8_t* o = tmp + y * w;
        for (size_t x = 1; x + 1 < w; ++x) {
            const uint32_t s = a[x - 1] + 2u * a[x] + a[x + 1] + 2u * (c[x - 1] + c[x + 1]) +
                               4u * c[x] + e[x - 1] + 2u * e[x] + e[x + 1];
            o[x] = static_cast<uint8_t>(s >> 4);
        }
    }
    for (int32_t y = 1; y + 1 < height; ++y) std::memcpy(image + y * w + 1, tmp + y * w + 1, w - 2);
    std::free(tmp);
    return MORVA_OK;
}

}  // namespace orbel
