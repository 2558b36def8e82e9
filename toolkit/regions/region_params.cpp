// Region records from one raster scan, list compaction and angular sort.
//
// While a fill scans, each selected record holds exact 64-bit sums in words
// that the fill overwrites when it finishes (the centroid and mean words and
// the caller words): sum x, sum y, sum g, sum x*g in words 1-8 and sum y*g in
// words 18-19; the row of its current span sits in word 22. The sums over
// M - g follow from these (M*n - sum g, M*sum x - sum x*g, ...). With width
// and height below 65536 and fewer than 2^31 pixels no sum can overflow.
#include "toolkit/regions/region_params.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "toolkit/regions/area.h"

namespace orbel {

namespace {

const size_t kSumX = offsetof(Morva_Region, cx);
const size_t kSumY = kSumX + 8;
const size_t kSumG = kSumX + 16;
const size_t kSumXG = kSumX + 24;
const size_t kSumYG = offsetof(Morva_Region, user);
const size_t kSpanRow = offsetof(Morva_Region, user) + 16;

static_assert(kSumXG + 8 <= offsetof(Morva_Region, box_min), "sums end before the box");

inline int64_t Get64(const Morva_Region* r, size_t off) {
    int64_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(r) + off, sizeof v);
    return v;
}

inline void Add64(Morva_Region* r, size_t off, int64_t add) {
    int64_t v = Get64(r, off) + add;
    std::memcpy(reinterpret_cast<char*>(r) + off, &v, sizeof v);
}

inline int32_t Get32(const Morva_Region* r, size_t off) {
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(r) + off, sizeof v);
    return v;
}

inline void Set32(Morva_Region* r, size_t off, int32_t v) {
    std::memcpy(reinterpret_cast<char*>(r) + off, &v, sizeof v);
}

// The area of an image whose sums stay exact (see the top of the file).
bool GetSumArea(int32_t width, int32_t height, int32_t stride, const Morva_Rect* box, Area* a) {
    if (width > 65535 || height > 65535 || int64_t(width) * height > INT32_MAX) return false;
    return GetArea(width, height, stride, box, a);
}

// Closes the record's current span into its row-span area.
inline void CloseSpan(Morva_Region* r) {
    if (r->span_x1 >= r->span_x0) r->span_area += r->span_x1 - r->span_x0 + 1;
}

// Full fill; `full` false gives the reduced record.
template <typename T, bool full>
void Fill(const int32_t* labels, const T* image, int32_t width, int32_t height, const Area& a,
          Morva_Region* items, int32_t count, int32_t first, uint32_t max_label) {
    const int64_t M = sizeof(T) == 1 ? 255 : 65535;
    for (int32_t i = first; i < first + count; ++i) {
        Morva_Region* r = &items[i];
        std::memset(r, 0, sizeof *r);
        r->label = i + 1;
        r->box_min = {width, height};
        r->box_max = {0, 0};
        r->span_x0 = width;
        Set32(r, kSpanRow, -1);
    }
    // Labels first+1 .. hi are counted.
    uint32_t hi = uint32_t(first) + uint32_t(count);
    if (hi > max_label) hi = max_label;
    uint32_t lo = uint32_t(first) + 1;
    for (int32_t y = a.y0; y <= a.y1 && lo <= hi; ++y) {
        const int32_t* lab = labels + y * a.stride;
        const T* val = image + y * a.stride;
        for (int32_t x = a.x0; x <= a.x1; ++x) {
            uint32_t v = uint32_t(lab[x]);
            if (v - lo > hi - lo) continue;
            Morva_Region* r = &items[v - 1];
            int64_t g = val[x];
            if (x < r->box_min.x) r->box_min.x = x;
            if (y < r->box_min.y) r->box_min.y = y;
            if (x > r->box_max.x) r->box_max.x = x;
            if (y > r->box_max.y) r->box_max.y = y;
            r->area += 1;
            Add64(r, kSumX, x);
            Add64(r, kSumY, y);
            Add64(r, kSumG, g);
            if (full) {
                Add64(r, kSumXG, x * g);
                Add64(r, kSumYG, y * g);
                if (Get32(r, kSpanRow) != y) {
                    CloseSpan(r);
                    Set32(r, kSpanRow, y);
                    r->span_x0 = x;
                }
                r->span_x1 = x;  // pixels of a row arrive left to right
            }
        }
    }
    for (int32_t i = first; i < first + count; ++i) {
        Morva_Region* r = &items[i];
        int64_t n = r->area;
        int64_t sx = Get64(r, kSumX), sy = Get64(r, kSumY), sg = Get64(r, kSumG);
        int64_t sxg = full ? Get64(r, kSumXG) : 0, syg = full ? Get64(r, kSumYG) : 0;
        int32_t span_row = Get32(r, kSpanRow);
        std::memset(&r->cx, 0, 8 * sizeof(float));
        std::memset(r->user, 0, sizeof r->user);
        if (full) {
            CloseSpan(r);
            // The scratch words tell the span of the area's last row only.
            if (span_row != a.y1) r->span_x0 = width, r->span_x1 = 0;
        } else {
            r->span_x0 = 0, r->span_x1 = 0;
        }
        if (n == 0) continue;
        double dn = double(n);
        r->cx = float(sx / dn);
        r->cy = float(sy / dn);
        r->mean = float(sg / dn);
        if (!full) continue;
        if (sg != 0) {
            r->gcx = float(double(sxg) / double(sg));
            r->gcy = float(double(syg) / double(sg));
        } else {
            r->gcx = r->cx, r->gcy = r->cy;
        }
        int64_t si = M * n - sg;
        if (si != 0) {
            r->icx = float(double(M * sx - sxg) / double(si));
            r->icy = float(double(M * sy - syg) / double(si));
        } else {
            r->icx = r->cx, r->icy = r->cy;
        }
        r->mean_inv = float(si / dn);
    }
}

