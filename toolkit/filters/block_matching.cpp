// Block matching by Nelder-Mead over a sampled, bilinearly interpolated mean
// absolute difference, with a luminance factor for the full form.
#include "toolkit/filters/block_matching.h"

#include <algorithm>
#include <cmath>

#include "toolkit/algebra/simplex.h"
#include "toolkit/base/error.h"

namespace orbel {

namespace {

// Both matchers pass this limit and the tolerance below to the minimiser.
constexpr int32_t kIterations = 100;
constexpr float kTolerance = 1e-4f;
// Cost of a trial that took no sample. It replaces the -1 from MeanDifference, which the minimiser
// would otherwise rank below a perfect match at 0.
constexpr float kNoSampleCost = 200.0f;

bool Finite(float v) {
    return std::isfinite(v);
}

// Gatekeeper of each entry point here; the sampling loops index the images without further checks
// and rely on it. The mask is not tested, since null means that every block pixel counts.
bool ValidJob(const Morva_BmaSetup* job) {
    if (!job || !job->reference || !job->target) return false;
    const int32_t w = job->width, h = job->height;
    if (w < 1 || h < 1 || int64_t{w} * h > INT32_MAX) return false;
    const Morva_Rect& b = job->block;
    // Both corners are inclusive: x0 == x1 is a block one column wide, and x1 may be at most w -
    // 1.
    if (b.x0 < 0 || b.y0 < 0 || b.x0 > b.x1 || b.y0 > b.y1 || b.x1 >= w || b.y1 >= h) return false;
    if (job->step < 1 || job->subdivision < 0) return false;
    if (!Finite(job->left) || !Finite(job->top) || !Finite(job->right) || !Finite(job->bottom) ||
        !Finite(job->prior_x) || !Finite(job->prior_y) || !Finite(job->aspect) ||
        !Finite(job->luminance_tolerance))
        return false;
    // These two extents are divisors in MeanDifference, so zero must be refused here.
    return job->right - job->left + 1.0f > 0.0f && job->bottom - job->top + 1.0f > 0.0f;
}

bool FiniteAll(const float* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!Finite(v[i])) return false;
    return true;
}

// Mean of |factor * target - reference| over the sampled block pixels, or -1
// when no sample was taken.
float MeanDifference(const float* p, const Morva_BmaSetup& job, bool use_factor) {
    const float dx = p[0], dy = p[1], ds = p[2];
    const float fw = job.right - job.left + 1.0f;
    const float fh = job.bottom - job.top + 1.0f;
    // With left 10, right 19 and ds 2, fw is 10, sx 1.2 and, without any shift, ox 9: column 10
    // samples X = 9 and column 19 samples X = 19.8.
    const float sx = (fw + ds) / fw;
    const float sy = (fh + ds * job.aspect) / fh;
    const float ox = job.left + dx + job.prior_x - ds / 2.0f;
    const float oy = job.top + dy + job.prior_y - (ds * job.aspect) / 2.0f;
    const float factor = use_factor ? job.luminance_factor : 1.0f;
    // A sample needs its four neighbours: 0 <= X < width - 1 and likewise Y;
    // the comparisons also drop NaN positions.
    const float x_limit = static_cast<float>(job.width - 1);
    const float y_limit = static_cast<float>(job.height - 1);
    const size_t w = static_cast<size_t>(job.width);
    // The mask covers the block alone, so its rows are block_w long and are indexed from the block
    // corner, unlike the image rows.
    const int32_t block_w = job.block.x1 - job.block.x0 + 1;
    double sum = 0.0;
    int64_t count = 0;
    for (int32_t y = job.block.y0; y <= job.block.y1; y += job.step) {
        const float fy_pos = oy + sy * (static_cast<float>(y) - job.top);
        // Y depends on the row alone, so a row that falls outside is dropped whole.
        if (!(fy_pos >= 0.0f && fy_pos < y_limit)) continue;
        const int32_t iy = static_cast<int32_t>(fy_pos);  // floor, fy_pos >= 0
        const float fy = fy_pos - static_cast<float>(iy);
        const uint8_t* t0 = job.target + iy * w;
        // This row exists because fy_pos < height - 1 keeps iy at height - 2 or less.
        const uint8_t* t1 = t0 + w;
        const uint8_t* ref = job.reference + y * w;
        const uint8_t* mask =
            job.mask ? job.mask + static_cast<size_t>(y - job.block.y0) * block_w : nullptr;
        for (int32_t x = job.block.x0; x <= job.block.x1; x += job.step) {
            if (mask && mask[x - job.block.x0]) continue;
            const float fx_pos = ox + sx * (static_cast<float>(x) - job.left);
            if (!(fx_pos >= 0.0f && fx_pos < x_limit)) continue;
            const int32_t ix = static_cast<int32_t>(fx_pos);
            const float fx = fx_pos - static_cast<float>(ix);
            // Blend along x in both rows, then along y. With fx 0.25 and fy 0.5, an upper pair
            // 100, 200 gives 125, a lower pair 200, 200 gives 200, and v is 162.5.
            const float v = (1.0f - fy) * ((1.0f - fx) * t0[ix] + fx * t0[ix + 1]) +
                            fy * ((1.0f - fx) * t1[ix] + fx * t1[ix + 1]);
            sum += std::fabs(factor * v - static_cast<float>(ref[x]));
            ++count;
        }
    }
    // A mean of absolute values cannot be negative, so -1 is free to mean that nothing was
    // sampled.
    return count ? static_cast<float>(sum / static_cast<double>(count)) : -1.0f;
}

// Round half away from zero, for shifts already bounded to +-2^30.
int64_t RoundShift(float v) {
    // Bounding first keeps the result in range for lround even where long has 32 bits. 2.5 becomes
    // 3 and -2.5 becomes -3.
    const float bounded = std::min(std::max(v, -1073741824.0f), 1073741824.0f);
    return static_cast<int64_t>(std::lround(bounded));
}

// Moves a window bound so that its shifted twin lies in [0, size - 1].
int64_t ShiftIntoImage(int64_t c, int64_t shift, int64_t size) {
    // For c 2 and shift -5 the result is 7, whose twin is 2. At the upper end, c 95 with shift 10
    // and size 100 gives 89, whose twin is 99. A large shift can push the result itself out of the
    // image, so the caller clamps again.
    if (c + shift < 0) return c - shift;
    if (c + shift >= size) return size - 1 - shift;
    return c;
}

}  // namespace

