// Two-pass union-find labelling over the process-wide tables RL.
//
// The unconditional first pass works on runs: a run of foreground pixels in
// one row takes the root of the labelled pixels above it (columns a-1..b+1),
// uniting their trees, or a new label; its length is added to the root's
// count. New labels are handed out in raster order, so the smallest label of
// every tree is its region's first pixel; the single-call labellers use that
// to number the regions straight from the tables. The binary single calls
// go further: their first pass keeps the runs in a list instead of the label
// image, and the label image is written once, run by run, with the final
// labels. Entries of parent and size are initialised when a label is handed
// out, so that Init costs nothing per labelling.
#include "toolkit/regions/labelling.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "toolkit/regions/area.h"

namespace orbel {

Morva_LabelTables* RL = nullptr;

namespace {

int64_t AreaPixels(const Area& a) {
    return int64_t(a.x1 - a.x0 + 1) * (a.y1 - a.y0 + 1);
}

inline int32_t GetRoot(int32_t* parent, int32_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// Unites two roots by size without adding a pixel; a tie goes to `ra`.
inline int32_t UniteRoots(int32_t* parent, uint32_t* size, int32_t ra, int32_t rb) {
    if (ra == rb) return ra;
    if (size[ra] >= size[rb]) {
        parent[rb] = ra;
        size[ra] += size[rb];
        return ra;
    }
    parent[ra] = rb;
    size[rb] += size[ra];
    return rb;
}

// The pixel joins both trees: the pixel union of the two labels.
inline int32_t Merge(int32_t* parent, uint32_t* size, int32_t a, int32_t b) {
    int32_t r = UniteRoots(parent, size, GetRoot(parent, a), GetRoot(parent, b));
    size[r] += 1;
    return r;
}

// Unites two trees without a pixel (seam joins and further links of a pixel).
inline void ZipMerge(int32_t* parent, uint32_t* size, int32_t a, int32_t b) {
    if (a == b) return;
    UniteRoots(parent, size, GetRoot(parent, a), GetRoot(parent, b));
}

// Grows the tables to at least `needed` entries; their contents need not
// survive. On failure the tables are left empty (capacity 0).
int32_t GrowTables(int64_t needed) {
    if (!RL) {
        RL = static_cast<Morva_LabelTables*>(std::calloc(1, sizeof(Morva_LabelTables)));
        if (!RL) return Morva_SystemError(errno);
    }
    if (RL->capacity >= needed) return MORVA_OK;
    std::free(RL->parent);
    std::free(RL->lut);
    std::free(RL->size);
    RL->parent = nullptr, RL->lut = nullptr, RL->size = nullptr;
    RL->capacity = 0, RL->limit = 0;
    size_t n = size_t(needed);
    errno = 0;
    // parent is zeroed so that a stray look-up of a label never handed out
    // still ends at a root.
    int32_t* parent = static_cast<int32_t*>(std::calloc(n, sizeof(int32_t)));
    int32_t* lut = static_cast<int32_t*>(std::calloc(n, sizeof(int32_t)));
    uint32_t* size = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
    if (!parent || !lut || !size) {
        int err = errno;
        std::free(parent);
        std::free(lut);
        std::free(size);
        return Morva_SystemError(err);
    }
    RL->parent = parent, RL->lut = lut, RL->size = size;
    RL->capacity = int32_t(needed);
    return MORVA_OK;
}

// Sets up the tables for a labelling that may use labels below `limit`.
int32_t Prepare(int64_t limit) {
    int32_t rc = GrowTables(limit);
    if (rc != MORVA_OK) return rc;
    RL->limit = int32_t(limit);
    RL->parent[0] = 0, RL->parent[1] = 1;
    RL->size[0] = 0, RL->size[1] = 0;
    RL->lut[0] = 0, RL->lut[1] = 0;
    return MORVA_OK;
}

int64_t RuleCapacity(int32_t width, int32_t height) {
    int64_t c = (int64_t(width) + 1) / 2 * height + 2;
    return c < 1024 ? 1024 : c;
}

// Largest image whose conditional labelling still has int32 labels.
bool SizeFits(int32_t width, int32_t height) {
    return width > 0 && height > 0 && int64_t(width) * height + 2 <= INT32_MAX;
}

// Checks shared by the first passes; `range` is the most labels the pass can
// hand out. Returns 0 or the pass's failure code.
int32_t CheckPass(const void* image, const int32_t* labels, int32_t width, int32_t height,
                  int32_t stride, const Morva_Rect* box, uint32_t* start, bool conditional,
                  Area* a) {
    if (!image || !labels || !GetArea(width, height, stride, box, a)) return MORVA_INCOMPLETE_DATA;
    if (!RL || RL->capacity == 0) return MORVA_UNINITIALIZED;
    if (*start < 2) *start = 2;
    int64_t range = conditional ? AreaPixels(*a)
                                : Morva_Reglabel_MaxLabels(a->x1 - a->x0 + 1, a->y1 - a->y0 + 1);
    if (int64_t(*start) + range > RL->limit) return MORVA_MAX_REACHED;
    return MORVA_OK;
}

// One row of the area as bits (bit i: pixel x0 + i equals 1), with zero
// bits past the row and one zero word after it, so that the seeks below
// stop at the row's end without a bound check per word.
struct RowBits {
    uint64_t* bits;
    int32_t width, words;

    void Load(const uint8_t* s) {
        int32_t i = 0;
        for (; i + 64 <= width; i += 64) {
#if defined(__SSE2__)
            const __m128i one = _mm_set1_epi8(1);
            uint64_t w = 0;
            for (int q = 0; q < 4; ++q) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16 * q));
                w |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, one)))) << (16 * q);
            }
            bits[i >> 6] = w;
