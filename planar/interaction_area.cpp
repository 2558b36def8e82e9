/*
 * Projects a panel's stored area into the camera image, derives how large the resampled finger
 * image has to be, and holds the scratch memory of the fingertip search. The rectangle and scale
 * from FindInteractionArea feed SetFingerImageSizeAndAllocs, which acts as the gate: a NaN or zero
 * scale and an empty rectangle are passed on by the first and refused by the second. The two
 * setters rewrite the area under interact_area_mutex. The search buffers are one file-wide set,
 * and FreeFingerAllocs releases them together.
 */
#include "planar/interaction_area.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "planar/stages.h"
#include "planar/tracking.h"
#include "toolkit/base/error.h"
#include "toolkit/geometry/homography.h"

namespace orbel {

namespace {

struct FingerSearchBuffers {
    Morva_Point* outline = nullptr;
    int32_t outline_capacity = 0;
    Morva_MorphoBuffer morpho{nullptr, 0};
};
FingerSearchBuffers search;

// Truncation of a float that may be huge or not finite, held in int32.
int32_t TruncClamped(float v) {
    // Converting a float outside the int32 range is undefined in C++, so both limits are tested
    // before the cast.
    if (!(v > -1e9f)) return -1000000000;  // also NaN
    if (v > 1e9f) return 1000000000;
    return static_cast<int32_t>(v);
}

// Grows a record buffer to n entries (contents need not survive).
template <typename T>
bool GrowBuffer(T** buffer, int32_t* capacity, int32_t n) {
    if (*buffer && *capacity >= n) return true;
    // The new block is obtained before the old one is freed, so a failed calloc leaves the buffer
    // and its capacity as they were.
    T* p = static_cast<T*>(std::calloc(static_cast<size_t>(n), sizeof(T)));
    if (!p) return false;
    std::free(*buffer);
    *buffer = p;
    *capacity = n;
    return true;
}

// The corners are stored as given, not sorted. FindInteractionArea subtracts its margin from the
// first and adds it to the second in x, so corner1 must hold the smaller coordinates for the area
// to grow.
void SetArea(PlanarRecord* r, const Morva_Point2f* c1, const Morva_Point2f* c2) {
    r->interaction_area[0] = c1->x;
    r->interaction_area[1] = c1->y;
    r->interaction_area[2] = c2->x;
    r->interaction_area[3] = c2->y;
}

}  // namespace

float FindInteractionArea(Morva_Rect* rect, Morva_Point2f* polygon, const PlanarRecord* panel,
                          const DetectionFrame* frame) {
    const float m = 2.0f * panel->format.module_size;
    const float* ia = panel->interaction_area;
    const Morva_Point2f metric[4] = {
        {ia[0] - m, ia[1] - m}, {ia[0] - m, ia[3]}, {ia[2] + m, ia[3]}, {ia[2] + m, ia[1] - m}};
    Morva_ApplyHomography(&metric[0].x, panel->metric_to_image.H, &polygon[0].x, 4, 0);
    float minx = 1000000000.0f, miny = 1000000000.0f, maxx = -1000000000.0f, maxy = -1000000000.0f;
    // fmin and fmax skip a NaN operand, so a NaN corner does not show in the bounds; it shows in
    // the scale computed below.
    for (int i = 0; i < 4; ++i) {
        minx = std::fmin(minx, polygon[i].x), maxx = std::fmax(maxx, polygon[i].x);
        miny = std::fmin(miny, polygon[i].y), maxy = std::fmax(maxy, polygon[i].y);
    }
    const int32_t x0 = TruncClamped(minx), y0 = TruncClamped(miny);
    // The added 1 covers the fraction lost by truncation: a right edge at 99.3 gives 100. The
    // rectangle's bounds are inclusive, hence the later limit of width - 1.
    const int32_t x1 = TruncClamped(maxx + 1), y1 = TruncClamped(maxy + 1);
    rect->x0 = x0 > 0 ? x0 : 0;
    rect->y0 = y0 > 0 ? y0 : 0;
    rect->x1 = x1 < frame->width - 1 ? x1 : frame->width - 1;
    rect->y1 = y1 < frame->height - 1 ? y1 : frame->height - 1;
    float scale = 0.0f;
    // The most magnified edge sets the scale, which makes one finger image pixel about one panel
    // unit along that edge. An edge 200 units long seen over 400 camera pixels gives 2.
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        const float image = std::hypot(polygon[j].x - polygon[i].x, polygon[j].y - polygon[i].y);
        const float metric_len = std::hypot(metric[j].x - metric[i].x, metric[j].y - metric[i].y);
        const float s = image / metric_len;
        // A NaN edge makes the whole scale NaN: the caller refuses it.
        if (std::isnan(s)) return s;
        if (s > scale) scale = s;
    }
    const float* T = panel->pose.T;
    const float dx = panel->size_x / 2 - T[3], dy = panel->size_y / 2 - T[7];
    const float d = std::sqrt(dx * dx + dy * dy + T[11] * T[11]);
    // At distance 1000, a panel of 2000 x 1000 units doubles its scale, which roughly halves each
    // side of the finger image.
    if (d > 500.0f && panel->size_x * panel->size_y * 0.000001f >= 1.0f) scale *= d / 500.0f;
    return scale;
}