void GetLuminanceFactor(Morva_BmaSetup* job) {
    if (!ValidJob(job)) return;
    const int64_t w = job->width, h = job->height;
    const int64_t bw = job->block.x1 - job->block.x0 + 1;
    const int64_t bh = job->block.y1 - job->block.y0 + 1;
    // A direct caller may pass subdivision 0; taking it as 1 avoids a division by zero.
    const int64_t sub = std::max<int32_t>(job->subdivision, 1);

    // Centres the window: x0 20, bw 40 and sub 4 give xa = 20 + 30 / 2 = 35 and xb = 45. With sub
    // 1, xb is x1 + 1, which the clamp below pulls back when the block touches the image edge.
    int64_t xa = job->block.x0 + (bw * (sub - 1) / sub) / 2;
    int64_t xb = xa + bw / sub;
    int64_t ya = job->block.y0 + (bh * (sub - 1) / sub) / 2;
    int64_t yb = ya + bh / sub;
    // Whole-pixel shifts let the target be read directly, without interpolation; the trials still
    // use the fractional prior.
    const int64_t px = RoundShift(job->prior_x);
    const int64_t py = RoundShift(job->prior_y);

    xa = std::min(std::max<int64_t>(xa, 0), w - 1);
    xb = std::min(std::max<int64_t>(xb, 0), w - 1);
    ya = std::min(std::max<int64_t>(ya, 0), h - 1);
    yb = std::min(std::max<int64_t>(yb, 0), h - 1);
    // Each bound moves on its own, so the two can cross; the window then counts as empty.
    xa = ShiftIntoImage(xa, px, w);
    xb = ShiftIntoImage(xb, px, w);
    ya = ShiftIntoImage(ya, py, h);
    yb = ShiftIntoImage(yb, py, h);
    // Clamp once more so that both the window and its shifted twin lie in the
    // images; a prior shift of about the image size leaves nothing.
    xa = std::max({xa, int64_t{0}, -px});
    xb = std::min({xb, w - 1, w - 1 - px});
    ya = std::max({ya, int64_t{0}, -py});
    yb = std::min({yb, h - 1, h - 1 - py});
    // Set ahead of the early returns, so that a failed estimate leaves a neutral factor and the
    // old normaliser.
    job->luminance_factor = 1.0f;
    if (xa > xb || ya > yb) return;

    const int64_t n = (xb - xa + 1) * (yb - ya + 1);
    int64_t sum_r = 0, sum_t = 0;
    for (int64_t y = ya; y <= yb; ++y) {
        const uint8_t* r = job->reference + y * w;
        // t[x] is the target pixel at (x + px, y + py), the twin of r[x].
        const uint8_t* t = job->target + (y + py) * w + px;
        for (int64_t x = xa; x <= xb; ++x) {
            sum_r += r[x];
            sum_t += t[x];
        }
    }
    if (sum_r == 0 || sum_t == 0) return;
    const float mean_r = static_cast<float>(sum_r) / static_cast<float>(n);
    const float mean_t = static_cast<float>(sum_t) / static_cast<float>(n);

    // Second pass without outliers: values within (0.6, 3) times the mean.
    int64_t kept_r = 0, count_r = 0, kept_t = 0, count_t = 0;
    for (int64_t y = ya; y <= yb; ++y) {
        const uint8_t* r = job->reference + y * w;
        const uint8_t* t = job->target + (y + py) * w + px;
        for (int64_t x = xa; x <= xb; ++x) {
            const float rv = r[x], tv = t[x];
            // Each image is filtered against its own mean, so a position may count in one and not
            // in the other; hence two counts. A mean of 100 keeps values from 61 up.
            if (rv > 0.6f * mean_r && rv < 3.0f * mean_r) {
                kept_r += r[x];
                ++count_r;
            }
            if (tv > 0.6f * mean_t && tv < 3.0f * mean_t) {
                kept_t += t[x];
                ++count_t;
            }
        }
    }
    // Kept values are above 0, so a zero sum means a zero count, which would be a divisor below.
    if (kept_r == 0 || kept_t == 0) return;
    const double filtered_r = static_cast<double>(kept_r) / static_cast<double>(count_r);
    const double filtered_t = static_cast<double>(kept_t) / static_cast<double>(count_t);
    job->normaliser = static_cast<float>(filtered_r);
    const float f = static_cast<float>(filtered_r / filtered_t);
    // Means of 120 and 100 give 1.2, which a tolerance of 0.1 lets stand, while 105 and 100 give
    // 1.05, which becomes 1. The normaliser is kept in both cases.
    job->luminance_factor = std::fabs(f - 1.0f) < job->luminance_tolerance ? 1.0f : f;
}