#else
            uint64_t w = 0;
            for (int b = 0; b < 64; ++b) w |= uint64_t(s[i + b] == 1) << b;
            bits[i >> 6] = w;
#endif
        }
        Tail(s, i);
    }
    void Load(const int32_t* s) {
        Tail(s, 0);
    }

    template <typename T>
    void Tail(const T* s, int32_t i) {
        for (int32_t k = i >> 6; k <= words; ++k) bits[k] = 0;
        for (; i < width; ++i) bits[i >> 6] |= uint64_t(s[i] == 1) << (i & 63);
    }

    // First position at or after x whose bit is set (clear); width if none.
    int32_t NextSet(int32_t x) const {
        int32_t k = x >> 6;
        uint64_t m = bits[k] & (~0ull << (x & 63));
        while (!m) {
            if (++k >= words) return width;
            m = bits[k];
        }
        return (k << 6) + __builtin_ctzll(m);
    }
    int32_t NextClear(int32_t x) const {
        int32_t k = x >> 6;
        uint64_t m = ~bits[k] & (~0ull << (x & 63));
        while (!m) m = ~bits[++k];
        int32_t p = (k << 6) + __builtin_ctzll(m);
        return p < width ? p : width;
    }
};

// Joins a run [first, last] of the current row to the labelled pixels
// above it (columns first-1 .. last+1 within the area): the root of their
// united trees, or 0 when there are none.
inline int32_t RootAbove(int32_t* parent, uint32_t* size, const int32_t* up, const Area& a,
                         int32_t first, int32_t last) {
    int32_t lo = first > a.x0 ? first - 1 : first;
    int32_t hi = last < a.x1 ? last + 1 : last;
    int32_t root = 0, prev = 0;
    for (int32_t u = lo; u <= hi; ++u) {
        int32_t l = up[u];
        if (l != 0 && l != prev) {
            int32_t r = GetRoot(parent, l);
            root = root == 0 ? r : UniteRoots(parent, size, root, r);
        }
        prev = l;
    }
    return root;
}

// A run of `pixels` foreground pixels joins the tree `root`, or starts a new
// tree under label `next` when root is 0. Returns the run's root.
inline int32_t AddRun(int32_t* parent, uint32_t* size, int32_t root, int32_t& next,
                      uint32_t pixels) {
    if (root == 0) {
        root = next++;
        parent[root] = root;
        size[root] = 0;
    }
    size[root] += pixels;
    return root;
}

