/*
 * Looks for one fingertip in a depth frame and leaves it as an ordinary raw item for the later
 * steps. Find3DFinger drives the rest: it checks the registrations, makes the shared work images,
 * resamples the frame into the first, sums that into the second, and scans both for the registered
 * orientations and sizes. A scan that succeeds appends one item, so several candidates may stand
 * in the list until the optional filter has run and the best is kept. The integral must be rebuilt
 * after each resampling, because the scan reads box sums from one image and depths from the other.
 */
#include "engine/finger3d.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/hooks.h"
#include "engine/kalman.h"
#include "engine/registrations.h"
#include "toolkit/filters/integral.h"

namespace orbel {

namespace {

constexpr int32_t kFingerPose = ORBEL_POSE_FINGER3D;
constexpr int32_t kDownsample = 4;
// Columns at the right end of every down-sampled row that hold no depth.
constexpr int32_t kBlankColumns = 11;

// The work images of the current down-sampled size.
struct DepthImages {
    uint8_t* rescaled = nullptr;
    uint32_t* integral = nullptr;
    int32_t width = 0, height = 0;
} work;

// Made for w x h unless they already are; 0 or a negative system error
// (both released then).
int EnsureDepthImages(int32_t w, int32_t h) {
    // Only the size is compared. The images still hold the previous frame here, which is harmless
    // because Resample and BuildIntegralImage overwrite every pixel before the scan.
    if (work.rescaled && work.width == w && work.height == h) return 0;
    FreeDepthImages();
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    work.rescaled = static_cast<uint8_t*>(std::calloc(n, sizeof(uint8_t)));
    work.integral = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
    if (!work.rescaled || !work.integral) {
        // errno is read before the release, since freeing may change it. The release also covers
        // the case where just one of the two allocations failed.
        const int rc = Morva_SystemError(errno);
        FreeDepthImages();
        return rc;
    }
    work.width = w;
    work.height = h;
    return 0;
}

// A box as extents around the candidate (x, y): columns x - l .. x + r,
// rows y - t .. y + b.
struct Box {
    int32_t l, r, t, b;
    // Both edges are inclusive, hence the + 1. A negative extent moves an edge past the candidate:
    // the knuckle box for s = 12, L = 42 has l = 18, r = -6, t = -30, b = 42, so it covers columns
    // x - 18 .. x - 6 and rows y + 30 .. y + 42, which is 13 x 13 = 169 pixels.
    int32_t Area() const { return (l + r + 1) * (t + b + 1); }
    Box Mirrored() const { return {r, l, t, b}; }
};

// The box arrangement of one finger size.
struct Mask {
    Box finger, base, knuckle, left, right, window;
};

// All boxes hang on the tip (x, y) and scale with s and the strip length L. For s = 12, L = 42 the
// finger is 13 x 43, the base 49 x 25 and the window 67 x 79. Every other box lies inside the
// window, so a position whose window fits the image needs no further range check.
Mask MakeMask(int32_t s, int32_t L, bool mirrored) {
    const int32_t hs = s / 2;
    Mask m;
    m.finger = {hs, hs, 0, L};
    m.base = {3 * s, s, -L, 2 * s + L};
    m.knuckle = {s + hs, -hs, -(L - s), L};
    m.left = {3 * s, -hs, 0, L};  // the knuckle box is taken out of it
    m.right = {-hs, 2 * s + hs, 0, L};
    m.window = {3 * s, 2 * s + hs, s, 2 * s + L};
    if (mirrored) {
        for (Box* box : {&m.finger, &m.base, &m.knuckle, &m.left, &m.right, &m.window})
            *box = box->Mirrored();
    }
    return m;
}

int32_t Sum(const uint32_t* ii, int32_t x, int32_t y, int32_t stride, const Box& box) {
    return IntegralBox(ii, x, y, stride, box.l, box.r, box.t, box.b);
}

}  // namespace

void FreeDepthImages() {
    std::free(work.rescaled);
    std::free(work.integral);
    // Nulling the pointers makes a second call harmless and forces the next EnsureDepthImages to
    // allocate again.
    work = DepthImages();
}

void Resample(const uint8_t* src, int32_t width, int32_t height, float near, float far,
              uint8_t* dst) {
    const int32_t w = width / kDownsample, h = height / kDownsample;
    // One mapping per input level, computed as the per-sample formula would.
    uint8_t level[256];
    // Level 0 means no depth. It is set apart because the formula would divide by zero, and it
    // ends as dark as the far limit.
    level[0] = 0;
    for (int v = 1; v < 256; ++v) {
        // Example with near 0.15 and far 0.815: v = 51 gives d = 0.5 and g = 255 - 255 * 0.35 /
        // 0.665 = 120.8, stored as 120. Values above 170 are nearer than the near limit and clamp
        // to 255.
        const float d = 2550.0f / static_cast<float>(v) * 0.01f;
        const float g = 255.0f - 255.0f * (d - near) / (far - near);
        level[v] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, g)));
    }
    // A row narrower than the blank strip keeps nothing and is cleared whole; without the max, the
    // memset below would start before the row.
    const int32_t kept = std::max(0, w - kBlankColumns);
    for (int32_t i = 0; i < h; ++i) {
        const uint8_t* row = src + static_cast<size_t>(kDownsample) * i * width;
        uint8_t* out = dst + static_cast<size_t>(i) * w;
        for (int32_t j = 0; j < kept; ++j) out[j] = level[row[kDownsample * j]];
        std::memset(out + kept, 0, static_cast<size_t>(w - kept));
    }
}

