#include "planar/frames.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "toolkit/base/error.h"

namespace orbel {

namespace {

// Largest image a frame holds: 8192 x 8192, so every buffer's byte count
// fits comfortably and label counts stay in int32.
constexpr int64_t kMaxFramePixels = int64_t(8192) * 8192;

template <typename T>
bool Alloc(T** p, size_t count) {
    *p = static_cast<T*>(std::calloc(count, sizeof(T)));
    return *p != nullptr;
}

bool AllocRegions(Morva_RegionList* list) {
    list->count = 0;
    return Alloc(&list->items, kMaxRegions);
}

void ResetRecord(PlanarRecord* r, const Morva_CalInt* cal, bool fingers) {
    r->uid = 0;
    std::memset(&r->metric_to_image, 0, sizeof r->metric_to_image);
    std::memset(&r->image_to_metric, 0, sizeof r->image_to_metric);
    r->flags = 0;
    r->regions.count = 0;
    Morva_ResetCalibration(&r->pose, cal);
    Morva_ResetCalibration(&r->extrapolated_pose, cal);
    std::memset(r->gl_projection, 0, sizeof r->gl_projection);
    std::memset(r->gl_modelview, 0, sizeof r->gl_modelview);
    std::memset(r->code, 0, sizeof r->code);
    if (fingers) r->finger_count = 0;
}

}  // namespace

int32_t Brenn_AllocFrame(int32_t width, int32_t height, DetectionFrame** out) {
    if (!out || width <= 0 || height <= 0 || int64_t(width) * height > kMaxFramePixels)
        return MORVA_INVALID_ARGUMENT;
    DetectionFrame* f = nullptr;
    if (!Alloc(&f, 1)) return Morva_SystemError(errno);
    *out = f;
    f->width = width;
    f->height = height;
    const size_t n = static_cast<size_t>(width) * height;
    bool ok = Alloc(&f->image, n);
    for (int32_t i = 0; ok && i < kMaxPlanars; ++i) ok = AllocRegions(&f->panels[i].regions);
    ok = ok && Alloc(&f->fid_binary, n) && Alloc(&f->fid_labels, n) && AllocRegions(&f->fid_regions);
    for (int32_t i = 0; ok && i < kMaxPlanars; ++i) ok = AllocRegions(&f->markers[i].regions);
    ok = ok && Alloc(&f->mkr_binary, n) && Alloc(&f->mkr_labels, n) && AllocRegions(&f->mkr_regions);
    return ok ? 0 : Morva_SystemError(errno);
}

void Brenn_FreeFrame(DetectionFrame** frame) {
    if (!frame || !*frame) return;
    DetectionFrame* f = *frame;
    std::free(f->image);
    for (PlanarRecord* set : {f->panels, f->markers}) {
        for (int32_t i = 0; i < kMaxPlanars; ++i) {
            PlanarRecord& r = set[i];
            std::free(r.regions.items);
            std::free(r.finger_image);
            std::free(r.finger_labels);
            r.finger_image_capacity = r.finger_labels_capacity = 0;
        }
    }
    std::free(f->fid_binary);
    std::free(f->fid_labels);
    std::free(f->fid_regions.items);
    std::free(f->mkr_binary);
    std::free(f->mkr_labels);
    std::free(f->mkr_regions.items);
    std::free(f);
    *frame = nullptr;
}

void Brenn_ResetFrame(DetectionFrame* f) {
    if (!f) return;
    for (int32_t i = 0; i < kMaxPlanars; ++i) ResetRecord(&f->panels[i], &f->calibration, true);
    f->panel_count = 0;
    f->fid_regions.count = 0;
    for (int32_t i = 0; i < kMaxPlanars; ++i) ResetRecord(&f->markers[i], &f->calibration, false);
    f->marker_count = 0;
    f->mkr_regions.count = 0;
}

void UpdateCalibration(const Morva_CalInt* cal, DetectionFrame* f) {
    if (!f) return;
    if (cal)
        f->calibration = *cal;
    else
        std::memset(&f->calibration, 0, sizeof f->calibration);
    for (int32_t i = 0; i < kMaxPlanars; ++i) {
        f->panels[i].pose.cal = f->calibration;
        f->markers[i].pose.cal = f->calibration;
    }
}

int32_t GetNewUID(int32_t* counter) {
    const int32_t v = *counter;
    *counter = static_cast<uint32_t>(v) <= 0xFFFFFEu ? v + 1 : 1;
    return v;
}

int32_t Brenn_CleanupObjects(PlanarRecord* records, int32_t count) {
    if (!records) return 0;
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!(records[i].flags & PLANAR_DETECTED)) continue;
        if (i != kept) std::swap(records[i], records[kept]);
        ++kept;
    }
    return kept;
}

int32_t Brenn_ApproximateCalibration(int32_t width, int32_t height, const float* fov,
                                     float pixel_pitch, float focal_length, Morva_CalInt* out) {
    return Morva_SetLinIntCal(width, height, pixel_pitch, focal_length, fov, out);
}

}  // namespace orbel