struct Run {
    int32_t x0, x1;  // inclusive columns
    int32_t label;   // provisional label, a root when the run was made
};

// Joins a run [first, last] of the current row to the runs of the row above
// that touch it (x0 <= last+1 and x1 >= first-1): the root of their united
// trees, or 0 when there are none. The runs above, above[j] .. above[end-1],
// are in column order and the current row's runs come left to right: `j`
// moves on to the first run above that may still touch a later run.
inline int32_t RootOfRunsAbove(int32_t* parent, uint32_t* size, const Run* above, int32_t end,
                               int32_t& j, int32_t first, int32_t last) {
    while (j < end && above[j].x1 < first - 1) ++j;
    int32_t root = 0, k = j;
    for (; k < end && above[k].x0 <= last + 1; ++k) {
        int32_t r = GetRoot(parent, above[k].label);
        root = root == 0 ? r : UniteRoots(parent, size, root, r);
    }
    // The last run above may reach the next run of this row too.
    if (k > j) j = k - 1;
    return root;
}

// Rows up to this many pixels are scanned through a row bitmask and run
// lists on the stack (about 50 KB); wider ones pixel by pixel.
const int32_t kStackRowWords = 64;

// Unconditional first pass over runs of pixels equal to 1.
template <typename T>
int32_t BaseBinary(const T* image, int32_t* labels, const Area& a, int32_t next) {
    int32_t* parent = RL->parent;
    uint32_t* size = RL->size;
    int32_t aw = a.x1 - a.x0 + 1;
    if (aw <= kStackRowWords * 64) {
        uint64_t bits[kStackRowWords + 1];
        Run runs[2][kStackRowWords * 32 + 1];
        RowBits row{bits, aw, (aw + 63) / 64};
        int32_t prev_n = 0;
        for (int32_t y = a.y0; y <= a.y1; ++y) {
            int32_t* lab = labels + y * a.stride;
            row.Load(image + y * a.stride + a.x0);
            // The source may be the label image: read the row before clearing it.
            std::memset(lab + a.x0, 0, size_t(aw) * sizeof(int32_t));
            const Run* prev = runs[(y - a.y0 + 1) & 1];
            Run* cur = runs[(y - a.y0) & 1];
            int32_t n = 0, j = 0, x = 0;
            while ((x = row.NextSet(x)) < aw) {
                int32_t first = a.x0 + x;
                x = row.NextClear(x);
                int32_t last = a.x0 + x - 1;
                int32_t root = RootOfRunsAbove(parent, size, prev, prev_n, j, first, last);
                root = AddRun(parent, size, root, next, uint32_t(last - first + 1));
                for (int32_t i = first; i <= last; ++i) lab[i] = root;
                cur[n++] = Run{first, last, root};
            }
            prev_n = n;
        }
        return next - 1;
    }
    for (int32_t y = a.y0; y <= a.y1; ++y) {
        const T* src = image + y * a.stride;
        int32_t* lab = labels + y * a.stride;
        const int32_t* up = y > a.y0 ? lab - a.stride : nullptr;
        int32_t x = a.x0;
        while (x <= a.x1) {
            if (src[x] != 1) {
                lab[x++] = 0;
                continue;
            }
            int32_t first = x;
            while (x <= a.x1 && src[x] == 1) ++x;
            int32_t last = x - 1;
            int32_t root = up ? RootAbove(parent, size, up, a, first, last) : 0;
            root = AddRun(parent, size, root, next, uint32_t(last - first + 1));
            for (int32_t i = first; i <= last; ++i) lab[i] = root;
        }
    }
    return next - 1;
}