void BuildIntegralImage(const uint8_t* img, uint32_t* ii, int32_t width, int32_t height) {
    Morva_IntegralImage8(img, width, height, ii);
}

int32_t IntegralBox(const uint32_t* ii, int32_t x, int32_t y, int32_t stride, int32_t l, int32_t r,
                    int32_t t, int32_t b) {
    const int32_t x0 = x - l, x1 = x + r, y0 = y - t, y1 = y + b;
    const uint32_t* bottom = ii + static_cast<size_t>(y1) * stride;
    uint32_t sum = bottom[x1];
    // The strips left of and above the box are taken off and their common corner is added back. At
    // column 0 or row 0 there is no such strip, and the look-up would read outside the row or the
    // image.
    if (x0 > 0) sum -= bottom[x0 - 1];
    if (y0 > 0) {
        const uint32_t* top = ii + static_cast<size_t>(y0 - 1) * stride;
        sum -= top[x1];
        if (x0 > 0) sum += top[x0 - 1];
    }
    return static_cast<int32_t>(sum);
}

float EstimateDepth(const uint8_t* img, int32_t x, int32_t y, int32_t stride, int32_t l, int32_t r,
                    int32_t t, int32_t b, float near, float far) {
    // Weighting each level by itself lets near pixels dominate. Levels 200, 100 and 0 give 50000 /
    // 300 = 166.7, a depth of about 0.38 between the limits 0.15 and 0.815, where the plain mean
    // of 100 would give 0.55.
    int64_t s1 = 0, s2 = 0;
    for (int32_t row = y - t; row <= y + b; ++row) {
        const uint8_t* p = img + static_cast<size_t>(row) * stride;
        for (int32_t col = x - l; col <= x + r; ++col) {
            const int32_t v = p[col];
            s1 += v;
            s2 += v * v;
        }
    }
    const float mean = s1 > 0 ? static_cast<float>(static_cast<double>(s2) / s1) : 0.0f;
    return near + (far - near) * (255.0f - mean) / 255.0f;
}

void FullIntegralMaskLookup(int32_t slot, const uint32_t* ii, const uint8_t* img, int32_t width,
                            int32_t height, int32_t s, float length_factor, VobItemList* out,
                            int32_t th, float near, float far, uint32_t orientation,
                            float depth_min, float depth_max) {
    if (orientation != ORI_90 && orientation != ORI_90_MIRRORED) return;
    // A full list has no free entry for the item pointer taken below.
    if (out->count >= kCurrentItemCapacity) return;
    const bool mirrored = orientation == ORI_90_MIRRORED;
    const int32_t L = static_cast<int32_t>(std::lround(s * length_factor));
    const int32_t hs = s / 2;
    const Mask m = MakeMask(s, L, mirrored);
    const float area_f = static_cast<float>(m.finger.Area());
    const float area_b = static_cast<float>(m.base.Area());
    const float area_k = static_cast<float>(m.knuckle.Area());
    // The knuckle box lies within the left box, so its area and its sum are both taken out to
    // leave only the background beside the strip.
    const float area_left = static_cast<float>(m.left.Area() - m.knuckle.Area());
    const float area_right = static_cast<float>(m.right.Area());
    const float area_inner = area_f + area_b + area_k;
    const float area_outer = static_cast<float>(m.window.Area()) - area_inner;
    const float thf = static_cast<float>(th);

    // These limits keep the window inside the image. For s = 12, L = 42 and height 120, y runs
    // from 12 to 53, and 53 + 66 = 119 is the last row. An image too small for the window gives an
    // empty range and no item.
    const int32_t y_begin = s, y_end = height - (2 * s + L);
    const int32_t x_begin = mirrored ? 2 * s + hs : 3 * s;
    const int32_t x_end = mirrored ? width - 3 * s : width - (2 * s + hs);
    const Box tip = {s / 4, s / 4, 0, L / 2};

    float best = 0.0f;
    bool found = false;
    VobItem* item = &out->items[out->count];
    for (int32_t y = y_begin; y < y_end; ++y) {
        for (int32_t x = x_begin; x < x_end; ++x) {
            const int32_t f = Sum(ii, x, y, width, m.finger);
            const int32_t base = Sum(ii, x, y, width, m.base);
            const int32_t k = Sum(ii, x, y, width, m.knuckle);
            const float mf = f / area_f, mb = base / area_b;
            // The tolerance is uneven: with th = 76 the base may be brighter than the finger by
            // about 12.7 levels, but the finger brighter than the base by about 25.3.
            if (mb - mf > thf / 6 || mf - mb > thf / 3) continue;
            const float ml = (Sum(ii, x, y, width, m.left) - k) / area_left;
            if (mb - ml < thf || mf - ml < thf) continue;
            const float mr = Sum(ii, x, y, width, m.right) / area_right;
            if (mf - mr < thf) continue;
            const int32_t inner = f + base + k;
            const float mi = inner / area_inner;
            const float mo = (Sum(ii, x, y, width, m.window) - inner) / area_outer;
            // The weights add up to 5, so the score stays in grey levels and can be compared with
            // th. Differences of 100, 105 and 95 with mi - mo = 110 give (300 + 220) / 5 = 104.
            const float score =
                ((mb - ml) + (mf - ml) + (mf - mr) + 2 * std::max(0.0f, mi - mo)) / 5;
            // An equal score passes, so among equals the later position in scan order wins.
            if (score < thf || score < best) continue;
            const Box& bb = m.base;
            // This reads every pixel of the base box, so it is left until the cheap integral tests
            // have passed. A depth out of range is dropped before best is raised and cannot shut
            // out a weaker position that is in range.
            const float depth = EstimateDepth(img, x, y, width, bb.l, bb.r, bb.t, bb.b, near, far);
            if (!(depth >= depth_min && depth <= depth_max)) continue;

            std::memset(item, 0, sizeof(*item));
            // The box is a square around the tip in full frame pixels, not the whole finger. For x
            // = 50, s = 12 it spans columns 152 .. 248, a side of 97.
            const int32_t box[4] = {kDownsample * (x - s), kDownsample * (y - s),
                                    kDownsample * (x + s), kDownsample * (y + s)};
            for (int i = 0; i < 4; ++i) {
                item->box[i] = box[i];
                item->box_f[i] = static_cast<float>(box[i]);
            }
            const float side = static_cast<float>(2 * kDownsample * s + 1);
            item->area = side * side;
            item->weight = score;
            item->stages = 1.0f;
            item->pose = kFingerPose;
            item->best_slot = slot;
            item->scores[slot] = 6.0f;
            item->flags = ITEM_FINGER3D | orientation;
            item->depth = depth;
            item->tip_depth =
                EstimateDepth(img, x, y, width, tip.l, tip.r, tip.t, tip.b, near, far);
            best = score;
            found = true;
        }
    }
    // The entry may have been rewritten many times during the scan; only now does it become part
    // of the list.
    if (found) ++out->count;
}

