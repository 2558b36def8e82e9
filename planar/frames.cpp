/*
 * Manages the memory and the per-image life cycle of a detection frame. A frame gets its
 * image-sized buffers and one large block of regions, which is cut into equal slices, one for each
 * region list. A reset zeroes counts and per-analysis fields but leaves the buffers and slices
 * attached, so the same frame can serve image after image. The calibration block stored in the
 * frame survives a reset, which hands it to the poses again.
 */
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

// Region stores of a frame: one per panel and marker record, and two for
// the searches.
constexpr size_t kRegionStores = 2 * kMaxPlanars + 2;

// Hands the list its slice of the shared block and moves the cursor on by kMaxRegions records.
// There may be no more calls than kRegionStores, or the last slice would lie outside the block.
void AttachRegions(Morva_RegionList* list, Morva_Region** next) {
    list->count = 0;
    list->items = *next;
    *next += kMaxRegions;
}

void ResetRecord(PlanarRecord* r, const Morva_CalInt* cal, bool fingers) {
    r->uid = 0;
    std::memset(&r->metric_to_image, 0, sizeof r->metric_to_image);
    std::memset(&r->image_to_metric, 0, sizeof r->image_to_metric);
    r->flags = 0;
    // Only the count is zeroed; items must keep pointing at the record's slice, which a reset does
    // not attach again.
    r->regions.count = 0;
    Morva_ResetCalibration(&r->pose, cal);
    Morva_ResetCalibration(&r->extrapolated_pose, cal);
    std::memset(r->gl_projection, 0, sizeof r->gl_projection);
    std::memset(r->gl_modelview, 0, sizeof r->gl_modelview);
    std::memset(r->code, 0, sizeof r->code);
    if (fingers) r->finger_count = 0;
}

}  // namespace

// The product is formed in 64 bits because 32 bits could not hold it: 65536 x 65536 is 2^32, whose
// low 32 bits are 0 and would pass the limit.
int32_t Brenn_AllocFrame(int32_t width, int32_t height, DetectionFrame** out) {
    if (!out || width <= 0 || height <= 0 || int64_t(width) * height > kMaxFramePixels)
        return MORVA_INVALID_ARGUMENT;
    DetectionFrame* f = nullptr;
    if (!Alloc(&f, 1)) return Morva_SystemError(errno);
    *out = f;
    f->width = width;
    f->height = height;
    const size_t n = static_cast<size_t>(width) * height;
    // The region stores are not cleared: every list starts empty and its
    // records are written before they are counted (clearing 25 MB would cost
    // more than the rest of a start).
    f->region_store = static_cast<Morva_Region*>(std::malloc(kRegionStores * kMaxRegions * sizeof(Morva_Region)));
    // The chain stops at the first failure. Buffers behind it keep the null of the zero-filled
    // frame, so Brenn_FreeFrame can release a partial frame.
    const bool ok = Alloc(&f->image, n) && f->region_store &&
                    Alloc(&f->fid_binary, n) && Alloc(&f->fid_labels, n) && Alloc(&f->mkr_binary, n) &&
                    Alloc(&f->mkr_labels, n);
    if (f->region_store) {
        Morva_Region* next = f->region_store;
        for (int32_t i = 0; i < kMaxPlanars; ++i) AttachRegions(&f->panels[i].regions, &next);
        AttachRegions(&f->fid_regions, &next);
        for (int32_t i = 0; i < kMaxPlanars; ++i) AttachRegions(&f->markers[i].regions, &next);
        AttachRegions(&f->mkr_regions, &next);
    }
    return ok ? 0 : Morva_SystemError(errno);
}

void Brenn_FreeFrame(DetectionFrame** frame) {
    if (!frame || !*frame) return;
    DetectionFrame* f = *frame;
    std::free(f->image);
    // Fingertip buffers hang on the single records and are freed one by one, whereas the region
    // lists are slices of region_store and must not be freed themselves.
    for (PlanarRecord* set : {f->panels, f->markers}) {
        for (int32_t i = 0; i < kMaxPlanars; ++i) {
            PlanarRecord& r = set[i];
            std::free(r.finger_image);
            std::free(r.finger_labels);
            r.finger_image_capacity = r.finger_labels_capacity = 0;
        }
    }
    std::free(f->fid_binary);
    std::free(f->fid_labels);
    std::free(f->mkr_binary);
    std::free(f->mkr_labels);
    std::free(f->region_store);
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

// The value before the step is returned. After 0xFFFFFF the counter goes to 1, not 0; a negative
// counter, being large when read as unsigned, also restarts at 1.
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
        // Swapping instead of copying keeps each region slice and fingertip buffer in exactly one
        // record; a copy would leave two records sharing them, to be freed twice. With records 1
        // and 3 of 0..3 detected, the order becomes 1, 3, 2, 0 and 2 is returned.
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