// Conditional first pass. `thr(v)` gives the join threshold of a pixel of
// value v; a neighbour u joins when u != 0 and |u - v| < thr(v).
template <typename T, typename Thr>
int32_t BaseCond(const T* image, int32_t* labels, const Area& a, int32_t next, Thr thr) {
    int32_t* parent = RL->parent;
    uint32_t* size = RL->size;
    for (int32_t y = a.y0; y <= a.y1; ++y) {
        const T* src = image + y * a.stride;
        int32_t* lab = labels + y * a.stride;
        bool has_up = y > a.y0;
        const T* usrc = has_up ? src - a.stride : src;
        const int32_t* up = has_up ? lab - a.stride : lab;
        for (int32_t x = a.x0; x <= a.x1; ++x) {
            int32_t v = src[x];
            if (v == 0) {
                lab[x] = 0;
                continue;
            }
            int32_t t = thr(v);
            auto joined = [v, t](int32_t u) { return u != 0 && std::abs(u - v) < t; };
            int32_t j[4];
            int n = 0;
            if (x > a.x0 && joined(src[x - 1])) j[n++] = lab[x - 1];
            if (has_up) {
                if (x > a.x0 && joined(usrc[x - 1])) j[n++] = up[x - 1];
                if (joined(usrc[x])) j[n++] = up[x];
                if (x < a.x1 && joined(usrc[x + 1])) j[n++] = up[x + 1];
            }
            int32_t out = 0;
            for (int i = 1; i < n; ++i) {
                if (j[i - 1] == j[i]) continue;
                if (out == 0)
                    out = Merge(parent, size, j[i - 1], j[i]);
                else
                    ZipMerge(parent, size, j[i - 1], j[i]);
            }
            if (out == 0) {
                if (n == 0) {
                    out = next++;
                    parent[out] = out;
                    size[out] = 1;
                } else {
                    out = GetRoot(parent, j[0]);
                    size[out] += 1;
                }
            }
            lab[x] = out;
        }
    }
    return next - 1;
}

struct FixedThreshold {
    int32_t t;
    int32_t operator()(int32_t) const { return t; }
};

// Threshold on a line through two (level, threshold) points, clamped.
struct LineThreshold {
    float slope;
    int32_t low_level, low_threshold;
    int32_t operator()(int32_t v) const {
        float f = slope * float(v - low_level) + float(low_threshold);
        if (!(f > 0.0f)) return 0;
        if (f >= 65535.0f) return 65535;
        return int32_t(f + 0.5f);
    }
};

LineThreshold MakeLine(uint16_t low_level, uint16_t high_level, uint16_t low_threshold,
                       uint16_t high_threshold) {
    LineThreshold l;
    l.slope = low_level == high_level ? 0.0f
                                      : (float(high_threshold) - float(low_threshold)) /
                                            (float(high_level) - float(low_level));
    l.low_level = low_level;
    l.low_threshold = low_threshold;
    return l;
}

// Grows the run scratch for an aw x ah area; false when memory runs out
// (errno set), the old scratch then still being valid.
bool GrowRuns(int32_t aw, int32_t ah) {
    int64_t runs = (int64_t(aw) + 1) / 2 * ah;
    if (runs > RL->run_capacity) {
        void* p = std::malloc(size_t(runs) * sizeof(Run));
        if (!p) return false;
        std::free(RL->runs);
        RL->runs = p;
        RL->run_capacity = runs;
    }
    if (ah + 1 > RL->row_capacity) {
        int32_t* p = static_cast<int32_t*>(std::malloc(size_t(ah + 1) * sizeof(int32_t)));
        if (!p) return false;
        std::free(RL->row_runs);
        RL->row_runs = p;
        RL->row_capacity = ah + 1;
    }
    int32_t words = (aw + 63) / 64 + 1;
    if (words > RL->bits_capacity) {
        uint64_t* p = static_cast<uint64_t*>(std::malloc(size_t(words) * sizeof(uint64_t)));
        if (!p) return false;
        std::free(RL->row_bits);
        RL->row_bits = p;
        RL->bits_capacity = words;
    }
    return true;
}