void Best3DFingerOnly(VobItemList* list) {
    if (list->count == 0) return;
    uint32_t best = 0;
    for (uint32_t i = 1; i < list->count; ++i) {
        if (list->items[i].weight > list->items[best].weight) best = i;
    }
    if (best != 0) list->items[0] = list->items[best];
    list->count = 1;
}

int Find3DFinger(Vob* vob, const uint8_t* pixels, int32_t width, int32_t height, VobItemList* out) {
    if (!vob || !pixels || !out) return MORVA_INVALID_ARGUMENT;
    // Emptied before the early returns, so a frame without a registration or detector reports no
    // finger instead of the previous one.
    out->count = 0;
    const PoseRegistration* reg = PoseRegistrationOf(vob, kFingerPose);
    int32_t registered = 0;
    for (int i = 0; i < 6; ++i) registered += reg->counts[i];
    if (registered == 0) return 0;
    const int32_t slot = FindFirstDetectorIndex(vob, kFingerPose, DET_FINGER3D);
    if (slot < 0) return 0;

    const int32_t w = width / kDownsample, h = height / kDownsample;
    if (w < 1 || h < 1) return 0;
    const int rc = EnsureDepthImages(w, h);
    if (rc != 0) return rc;
    Resample(pixels, width, height, kFinger3DNear, kFinger3DFar, work.rescaled);
    BuildIntegralImage(work.rescaled, work.integral, w, h);

    // The index of a count is also the shift of its orientation bit. Orientations the mask look-up
    // does not handle return at once, so at most four items arise: two sizes in two orientations.
    for (int i = 0; i < 6; ++i) {
        if (reg->counts[i] == 0) continue;
        for (int32_t s : kFinger3DSizes) {
            FullIntegralMaskLookup(slot, work.integral, work.rescaled, w, h, s,
                                   kFinger3DLengthFactor, out, kFinger3DContrast, kFinger3DNear,
                                   kFinger3DFar, ORI_0 << i, kFinger3DDepthMin, kFinger3DDepthMax);
        }
    }
    int filtered = 0;
    if ((vob->flags & (VOB_FLAG_TRACKING | VOB_FLAG_FILTERING)) ==
        (VOB_FLAG_TRACKING | VOB_FLAG_FILTERING)) {
        // The filter sees all candidates, before the choice below reduces them to one. A negative
        // result ends the call with the list uncut and the items not set up.
        filtered = KalmanFilter(vob, &vob->history, out, ITEM_FINGER3D);
        if (filtered < 0) return filtered;
    }
    Best3DFingerOnly(out);
    SetupNewItems(vob, out, ITEM_FINGER3D);
    return filtered;
}

}  // namespace orbel