int32_t SetFingerImageSizeAndAllocs(PlanarRecord* panel, const Morva_Rect* rect, float scale,
                                    int64_t pixels) {
    // Bounds are inclusive, hence the + 1: columns 100 to 299 at scale 2 give floor(99.5 + 1) =
    // 100. An area outside the frame has x1 < x0 and comes out below 1. The values stay double
    // until checked, since a zero scale yields infinity or NaN.
    const double w = std::floor(double(rect->x1 - rect->x0) / scale + 1.0);
    const double h = std::floor(double(rect->y1 - rect->y0) / scale + 1.0);
    // Each side is bounded, and so is the product: the segmentation's buffers
    // hold one camera image.
    if (!(w >= 1.0 && w <= 100000.0 && h >= 1.0 && h <= 100000.0) || w * h > double(pixels)) {
        panel->finger_count = 0;
        return 0;
    }
    const int32_t iw = static_cast<int32_t>(w), ih = static_cast<int32_t>(h);
    const int32_t n = iw * ih;
    if (!GrowBuffer(&panel->finger_labels, &panel->finger_labels_capacity, n) ||
        !GrowBuffer(&panel->finger_image, &panel->finger_image_capacity, n))
        return Morva_SystemError(errno);
    // The size is stored only after both buffers have grown, so a failure leaves the previous
    // size, which the buffers still hold.
    panel->finger_image_width = iw;
    panel->finger_image_height = ih;
    return 1;
}

Morva_Point* FingerOutlineBuffer(int32_t frame_width, int32_t frame_height, int32_t* capacity) {
    if (!search.outline) {
        // A 640 x 480 frame gives 76802 points. Later calls return this same buffer whatever size
        // they pass, so callers must go by *capacity.
        const int64_t n = int64_t(frame_width) * frame_height / 4 + 2;
        if (frame_width < 1 || frame_height < 1 || n > INT32_MAX) return nullptr;
        search.outline = static_cast<Morva_Point*>(std::calloc(size_t(n), sizeof(Morva_Point)));
        if (!search.outline) return nullptr;
        search.outline_capacity = static_cast<int32_t>(n);
    }
    *capacity = search.outline_capacity;
    return search.outline;
}

Morva_MorphoBuffer* FingerMorphoBuffer() {
    return &search.morpho;
}

void FreeFingerAllocs() {
    std::free(search.outline);
    Morva_FreeMorphoBuffer(&search.morpho);
    search = FingerSearchBuffers();
}

int32_t Brenn_SetInteractionAreaByCode(DetectionFrame* a, DetectionFrame* b, const uint8_t* code,
                                       int32_t length, const Morva_Point2f* corner1,
                                       const Morva_Point2f* corner2) {
    const uint8_t len = static_cast<uint8_t>(length);
    if (len < 2 || len > kMaxPanelCode || !code || !corner1 || !corner2) return 0;
    int32_t changed = 0;
    std::lock_guard<std::mutex> lock(interact_area_mutex);
    for (DetectionFrame* f : {b, a}) {
        if (!f) continue;
        for (int32_t i = 0; i < f->panel_count && i < kMaxPlanars; ++i) {
            PlanarRecord& r = f->panels[i];
            // Comparing lengths first keeps a code from matching a longer one that merely starts
            // with it.
            if (r.code_length == len && std::memcmp(r.code, code, len) == 0) {
                SetArea(&r, corner1, corner2);
                changed = 1;
            }
        }
    }
    return changed;
}

int32_t Brenn_SetInteractionAreaByUID(DetectionFrame* a, DetectionFrame* b, int32_t uid,
                                      const Morva_Point2f* corner1, const Morva_Point2f* corner2) {
    if (!corner1 || !corner2) return 0;
    int32_t changed = 0;
    std::lock_guard<std::mutex> lock(interact_area_mutex);
    for (DetectionFrame* f : {b, a}) {
        if (!f) continue;
        for (int32_t i = 0; i < f->panel_count && i < kMaxPlanars; ++i) {
            // The loop goes on after a match, because several records may carry the same uid.
            if (f->panels[i].uid == uid) {
                SetArea(&f->panels[i], corner1, corner2);
                changed = 1;
            }
        }
    }
    return changed;
}

}  // namespace orbel