// First pass of the binary single calls: runs into the scratch, trees and
// counts into the tables. Returns the last label handed out.
template <typename T>
int32_t CollectRuns(const T* image, const Area& a) {
    int32_t* parent = RL->parent;
    uint32_t* size = RL->size;
    Run* runs = static_cast<Run*>(RL->runs);
    int32_t* row_runs = RL->row_runs;
    int32_t n = 0, next = 2, prev_begin = 0, prev_end = 0;
    RowBits row{RL->row_bits, a.x1 - a.x0 + 1, (a.x1 - a.x0 + 64) / 64};
    for (int32_t y = a.y0; y <= a.y1; ++y) {
        row.Load(image + y * a.stride + a.x0);
        row_runs[y - a.y0] = n;
        int32_t row_begin = n, j = prev_begin, x = 0;
        while ((x = row.NextSet(x)) < row.width) {
            int32_t first = a.x0 + x;
            x = row.NextClear(x);
            int32_t last = a.x0 + x - 1;
            int32_t root = RootOfRunsAbove(parent, size, runs, prev_end, j, first, last);
            root = AddRun(parent, size, root, next, uint32_t(last - first + 1));
            runs[n++] = Run{first, last, root};
        }
        prev_begin = row_begin;
        prev_end = n;
    }
    row_runs[a.y1 - a.y0 + 1] = n;
    return next - 1;
}

// Writes the final labels (lut of each run's label) and the background of
// the area, once per pixel.
void WriteRuns(int32_t* labels, const Area& a) {
    const Run* runs = static_cast<const Run*>(RL->runs);
    const int32_t* row_runs = RL->row_runs;
    const int32_t* lut = RL->lut;
    size_t row_bytes = size_t(a.x1 - a.x0 + 1) * sizeof(int32_t);
    for (int32_t y = a.y0; y <= a.y1; ++y) {
        int32_t* lab = labels + y * a.stride;
        // Clearing the whole row first and overwriting the runs while the
        // row is in cache beats clearing each gap on its own.
        std::memset(lab + a.x0, 0, row_bytes);
        for (int32_t i = row_runs[y - a.y0]; i < row_runs[y - a.y0 + 1]; ++i) {
            const Run& r = runs[i];
            int32_t v = lut[r.label];
            for (int32_t p = r.x0; p <= r.x1; ++p) lab[p] = v;
        }
    }
}

// Numbers the regions of one finished pass straight from the tables (the
// smallest label of a tree is its region's first pixel) into lut; the
// result of BuildFirstLut, ApplyLut and BuildSecondLut. Returns the count.
int32_t NumberRegions(int32_t last, uint32_t min_size, uint32_t max_size) {
    int32_t* parent = RL->parent;
    int32_t* lut = RL->lut;
    const uint32_t* size = RL->size;
    lut[0] = 0, lut[1] = 0;
    if (last >= 2) std::memset(lut + 2, 0, size_t(last - 1) * sizeof(int32_t));
    int32_t next = 1;
    for (int32_t l = 2; l <= last; ++l) {
        int32_t r = GetRoot(parent, l);
        if (size[r] < min_size || size[r] > max_size) continue;
        if (lut[r] == 0) lut[r] = next++;
        lut[l] = lut[r];
    }
    return next - 1;
}

// Binary single call: runs, numbering, one write of the label image.
template <typename T>
int32_t LabelBinary(const T* image, int32_t* labels, int32_t width, int32_t height, int32_t stride,
                    const Morva_Rect* box, uint32_t min_size, uint32_t max_size, int32_t* count) {
    Area a;
    if (!image || !labels || !count || !SizeFits(width, height) ||
        !GetArea(width, height, stride, box, &a))
        return MORVA_INVALID_ARGUMENT;
    int32_t rc = Prepare(RuleCapacity(width, height));
    if (rc != MORVA_OK) return rc;
    errno = 0;
    if (!GrowRuns(a.x1 - a.x0 + 1, a.y1 - a.y0 + 1)) return Morva_SystemError(errno);
    int32_t last = CollectRuns(image, a);
    *count = NumberRegions(last, min_size, max_size);
    WriteRuns(labels, a);
    return MORVA_OK;
}