// Checks the arguments, fills records first .. first + count - 1 of the list
// and sets its count; false, with nothing changed, when the arguments do not
// describe a fill.
template <typename T, bool full>
bool FillList(const int32_t* labels, const T* image, int32_t width, int32_t height, int32_t stride,
              const Morva_Rect* box, Morva_RegionList* list, int32_t count, int32_t first,
              uint32_t max_label) {
    Area a;
    if (!labels || !image || !list || count < 0 || first < 0 ||
        int64_t(first) + count > INT32_MAX || (count > 0 && !list->items) ||
        !GetSumArea(width, height, stride, box, &a))
        return false;
    Fill<T, full>(labels, image, width, height, a, list->items, count, first, max_label);
    list->count = first + count;
    return true;
}

}  // namespace

int32_t Morva_GetRegionsParam(const int32_t* labels, const uint8_t* image, int32_t width,
                              int32_t height, int32_t stride, const Morva_Rect* box,
                              Morva_RegionList* list, int32_t count, int32_t first,
                              uint32_t max_label) {
    return FillList<uint8_t, true>(labels, image, width, height, stride, box, list, count, first,
                                   max_label)
               ? list->count
               : MORVA_INCOMPLETE_DATA;
}

int32_t Morva_GetRegionsParam16(const int32_t* labels, const uint16_t* image, int32_t width,
                                int32_t height, int32_t stride, const Morva_Rect* box,
                                Morva_RegionList* list, int32_t count, int32_t first,
                                uint32_t max_label) {
    return FillList<uint16_t, true>(labels, image, width, height, stride, box, list, count, first,
                                    max_label)
               ? list->count
               : MORVA_INCOMPLETE_DATA;
}

void Morva_GetRegionsParam16Simple(const int32_t* labels, const uint16_t* image, int32_t width,
                                   int32_t height, int32_t stride, const Morva_Rect* box,
                                   Morva_RegionList* list, int32_t count, int32_t first,
                                   uint32_t max_label) {
    FillList<uint16_t, false>(labels, image, width, height, stride, box, list, count, first,
                              max_label);
}

int32_t Morva_CleanupRegions(int32_t* labels, int32_t width, int32_t height, int32_t stride,
                             const Morva_Rect* box, Morva_RegionList* list) {
    Area a;
    if (!labels || !list || list->count < 0 || (list->count > 0 && !list->items) ||
        !GetSumArea(width, height, stride, box, &a))
        return MORVA_INCOMPLETE_DATA;
    int32_t n = list->count, next = 1;
    for (int32_t i = 0; i < n; ++i) {
        Morva_Region& r = list->items[i];
        r.label = (r.flags & MORVA_REGION_REJECTED) ? 0 : next++;
    }
    for (int32_t y = a.y0; y <= a.y1; ++y) {
        int32_t* lab = labels + y * a.stride;
        for (int32_t x = a.x0; x <= a.x1; ++x) {
            int32_t v = lab[x];
            if (v == 0) continue;
            lab[x] = (v >= 1 && v <= n) ? list->items[v - 1].label : 0;
        }
    }
    Morva_CleanupRegionsFast(list);
    return list->count;
}

void Morva_CleanupRegionsFast(Morva_RegionList* list) {
    if (!list || list->count <= 0 || !list->items) return;
    int32_t kept = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        if (list->items[i].flags & MORVA_REGION_REJECTED) continue;
        if (kept != i) list->items[kept] = list->items[i];
        ++kept;
    }
    list->count = kept;
}

int32_t Morva_AngularRegionSortGW(Morva_RegionList* list) {
    if (!list || (list->count > 0 && !list->items)) return MORVA_INVALID_ARGUMENT;
    int32_t n = list->count;
    if (n < 2) return MORVA_OK;
    errno = 0;
    float* angle = static_cast<float*>(std::malloc(size_t(n) * sizeof(float)));
    if (!angle) return Morva_SystemError(errno);
    Morva_Region* items = list->items;
    long double sx = 0, sy = 0;
    for (int32_t i = 0; i < n; ++i) sx += items[i].gcx, sy += items[i].gcy;
    float cx = float(sx / n), cy = float(sy / n);
    for (int32_t i = 0; i < n; ++i) angle[i] = std::atan2(items[i].gcy - cy, items[i].gcx - cx);
    // Insertion sort: the order of repeated neighbour exchanges on a strictly
    // greater angle, without its passes.
    for (int32_t i = 1; i < n; ++i) {
        float key = angle[i];
        if (!(angle[i - 1] > key)) continue;
        Morva_Region rec = items[i];
        int32_t j = i;
        for (; j > 0 && angle[j - 1] > key; --j) {
            angle[j] = angle[j - 1];
            items[j] = items[j - 1];
        }
        angle[j] = key;
        items[j] = rec;
    }
    std::free(angle);
    return MORVA_OK;
}

}  // namespace orbel
