// Image pyramid: level sizes, source tables, refill and the build cycle
// (see pyramid.h for the variants and the result codes).
#include "cascade/pyramid.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <opencv2/core/core_c.h>

namespace orbel {
namespace {

// Keeps a stack of ever smaller 8-bit copies of a frame, each in four variants: plain, mirrored,
// turned, and both. A build call allocates the levels and works out, per level pixel, which frame
// byte it copies; no pixels move then. Callers mark the variants they want, and the update call
// refills just those from the current frame and clears the marks. The tables hold byte offsets, so
// they depend on the frame's size, row step and angle, and a change in one of these means new
// tables or a new pyramid.
constexpr double kPi = 3.14159265358979323846;
// Radians below which a table is built without rotation (and holds no -1).
constexpr float kNoRotation = 0.000001f;
// Angle changes up to this (degrees) keep the tables.
constexpr double kAngleTolerance = 0.001;

float ToRadians(float degrees) {
    return static_cast<float>((degrees / 180.0) * kPi);
}

// Uses the same threshold as BuildLut, so that SimpleResize takes the upright path exactly for
// tables that were built upright.
bool IsRotated(float degrees) {
    return std::fabs(ToRadians(degrees)) >= kNoRotation;
}

// Nulls each pointer as well as freeing it: AllocImage and AllocLut skip slots that are already
// filled, so a stale pointer would be taken for a live buffer.
void ReleaseLevelImages(noctil_level_t* lv) {
    for (int k = 0; k < 4; ++k) {
        if (lv->images[k]) cvReleaseImage(&lv->images[k]);
        lv->images[k] = nullptr;
        std::free(lv->tables[k]);
        lv->tables[k] = nullptr;
    }
}

// Frame checks shared by build and refill: 8-bit, one channel, sane size and
// row step, addressable with int32 table entries.
bool FrameUsable(const IplImage* image) {
    if (image->nChannels != 1 || image->depth != IPL_DEPTH_8U) return false;
    if (image->width < 1 || image->height < 1 || image->widthStep < image->width) return false;
    // A table entry is a byte offset into the frame, so the whole frame has to stay within int32
    // range. The product is taken in 64 bits to keep the check itself from overflowing.
    return static_cast<int64_t>(image->widthStep) * image->height <= INT32_MAX;
}

// Level count from the width alone: floor(ln W / ln step) - floor(ln 12 / ln step).
// -1 when it does not fit an int32.
int64_t LevelCount(int width, double step) {
    const double ls = std::log(step);
    // For width 640 and step 1.2 this is floor(35.44) - floor(13.63) = 35 - 13 = 22 levels.
    const double n =
        std::floor(std::log(static_cast<double>(width)) / ls) - std::floor(std::log(12.0) / ls);
    // Written as a negated comparison so that NaN is refused along with values that are too large.
    if (!(n < static_cast<double>(INT32_MAX))) return -1;
    return n < 1.0 ? 0 : static_cast<int64_t>(n);
}

// Reads the angle and row step from the pyramid, so both must be stored before the call. Levels
// without images or tables are passed over by BuildLut.
void RebuildAllTables(noctil_pyramid_t* p) {
    for (int k = 0; k < p->level_count; ++k) BuildLut(p, &p->levels[k], p->angle);
}

}  // namespace

// The variant code has bit 0 for mirrored and bit 1 for transposed; zero and negative arguments
// count as off. Transposed alone gives code 2. The codes are written by AllocImage, so on a
// freshly zeroed pyramid only code 0 is found.
int PyramidSlotForVariant(const noctil_pyramid_t* p, int32_t mirrored, int32_t transposed) {
    const int code = (mirrored > 0 ? 1 : 0) + 2 * (transposed > 0 ? 1 : 0);
    for (int k = 0; k < 4; ++k) {
        if (p->variant_codes[k] == code) return k;
    }
    return -1;
}

// The zero fill matters: a null levels pointer is what tells vantiroBuildPyramid to do a first
// build. Returns null when memory runs out.
noctil_pyramid_t* vantiroPyramidCalloc() {
    return static_cast<noctil_pyramid_t*>(std::calloc(1, sizeof(noctil_pyramid_t)));
}

// The caller's pointer keeps its old value, so it must not be used or passed here again.
void vantiroPyramidFree(noctil_pyramid_t** pyramid) {
    if (!pyramid || !*pyramid) return;
    FreePyramidContent(*pyramid);
    std::free(*pyramid);
}

// Leaves the structure itself allocated and ready for another build, since levels is null and
// level_count 0 afterwards. The learned job costs are lost.
void FreePyramidContent(noctil_pyramid_t* p) {
    if (!p) return;
    if (p->levels) {
        for (int k = 0; k < p->level_count; ++k) {
            ReleaseLevelImages(&p->levels[k]);
            std::free(p->levels[k].job_costs);
            p->levels[k].job_costs = nullptr;
        }
        std::free(p->levels);
    }
    p->levels = nullptr;
    p->level_count = 0;
}

// Sets the level's sizes even when it then creates no image. A 640 x 480 frame at scale 1.44 gives
// 444 x 333 for slots 0 and 1, and 333 x 444 for the turned slots 2 and 3. Returns 12 when an
// image cannot be created, else 0.
int AllocImage(noctil_pyramid_t* p, noctil_level_t* lv, int32_t capped) {
    const double s = lv->scale;
    const int w = static_cast<int>(std::nearbyint(p->base_width / s));
    const int h = static_cast<int>(std::nearbyint(p->base_height / s));
    for (int k = 0; k < 4; ++k) {
        p->variant_codes[k] = k;
        lv->sizes[k] = k < 2 ? noctil_size_t{w, h} : noctil_size_t{h, w};
    }
    if (w < 1 || h < 1) return 0;  // nothing to hold at this level
    // A level over the cap is no failure: it stays without images until vantiroUpdatePyramidLevels
    // finds a request for it and allocates it uncapped.
    if (capped && static_cast<int64_t>(w) * h > kPyramidPixelCap) return 0;
    for (int k = 0; k < 4; ++k) {
        if (lv->images[k]) continue;
        try {
            lv->images[k] =
                cvCreateImage(cvSize(lv->sizes[k].width, lv->sizes[k].height), IPL_DEPTH_8U, 1);
        } catch (...) {
            lv->images[k] = nullptr;
        }
        if (!lv->images[k]) return 12;
    }
    return 0;
}

int AllocLut(noctil_pyramid_t* p, noctil_level_t* lv, int32_t capped) {
    for (int k = 0; k < 4; ++k) {
        const IplImage* img = lv->images[k];
        if (!img || lv->tables[k]) continue;
        if (capped && static_cast<int64_t>(img->width) * img->height > kPyramidPixelCap) continue;
        // One entry per image byte, row padding included. BuildLut never writes the padding
        // entries, so they keep calloc's 0 and copy the frame's first byte.
        const size_t n = static_cast<size_t>(img->widthStep) * static_cast<size_t>(img->height);
        lv->tables[k] = static_cast<int32_t*>(std::calloc(n, sizeof(int32_t)));
        if (!lv->tables[k]) return 12;
    }
    return 0;
}

// The frame column and row each pixel of an upright level samples: at
// (j + 1) x scale, exact in double for any level size, kept in the frame.
void UprightSamples(const noctil_pyramid_t* p, const noctil_level_t* lv, std::vector<int>* sx,
                    std::vector<int>* sy) {
    const int w = lv->sizes[0].width, h = lv->sizes[0].height;
    const int W = p->base_width, H = p->base_height;
    const float sf = static_cast<float>(lv->scale);
    sx->resize(static_cast<size_t>(w));
    sy->resize(static_cast<size_t>(h));
    for (int j = 0; j < w; ++j) {
        // Sampling starts one step in, so the last pixel can land past the edge. At scale 2 on a
        // 640 wide frame, pixel 0 reads column 2, and pixel 319 gives 640, which is clamped to
        // 639.
        const int v = static_cast<int>((j + 1) * static_cast<double>(sf));
        (*sx)[j] = v < 0 ? 0 : (v > W - 1 ? W - 1 : v);
    }
    for (int i = 0; i < h; ++i) {
        const int v = static_cast<int>((i + 1) * static_cast<double>(sf));
        (*sy)[i] = v < 0 ? 0 : (v > H - 1 ? H - 1 : v);
    }
}

// Fills all four tables in one pass, because the variants show the same sampled frame pixel at
// different places. An entry is frame row times row step plus column, or -1 for a pixel outside
// the frame.
void BuildLut(noctil_pyramid_t* p, noctil_level_t* lv, float angle) {
    for (int k = 0; k < 4; ++k) {
        if (!lv->images[k] || !lv->tables[k]) return;
    }
    const int w = lv->sizes[0].width, h = lv->sizes[0].height;
    const int W = p->base_width, H = p->base_height, P = p->base_row_step;
    // Entry indexes in size_t: a level's table may hold more entries than its frame has bytes.
    const size_t pw = static_cast<size_t>(lv->images[0]->widthStep);
    const size_t ph = static_cast<size_t>(lv->images[2]->widthStep);
    const float sf = static_cast<float>(lv->scale);
    const float theta = ToRadians(angle);
    int32_t* t0 = lv->tables[0];
    int32_t* t1 = lv->tables[1];
    int32_t* t2 = lv->tables[2];
    int32_t* t3 = lv->tables[3];

    if (std::fabs(theta) < kNoRotation) {
        std::vector<int> sx, sy;
        UprightSamples(p, lv, &sx, &sy);
        for (size_t i = 0; i < static_cast<size_t>(h); ++i) {
            const int row = sy[i] * P, flipped = (H - 1 - sy[i]) * P;
            for (int j = 0; j < w; ++j) {
                // Index a is row i, column j of an upright image; b is row j, column i of a turned
                // one, whose rows have their own step.
                const size_t a = i * pw + j, b = j * ph + i;
                // With a 640 x 480 frame, row step 640 and scale 2, the first pixel samples column
                // 2, row 2. The four entries are 1282, 1917, 305282 and 305917, the last two from
                // row 477 because turned variants count rows from the bottom.
                t0[a] = row + sx[j];
                t1[a] = row + (W - 1 - sx[j]);
                t2[b] = flipped + sx[j];
                t3[b] = flipped + (W - 1 - sx[j]);
            }
        }
    } else {
        // Single-precision running sums and products: the rotated positions
        // are defined by this float arithmetic, not by their exact values.
        const float c = static_cast<float>(std::cos(static_cast<double>(theta)));
        const float s = static_cast<float>(std::sin(static_cast<double>(theta)));
        std::vector<float> dxc(w), dxs(w), dyc(h), dys(h);
        float X = 0.0f, Y = 0.0f;
        for (int j = 0; j < w; ++j) {
            X = X + sf;
            const float dx = static_cast<float>(X - W / 2.0);
            dxc[j] = dx * c;
            dxs[j] = dx * s;
        }
        for (int i = 0; i < h; ++i) {
            Y = Y + sf;
            const float dy = static_cast<float>(Y - H / 2.0);
            dyc[i] = dy * c;
            dys[i] = dy * s;
        }
        for (int i = 0; i < h; ++i) {
            for (int j = 0; j < w; ++j) {
                const size_t a = i * pw + j, b = j * ph + i;
                // Rotates the offset from the frame centre; the casts cut toward zero on both
                // sides of it. In a 100 x 100 frame at 30 degrees, an offset of 11 across and 0
                // down gives 9.53 and 5.5, so column 59, row 55.
                const int sx = W / 2 + static_cast<int>(dxc[j] - dys[i]);
                const int sy = H / 2 + static_cast<int>(dxs[j] + dyc[i]);
                if (sx < 0 || sx > W - 1 || sy < 0 || sy > H - 1) {
                    t0[a] = t1[a] = t2[b] = t3[b] = -1;
                    continue;
                }
                const int row = sy * P, flipped = (H - 1 - sy) * P;
                t0[a] = row + sx;
                t1[a] = row + (W - 1 - sx);
                t2[b] = flipped + sx;
                t3[b] = flipped + (W - 1 - sx);
            }
        }
    }
    // Records the angle these entries were built for, which can differ from the pyramid's angle
    // after SetPyramidAngle; the refill goes by this one.
    lv->table_angle = angle;
}

// The refill of an upright level variant from its sample rows and columns
// rather than its per-pixel table (the same pixels: the table holds these
// samples, and 0 for the row padding): rows are gathered from one frame row
// each, the turned variants eight level rows at a time, so that each frame
// row read serves eight of them.
void FillUpright(const unsigned char* src, const noctil_pyramid_t* p, const noctil_level_t* lv,
                 int slot, const IplImage* img, unsigned char* dst) {
    std::vector<int> sx, sy;
    UprightSamples(p, lv, &sx, &sy);
    const int w = lv->sizes[0].width, h = lv->sizes[0].height;
    const int W = p->base_width, H = p->base_height;
    const size_t P = static_cast<size_t>(p->base_row_step);
    const size_t pitch = static_cast<size_t>(img->widthStep);
    if (slot == 1 || slot == 3) {
        for (int& x : sx) x = W - 1 - x;  // mirrored columns
    }
    // Matches the zero table entries of the padding, so both refill paths leave the same bytes
    // there.
    const unsigned char pad = src[0];
    if (slot < 2) {
        for (int i = 0; i < h; ++i) {
            const unsigned char* row = src + static_cast<size_t>(sy[i]) * P;
            unsigned char* out = dst + static_cast<size_t>(i) * pitch;
            for (int j = 0; j < w; ++j) out[j] = row[sx[j]];
            for (size_t j = static_cast<size_t>(w); j < pitch; ++j) out[j] = pad;
        }
        return;
    }
    // Turned: level row j is frame column sx[j], level column i frame row H - 1 - sy[i].
    for (int j0 = 0; j0 < w; j0 += 8) {
        // The last batch may be short: 444 level rows make 55 batches of 8 and one of 4.
        const int rows = std::min(8, w - j0);
        for (int i = 0; i < h; ++i) {
            const unsigned char* row = src + static_cast<size_t>(H - 1 - sy[i]) * P;
            unsigned char* out = dst + static_cast<size_t>(j0) * pitch + i;
            for (int r = 0; r < rows; ++r) out[static_cast<size_t>(r) * pitch] = row[sx[j0 + r]];
        }
        for (int r = 0; r < rows; ++r) {
            unsigned char* out = dst + static_cast<size_t>(j0 + r) * pitch;
            for (size_t i = static_cast<size_t>(h); i < pitch; ++i) out[i] = pad;
        }
    }
}

// Does nothing when the code has no slot or the slot lacks its image or table. The angle must be
// the one the table was built for, as it decides between the sample rows and the table.
void SimpleResize(const IplImage* image, noctil_pyramid_t* p, noctil_level_t* lv, uint32_t code,
                  float angle) {
    int slot = -1;
    for (int k = 0; k < 4; ++k) {
        if (static_cast<uint32_t>(p->variant_codes[k]) == code) {
            slot = k;
            break;
        }
    }
    if (slot < 0) return;
    IplImage* img = lv->images[slot];
    const int32_t* t = lv->tables[slot];
    if (!img || !img->imageData || !t) return;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(image->imageData);
    unsigned char* dst = reinterpret_cast<unsigned char*>(img->imageData);
    const size_t n = static_cast<size_t>(img->widthStep) * static_cast<size_t>(img->height);
    if (!IsRotated(angle)) {
        FillUpright(src, p, lv, slot, img, dst);
    } else {
        for (size_t k = 0; k < n; ++k) {
            const int32_t v = t[k];
            // Pixels that rotation places outside the frame become black.
            dst[k] = v < 0 ? 0 : src[v];
        }
    }
}

int AllocateAndBuildLevel(noctil_pyramid_t* p, int32_t level, int32_t capped) {
    if (!p || !p->levels || level < 0 || level >= p->level_count) return 1;
    noctil_level_t* lv = &p->levels[level];
    // Images come first, because AllocLut takes the table sizes from them and skips slots without
    // one.
    if (AllocImage(p, lv, capped) != 0 || AllocLut(p, lv, capped) != 0) {
        // Keep the level all-or-nothing: a half-allocated level is never read.
        ReleaseLevelImages(lv);
        return 12;
    }
    BuildLut(p, lv, p->angle);
    return 0;
}

int vantiroBuildPyramid(const IplImage* image, double step, int32_t detector_count, float angle,
                        noctil_pyramid_t* p) {
    if (!image || !p || !FrameUsable(image)) return 1;
    if (!std::isfinite(step) || !(step > 1.0) || !std::isfinite(angle) || detector_count < 0) {
        return 1;
    }
    // Worked out before anything is freed, so a refused call leaves an existing pyramid as it was.
    const int64_t count = LevelCount(image->width, step);
    if (count < 0) return 1;

    if (p->levels &&
        (image->width != p->base_width || image->height != p->base_height || !(step == p->step))) {
        FreePyramidContent(p);  // learned costs go with it
    }

    // Also taken right after the release above. With the same frame size and step the levels,
    // tables and costs are kept, and detector_count is checked but not stored.
    if (!p->levels) {
        p->step = step;
        p->angle = angle;
        p->base_width = image->width;
        p->base_height = image->height;
        p->base_row_step = image->widthStep;
        p->detector_count = detector_count;
        p->level_count = 0;
        if (count < 1) return 0;  // too narrow for one level
        p->levels = static_cast<noctil_level_t*>(
            std::calloc(static_cast<size_t>(count), sizeof(noctil_level_t)));
        if (!p->levels) return 12;
        p->level_count = static_cast<int32_t>(count);
        double scale = 1.0;
        for (int k = 0; k < p->level_count; ++k) {
            noctil_level_t* lv = &p->levels[k];
            // Level k is the frame divided by step to the power k: 1, 1.2, 1.44 and so on for step
            // 1.2.
            lv->scale = scale;
            scale *= step;
            lv->build_requests = 0;
            // A missing cost array is no failure: the level reports no cost.
            if (detector_count > 0) {
                lv->job_costs = static_cast<float*>(
                    std::calloc(static_cast<size_t>(detector_count), sizeof(float)));
            }
            // One failed level drops the whole pyramid. The level count is already set and the
            // levels were zeroed, so the release can walk those not reached yet.
            if (AllocateAndBuildLevel(p, k, 1) != 0) {
                FreePyramidContent(p);
                return 1;
            }
        }
        return 0;
    }

    bool rebuild = false;
    if (image->widthStep != p->base_row_step) {
        p->base_row_step = image->widthStep;
        rebuild = true;
    }
    // The stored angle stays put when a change is within the tolerance, so slow drift adds up:
    // from 0, a call with 0.0006 keeps the tables and a later one with 0.0012 rebuilds them.
    if (std::fabs(static_cast<double>(p->angle) - static_cast<double>(angle)) > kAngleTolerance) {
        p->angle = angle;
        rebuild = true;
    }
    if (rebuild) RebuildAllTables(p);
    return 0;
}

int vantiroUpdatePyramidLevels(const IplImage* image, noctil_pyramid_t* p) {
    if (!image || !p || !FrameUsable(image) || !image->imageData) return 1;
    if (!p->levels) return 0;
    if (image->width != p->base_width || image->height != p->base_height) return 1;
    // The offsets in the tables include the row step, so they must be rebuilt before a pixel is
    // read from a frame with other padding.
    if (image->widthStep != p->base_row_step) {
        p->base_row_step = image->widthStep;
        RebuildAllTables(p);
    }
    for (int k = 0; k < p->level_count; ++k) {
        noctil_level_t* lv = &p->levels[k];
        if ((lv->build_requests & 0xFu) == 0) continue;
        // Allocates a level the build left out for its size, now without the cap. On failure,
        // levels before this one are already refilled, while this and later ones keep their
        // requests.
        if (!lv->images[0] && AllocateAndBuildLevel(p, k, 0) != 0) return 1;
        for (int slot = 0; slot < 4; ++slot) {
            if (!(lv->build_requests & (1u << slot))) continue;
            SimpleResize(image, p, lv, static_cast<uint32_t>(p->variant_codes[slot]),
                         lv->table_angle);
            // A request serves one refill; it must be made again for the next frame.
            lv->build_requests &= ~(1u << slot);
        }
    }
    return 0;
}

int32_t GetPyramidDepth(const noctil_pyramid_t* p) {
    return p ? p->level_count : 0;
}

float GetPyramidAngle(const noctil_pyramid_t* p) {
    return p ? p->angle : 0.0f;
}

// Stores the angle without touching the tables, which keep the angle they were built with until
// they are rebuilt.
int SetPyramidAngle(noctil_pyramid_t* p, float angle) {
    if (!p || !std::isfinite(angle)) return 1;
    p->angle = angle;
    return 0;
}

// The image stays owned by the pyramid and must not be released by the caller. It is null for a
// level with no images yet, though the scale is still stored, and its pixels are those of the
// variant's last refill.
IplImage* GetPyramidLevel(const noctil_pyramid_t* p, int32_t level, double* scale,
                          int32_t mirrored, int32_t transposed) {
    if (!p || !p->levels || level < 0 || level >= p->level_count) return nullptr;
    const noctil_level_t* lv = &p->levels[level];
    if (scale) *scale = lv->scale;
    const int slot = PyramidSlotForVariant(p, mirrored, transposed);
    return slot < 0 ? nullptr : lv->images[slot];
}

// Only sets a bit, so requests add up until the next update; a bad level is ignored. Transposed
// alone is code 2, held in slot 2, and sets bit value 4.
void ReqBuildLevel(noctil_pyramid_t* p, int32_t level, int32_t mirrored, int32_t transposed) {
    if (!p || !p->levels || level < 0 || level >= p->level_count) return;
    const int code = (mirrored > 0 ? 1 : 0) + 2 * (transposed > 0 ? 1 : 0);
    for (int k = 0; k < 4; ++k) {
        if (p->variant_codes[k] == code) p->levels[level].build_requests |= 1u << k;
    }
}

// Drops requests that have not been served, leaving images and the upper bits alone. Returns the
// number of levels gone through.
int32_t ClrAllBuildLevelReq(noctil_pyramid_t* p) {
    if (!p || !p->levels) return 0;
    for (int k = 0; k < p->level_count; ++k) p->levels[k].build_requests &= ~0xFu;
    return p->level_count;
}

}  // namespace orbel