// Numbers the regions of one finished pass and relabels the area.
int32_t Finish(int32_t* labels, const Area& a, int32_t last, uint32_t min_size, uint32_t max_size) {
    int32_t n = NumberRegions(last, min_size, max_size);
    const int32_t* lut = RL->lut;
    int32_t w = a.x1 - a.x0 + 1;
    if (a.x0 == 0 && w == a.stride) {
        int32_t* p = labels + a.y0 * a.stride;
        size_t pixels = size_t(w) * size_t(a.y1 - a.y0 + 1);
        for (size_t i = 0; i < pixels; ++i) p[i] = lut[p[i]];
    } else {
        for (int32_t y = a.y0; y <= a.y1; ++y) {
            int32_t* p = labels + y * a.stride;
            for (int32_t x = a.x0; x <= a.x1; ++x) p[x] = lut[p[x]];
        }
    }
    return n;
}

// Conditional single call: validate, size the tables for a label per pixel
// of the area, first pass, number.
template <typename T, typename Thr>
int32_t LabelCond(const T* image, int32_t* labels, int32_t width, int32_t height, int32_t stride,
                  const Morva_Rect* box, uint32_t min_size, uint32_t max_size, Thr thr,
                  int32_t* count) {
    Area a;
    if (!image || !labels || !count || !SizeFits(width, height) ||
        !GetArea(width, height, stride, box, &a))
        return MORVA_INVALID_ARGUMENT;
    int64_t need = RuleCapacity(width, height);
    int64_t range = AreaPixels(a) + 2;
    if (range > need) need = range;
    int32_t rc = Prepare(need);
    if (rc != MORVA_OK) return rc;
    int32_t last = BaseCond(image, labels, a, 2, thr);
    *count = Finish(labels, a, last, min_size, max_size);
    return MORVA_OK;
}

template <typename T>
void ZipperT(const T* image, int32_t* labels, int32_t width, int32_t height, int32_t stride,
             int32_t row, int32_t threshold) {
    if (!RL || RL->capacity == 0 || !labels || width <= 0 || height <= 0 || row < 1 ||
        row >= height)
        return;
    std::ptrdiff_t s = stride < width ? width : stride;
    const int32_t* up = labels + (row - 1) * s;
    const int32_t* lo = labels + row * s;
    const T* uv = image ? image + (row - 1) * s : nullptr;
    const T* lv = image ? image + row * s : nullptr;
    int32_t limit = RL->limit;
    int32_t* parent = RL->parent;
    uint32_t* size = RL->size;
    for (int32_t x = 0; x < width; ++x) {
        int32_t c = lo[x];
        if (c <= 1 || c >= limit) continue;
        int32_t xa = x > 0 ? x - 1 : 0;
        int32_t xb = x < width - 1 ? x + 1 : x;
        for (int32_t u = xa; u <= xb; ++u) {
            int32_t l = up[u];
            if (l <= 1 || l >= limit) continue;
            if (image) {
                int32_t pu = uv[u], pv = lv[x];
                if (pu == 0 || std::abs(pu - pv) >= threshold) continue;
            }
            ZipMerge(parent, size, c, l);
        }
    }
}

}  // namespace

int32_t Morva_Reglabel_Init(int32_t width, int32_t height, uint32_t* capacity) {
    if (!SizeFits(width, height)) return MORVA_INVALID_ARGUMENT;
    int64_t c = RuleCapacity(width, height);
    int32_t rc = Prepare(c);
    if (rc != MORVA_OK) return rc;
    if (capacity) *capacity = uint32_t(c);
    return MORVA_OK;
}

void Morva_Reglabel_Free() {
    if (!RL) return;
    std::free(RL->parent);
    std::free(RL->lut);
    std::free(RL->size);
    std::free(RL->runs);
    std::free(RL->row_runs);
    std::free(RL->row_bits);
    std::free(RL);
    RL = nullptr;
}

