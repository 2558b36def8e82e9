// Item block matching with pose masks (see object_bma.h).
#include "engine/object_bma.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/pose_tables.h"
#include "toolkit/filters/block_matching.h"

namespace orbel {

namespace {

// Bits of a rule's kind. Without kRectangle the shape is a triangle, without kLower it sits at the
// top, without kRight at the left; 0x110 is thus a lower right triangle and 0x11 a lower left
// rectangle.
enum : int32_t { kRectangle = 0x1, kLower = 0x10, kRight = 0x100 };

// a is the column and b the row where the shape ends or begins, both measured from the top left of
// the reference box, even for right and lower shapes.
struct MaskRule {
    int32_t pose, kind, a, b;
};

// Corner areas of each pose's box, in the pose's reference size; ended by pose 0.
const MaskRule kBmaMask[] = {
    {7, 0x0, 40, 60},      {7, 0x11, 185, 250},   {8, 0x0, 100, 80},     {8, 0x10, 150, 235},
    {8, 0x101, 300, 50},   {8, 0x110, 180, 230},  {9, 0x0, 80, 90},      {9, 0x10, 140, 240},
    {9, 0x110, 160, 200},  {9, 0x101, 210, 55},   {10, 0x0, 50, 70},     {10, 0x110, 200, 145},
    {10, 0x101, 155, 35},  {11, 0x100, 175, 65},  {11, 0x10, 110, 305},  {11, 0x111, 180, 320},
    {12, 0x0, 175, 120},   {12, 0x100, 240, 50},  {12, 0x110, 265, 170}, {36, 0x10, 60, 280},
    {36, 0x111, 250, 135}, {13, 0x0, 110, 65},    {13, 0x110, 190, 90},  {14, 0x0, 220, 55},
    {14, 0x111, 250, 205}, {14, 0x100, 235, 110}, {20, 0x1, 50, 163},    {20, 0x10, 80, 363},
    {20, 0x100, 230, 283}, {20, 0x110, 235, 313}, {21, 0x0, 140, 115},   {21, 0x100, 220, 115},
    {21, 0x110, 115, 230}, {22, 0x0, 60, 210},    {22, 0x10, 60, 255},   {22, 0x110, 205, 230},
    {22, 0x101, 135, 105}, {23, 0x0, 235, 100},   {23, 0x0, 135, 180},   {23, 0x100, 275, 120},
    {23, 0x110, 280, 285}, {32, 0x0, 30, 35},     {32, 0x110, 270, 100}, {32, 0x101, 165, 30},
    {40, 0x0, 175, 120},   {40, 0x100, 240, 50},  {40, 0x110, 265, 170}, {41, 0x0, 40, 60},
    {41, 0x11, 185, 250},  {0, 0, 0, 0},
};

// Reference size {ref_w, ref_h} of the rules, per pose code 7 .. 44; zero: no mask.
const int32_t kBmaMaskRef[kPoseCodeCount][2] = {
    {320, 267}, {463, 278}, {463, 278}, {259, 290}, {303, 446}, {373, 423},  // 7..12
    {290, 275}, {416, 272}, {0, 0},     {0, 0},     {0, 0},     {0, 0},      // 13..18
    {0, 0},     {278, 463}, {380, 308}, {267, 467}, {404, 368}, {0, 0},      // 19..24
    {0, 0},     {0, 0},     {0, 0},     {0, 0},     {0, 0},     {0, 0},      // 25..30
    {0, 0},     {412, 270}, {0, 0},     {0, 0},     {0, 0},     {267, 320},  // 31..36
    {0, 0},     {0, 0},     {0, 0},     {373, 423}, {320, 267}, {0, 0},      // 37..42
    {0, 0},     {0, 0},                                                      // 43..44
};

// Both ends are inclusive and clipped to the row. A range that is empty after clipping writes
// nothing, which the callers use for zero-width triangle rows.
void Fill(uint8_t* row, int from, int to_inclusive, int w) {
    from = std::max(from, 0);
    to_inclusive = std::min(to_inclusive, w - 1);
    if (to_inclusive >= from)
        std::memset(row + from, 255, static_cast<size_t>(to_inclusive - from + 1));
}

// Marks one corner shape, adding to what is already set. The divisions by Y and h - Y cannot meet
// zero: upper rows exist only when Y > 0, lower rows only when Y < h. With X = 40 and Y = 60, an
// upper left triangle covers columns 0 to 39 on row 0, 0 to 19 on row 30 and just column 0 on row
// 59.
void ApplyRule(uint8_t* mask, int w, int h, int32_t kind, int32_t X, int32_t Y) {
    const bool lower = kind & kLower, right = kind & kRight, rect = kind & kRectangle;
    const int r0 = lower ? Y : 0, r1 = lower ? h : Y;
    for (int r = std::max(r0, 0); r < std::min(r1, h); ++r) {
        uint8_t* row = mask + static_cast<size_t>(r) * w;
        if (rect) {
            if (right)
                Fill(row, X, w - 1, w);
            else
                Fill(row, 0, X - 1, w);
            continue;
        }
        if (!lower) {  // upper triangles, full width on the top row
            const int i = r;
            if (right)
                Fill(row, X + i * (w - X) / Y, w - 1, w);
            else
                Fill(row, 0, X - i * X / Y - 1, w);
        } else {  // lower triangles, widening downwards
            // Counted from the split row, where k = 0 marks nothing; the width then grows towards
            // the bottom corner.
            const int k = r - Y;
            if (right)
                Fill(row, w - k * (w - X) / (h - Y), w - 1, w);
            else
                Fill(row, 0, k * X / (h - Y) - 1, w);
        }
    }
}

}  // namespace

void MaskRect(uint8_t* mask, int w, int h, int pose, uint32_t flags) {
    if (!mask || w <= 0 || h <= 0 || pose < kFirstPoseCode || pose > kLastPoseCode) return;
    const int32_t ref_w = kBmaMaskRef[pose - kFirstPoseCode][0];
    const int32_t ref_h = kBmaMaskRef[pose - kFirstPoseCode][1];
    if (ref_w == 0 || ref_h == 0) return;
    for (const MaskRule* rule = kBmaMask; rule->pose != 0; ++rule) {
        if (rule->pose != pose) continue;
        // Scaled from the reference size to this box, rounding down: for pose 7 in a 160 x 133
        // box, the rule 40, 60 becomes X = 160 * 40 / 320 = 20 and Y = 133 * 60 / 267 = 29. The
        // 64-bit product keeps large boxes from overflowing.
        const int32_t X = static_cast<int32_t>(static_cast<int64_t>(w) * rule->a / ref_w);
        const int32_t Y = static_cast<int32_t>(static_cast<int64_t>(h) * rule->b / ref_h);
        ApplyRule(mask, w, h, rule->kind, X, Y);
    }
    // Mirrored upright: the same shapes measured from the right edge. The
    // flip itself, so the integer divisions put no column differently.
    if (flags & ORI_0_MIRRORED) {
        for (int r = 0; r < h; ++r)
            std::reverse(mask + static_cast<size_t>(r) * w, mask + static_cast<size_t>(r + 1) * w);
    }
}

// Marks the child's area in the parent's mask, from half a child height above it down to the last
// row, widening by one column per row on one side. It must follow MaskRect, whose mirroring would
// otherwise flip this area too, although it is already in image orientation.
void MaskChild(uint8_t* mask, int w, int h, const VobItem* parent, const VobItem* child) {
    if (!mask || !parent || !child || w <= 0 || h <= 0) return;
    const int32_t cx0 = child->box[0], cy0 = child->box[1], cx1 = child->box[2],
                  cy1 = child->box[3];
    const int32_t px0 = parent->box[0], py0 = parent->box[1];
    const int32_t cw = cx1 + 1 - cx0, hc = cw / 2;
    const int32_t r0 = std::max(0, (cy0 - py0) - (cy1 + 1 - cy0) / 2);
    if (parent->flags & ORI_0) {
        // For a parent at (100, 100) and a child spanning 120..139 by 110..129, r0 is 0, c0 is 10
        // and c1 is 40, so row t covers columns 10 to 40 + t. The other branch fixes the right
        // edge at 49 and moves the left one outwards from 19.
        const int32_t c0 = std::max(0, cx0 - px0 - hc), c1 = c0 + cw + hc;
        for (int32_t t = 0; r0 + t < h; ++t)
            Fill(mask + static_cast<size_t>(r0 + t) * w, c0, std::min(c1 + t, w - 1), w);
    } else {
        const int32_t c1 = std::min(cx1 - px0 + hc, w - 1), c0 = c1 - cw - hc;
        for (int32_t t = 0; r0 + t < h; ++t)
            Fill(mask + static_cast<size_t>(r0 + t) * w, std::max(c0 - t, 0), c1, w);
    }
}

// Follows the earlier item's box into the current image and moves item there. The cost tells the
// outcomes apart: 0 with an untouched item for the excluded kinds, -1 for unusable input or a
// refused search, -2 for too large a change of size, otherwise the search's best value. The return
// value is non-zero only when the mask cannot be allocated. Every exit before the final update
// leaves item as it was.
int ObjectBMA(Vob* vob, const VobItem* earlier, VobItem* item, const uint8_t* prev_pixels,
              const uint8_t* cur_pixels, int width, int height, const VobItem* child, float* cost) {
    (void)vob;
    *cost = 0.0f;
    const uint32_t never = ITEM_MOTION | ITEM_FINGER3D;
    if ((earlier->flags & never) || (item->flags & never)) return 0;

    const int32_t* eb = earlier->box;
    const float* ef = earlier->box_f;
    const int32_t bw = eb[2] - eb[0] + 1, bh = eb[3] - eb[1] + 1;
    if (width <= 0 || height <= 0 || bw <= 0 || bh <= 0 || !prev_pixels || !cur_pixels) {
        *cost = -1.0f;
        return 0;
    }
    const float few = ef[2] - ef[0] + 1.0f;
    Morva_BmaSetup job{};
    job.block = Morva_Rect{eb[0], eb[1], eb[2], eb[3]};
    job.left = ef[0], job.top = ef[1], job.right = ef[2], job.bottom = ef[3];
    job.prior_x = item->dx, job.prior_y = item->dy;
    // Grows with the block's share of the image width: a 160 pixel block in a 640 pixel image
    // gives 2, and small blocks stay at 1.
    job.step = std::max(1, 8 * bw / width);
    job.aspect = (ef[3] - ef[1] + 1.0f) / few;
    job.width = width, job.height = height;
    job.reference = prev_pixels, job.target = cur_pixels;
    job.luminance_tolerance = 0.005f;
    job.subdivision = 2;

    uint8_t* mask = nullptr;
    // If any of these flag bits is set, no mask is built and job.mask keeps its initial value.
    if ((earlier->flags & 0x3c0000u) == 0) {
        mask = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(bw) * bh, 1));
        if (!mask) return errno ? -errno : -12;
        MaskRect(mask, bw, bh, earlier->pose, earlier->flags);
        MaskChild(mask, bw, bh, earlier, child);
        job.mask = mask;
    }

    float params[3] = {0, 0, 0};
    // The first step in size is half the width difference between the two items: 200 against 210
    // gives 5. Equal widths would give a zero step and leave the simplex flat in that direction,
    // so 2% of the width, at least 2, takes over; here that is 4.
    float ds = ((item->box_f[2] - item->box_f[0] + 1.0f) - few) * 0.5f;
    if (std::fabs(ds) < 0.1f || !std::isfinite(ds)) ds = std::max(2.0f, 0.02f * few);
    const float steps[3] = {std::max(2.0f, 0.05f * few),
                            std::max(2.0f, 0.05f * (ef[3] - ef[1] + 1.0f)), ds};
    float best = 0.0f;
    const int32_t r = Morva_SimplexBMA(params, steps, &best, &job);
    // The search is the mask's last user, so it is freed before the result is judged and no later
    // exit has to do it. Of job, only the aspect is read afterwards.
    std::free(mask);
    if (r < 0 || r > 100) {  // refused job (block outside the image, bad box): no match
        *cost = -1.0f;
        return 0;
    }
    *cost = best;
    // params[2] is the change in width, and the ratio may reach 1.15 either way: a 200 pixel block
    // may grow by about 30 or shrink by about 26. The negated test also rejects NaN.
    const float F = few / (few + params[2]);
    if (!(F >= 0.8695652173913044f && F <= 1.15f)) {
        *cost = -2.0f;
        return 0;
    }
    // The search began from item's own displacement as its prior, so its result is a correction
    // added to it. The new box is the earlier one moved by the total, not item's old box.
    item->dx += params[0];
    item->dy += params[1];
    const float half = params[2] * 0.5f;
    // Half the width change goes to each side, and the aspect scales it for top and bottom, so the
    // proportions hold: a change of 10 at aspect 1.5 moves the sides by 5 and the top and bottom
    // by 7.5.
    float b[4] = {ef[0] + item->dx - half, ef[1] + item->dy - half * job.aspect,
                  ef[2] + item->dx + half, ef[3] + item->dy + half * job.aspect};
    // Even entries are x and odd ones y, each limited to the last pixel because the boxes are
    // inclusive. Only the box is clipped; dx and dy keep the full displacement.
    for (int i = 0; i < 4; ++i) {
        const float limit = static_cast<float>((i % 2 == 0 ? width : height) - 1);
        b[i] = std::min(std::max(b[i], 0.0f), limit);
        item->box_f[i] = b[i];
        item->box[i] = static_cast<int32_t>(std::lround(b[i]));
    }
    return 0;
}

}  // namespace orbel