float SimplexBMAFunc(const float* params, void* user) {
    const Morva_BmaSetup* job = static_cast<const Morva_BmaSetup*>(user);
    if (!params || !ValidJob(job)) return kNoSampleCost;
    float cost = MeanDifference(params, *job, true);
    // Replaced before the division, so this cost is scaled like a real one: with a normaliser of
    // 100 it becomes 2.
    if (cost < 0.0f) cost = kNoSampleCost;
    // A window that was black (or a normaliser the caller left at 0) would
    // divide by zero: the mean then stands undivided.
    const float norm = job->normaliser;
    return (norm > 0.0f && Finite(norm)) ? cost / norm : cost;
}

// Reads neither luminance_factor nor normaliser, so its costs are in grey levels and not on the
// scale of the full form.
float SimplexBMAFuncLight(const float* params, void* user) {
    const Morva_BmaSetup* job = static_cast<const Morva_BmaSetup*>(user);
    if (!params || !ValidJob(job)) return kNoSampleCost;
    const float cost = MeanDifference(params, *job, false);
    return cost < 0.0f ? kNoSampleCost : cost;
}

int32_t Morva_SimplexBMA(float* params, const float* steps, float* best_cost, Morva_BmaSetup* job) {
    if (!params || !steps || !best_cost || !ValidJob(job) || !FiniteAll(params, 3) ||
        !FiniteAll(steps, 3))
        return MORVA_INVALID_ARGUMENT;
    // Remembered before the field is overwritten. The job keeps the 1, so a caller reusing it
    // without compensation must set 0 again.
    const bool no_compensation = job->subdivision == 0;
    if (no_compensation) job->subdivision = 1;
    // Runs even without compensation, because the cost still needs the normaliser; the factor it
    // wrote is then reset to 1, so this order matters.
    GetLuminanceFactor(job);
    if (no_compensation) job->luminance_factor = 1.0f;
    return Morva_Simplexf(params, steps, kIterations, kTolerance, 3, best_cost, job,
                          SimplexBMAFunc);
}

int32_t Morva_SimplexBMA_Light(float* params, const float* steps, int32_t count, float* best_cost,
                               Morva_BmaSetup* job) {
    // Tested first, since count also says how many floats may be read from params and steps.
    if (count != 2 && count != 3) return -1;
    if (!params || !steps || !best_cost || !ValidJob(job) || !FiniteAll(params, count) ||
        !FiniteAll(steps, count))
        return MORVA_INVALID_ARGUMENT;
    // The cost function reads three values, so the minimiser works on a padded copy in three
    // dimensions; for count 2 a start and a step of 0 hold ds at 0.
    float p[3] = {params[0], params[1], count == 3 ? params[2] : 0.0f};
    const float s[3] = {steps[0], steps[1], count == 3 ? steps[2] : 0.0f};
    const int32_t result =
        Morva_Simplexf(p, s, kIterations, kTolerance, 3, best_cost, job, SimplexBMAFuncLight);
    params[0] = p[0];
    params[1] = p[1];
    // With count 2 the caller's array may hold just two floats.
    if (count == 3) params[2] = p[2];
    return result;
}

}  // namespace orbel