int32_t Morva_Reglabel_Base8(const uint8_t* image, int32_t* labels, int32_t width, int32_t height,
                             int32_t stride, const Morva_Rect* box, uint32_t start) {
    Area a;
    int32_t rc = CheckPass(image, labels, width, height, stride, box, &start, false, &a);
    return rc != MORVA_OK ? rc : BaseBinary(image, labels, a, int32_t(start));
}

int32_t Morva_Reglabel_Base32(const int32_t* image, int32_t* labels, int32_t width, int32_t height,
                              int32_t stride, const Morva_Rect* box, uint32_t start) {
    Area a;
    int32_t rc = CheckPass(image, labels, width, height, stride, box, &start, false, &a);
    return rc != MORVA_OK ? rc : BaseBinary(image, labels, a, int32_t(start));
}

int32_t Morva_Reglabel_Base8Cond(const uint8_t* image, int32_t* labels, int32_t width,
                                 int32_t height, int32_t stride, const Morva_Rect* box,
                                 uint32_t start, uint8_t threshold) {
    Area a;
    int32_t rc = CheckPass(image, labels, width, height, stride, box, &start, true, &a);
    return rc != MORVA_OK ? rc
                          : BaseCond(image, labels, a, int32_t(start), FixedThreshold{threshold});
}

int32_t Morva_Reglabel_Base16Cond(const uint16_t* image, int32_t* labels, int32_t width,
                                  int32_t height, int32_t stride, const Morva_Rect* box,
                                  uint32_t start, uint16_t threshold) {
    Area a;
    int32_t rc = CheckPass(image, labels, width, height, stride, box, &start, true, &a);
    return rc != MORVA_OK ? rc
                          : BaseCond(image, labels, a, int32_t(start), FixedThreshold{threshold});
}

int32_t Morva_Reglabel_Base16CondMultiLevel(const uint16_t* image, int32_t* labels, int32_t width,
                                            int32_t height, int32_t stride, const Morva_Rect* box,
                                            uint32_t start, uint16_t low_level, uint16_t high_level,
                                            uint16_t low_threshold, uint16_t high_threshold) {
    Area a;
    int32_t rc = CheckPass(image, labels, width, height, stride, box, &start, true, &a);
    if (rc != MORVA_OK) return rc;
    return BaseCond(image, labels, a, int32_t(start),
                    MakeLine(low_level, high_level, low_threshold, high_threshold));
}

void Morva_Reglabel_Zipper(int32_t* labels, int32_t width, int32_t height, int32_t stride,
                           int32_t row) {
    ZipperT<uint8_t>(nullptr, labels, width, height, stride, row, 0);
}

void Morva_Reglabel_Zipper8Cond(const uint8_t* image, int32_t* labels, int32_t width,
                                int32_t height, int32_t stride, int32_t row, uint8_t threshold) {
    if (image) ZipperT(image, labels, width, height, stride, row, threshold);
}

void Morva_Reglabel_Zipper16Cond(const uint16_t* image, int32_t* labels, int32_t width,
                                 int32_t height, int32_t stride, int32_t row, uint16_t threshold) {
    if (image) ZipperT(image, labels, width, height, stride, row, threshold);
}

void Morva_Reglabel_BuildFirstLut(uint32_t first, uint32_t last, uint32_t min_size,
                                  uint32_t max_size) {
    if (!RL || RL->capacity == 0) return;
    int32_t* lut = RL->lut;
    // Entries 0 and 1 are 0 from Init on; writing them only when they are not
    // keeps concurrent box jobs from racing on them.
    if (lut[0] != 0) lut[0] = 0;
    if (lut[1] != 0) lut[1] = 0;
    if (first < 2) first = 2;
    if (last >= uint32_t(RL->limit)) last = uint32_t(RL->limit) - 1;
    int32_t* parent = RL->parent;
    const uint32_t* size = RL->size;
    for (uint32_t l = first; l <= last; ++l) {
        int32_t r = GetRoot(parent, int32_t(l));
        lut[l] = (size[r] >= min_size && size[r] <= max_size) ? r : 0;
    }
}

void Morva_Reglabel_ApplyLut(int32_t* labels, int32_t width, int32_t height, int32_t stride,
                             const Morva_Rect* box) {
    Area a;
    if (!RL || RL->capacity == 0 || !labels || !GetArea(width, height, stride, box, &a)) return;
    const int32_t* lut = RL->lut;
    uint32_t limit = uint32_t(RL->limit);
    for (int32_t y = a.y0; y <= a.y1; ++y) {
        int32_t* p = labels + y * a.stride;
        for (int32_t x = a.x0; x <= a.x1; ++x) {
            uint32_t l = uint32_t(p[x]);
            p[x] = l < limit ? lut[l] : 0;
        }
    }
}

int32_t Morva_Reglabel_BuildSecondLut(const int32_t* labels, int32_t width, int32_t height,
                                      int32_t stride, const Morva_Rect* box, int32_t first,
                                      int32_t entries) {
    Area a;
    if (!labels || !GetArea(width, height, stride, box, &a)) return MORVA_INCOMPLETE_DATA;
    if (!RL || RL->capacity == 0) return MORVA_UNINITIALIZED;
    int32_t* lut = RL->lut;
    int32_t cap = RL->limit;
    if (entries > RL->capacity) entries = RL->capacity;
    if (entries > 0) std::memset(lut, 0, size_t(entries) * sizeof(int32_t));
    int32_t next = first > 0 ? first : 1;
    for (int32_t y = a.y0; y <= a.y1; ++y) {
        const int32_t* p = labels + y * a.stride;
        int32_t seen = 0;  // neighbours mostly repeat a label: look each run up once
        for (int32_t x = a.x0; x <= a.x1; ++x) {
            int32_t l = p[x];
            if (l == seen) continue;
            seen = l;
            if (l > 1 && l < cap && lut[l] == 0) lut[l] = next++;
        }
    }
    return next - first;
}

int32_t Morva_RegionLabeling8(const uint8_t* image, int32_t* labels, int32_t width, int32_t height,
                              int32_t stride, const Morva_Rect* box, uint32_t min_size,
                              uint32_t max_size, int32_t* count) {
    return LabelBinary(image, labels, width, height, stride, box, min_size, max_size, count);
}

int32_t Morva_RegionLabeling32(const int32_t* image, int32_t* labels, int32_t width, int32_t height,
                               int32_t stride, const Morva_Rect* box, uint32_t min_size,
                               uint32_t max_size, int32_t* count) {
    return LabelBinary(image, labels, width, height, stride, box, min_size, max_size, count);
}

int32_t Morva_RegionLabeling8Cond(const uint8_t* image, int32_t* labels, int32_t width,
                                  int32_t height, int32_t stride, const Morva_Rect* box,
                                  uint32_t min_size, uint32_t max_size, uint8_t threshold,
                                  int32_t* count) {
    return LabelCond(image, labels, width, height, stride, box, min_size, max_size,
                     FixedThreshold{threshold}, count);
}

int32_t Morva_RegionLabeling16Cond(const uint16_t* image, int32_t* labels, int32_t width,
                                   int32_t height, int32_t stride, const Morva_Rect* box,
                                   uint32_t min_size, uint32_t max_size, uint16_t threshold,
                                   int32_t* count) {
    return LabelCond(image, labels, width, height, stride, box, min_size, max_size,
                     FixedThreshold{threshold}, count);
}

int32_t Morva_RegionLabeling16CondMultiLevel(const uint16_t* image, int32_t* labels, int32_t width,
                                             int32_t height, int32_t stride, const Morva_Rect* box,
                                             uint32_t min_size, uint32_t max_size,
                                             uint16_t low_level, uint16_t high_level,
                                             uint16_t low_threshold, uint16_t high_threshold,
                                             int32_t* count) {
    return LabelCond(image, labels, width, height, stride, box, min_size, max_size,
                     MakeLine(low_level, high_level, low_threshold, high_threshold), count);
}

}  // namespace orbel
