// Image pyramid of the cascade runtime.
//
// For the current grey frame the pyramid holds reduced copies (levels) at
// the scales 1, step, step^2, ..., each in four variants held in four slots:
//
//   slot 0  upright             V0(u, v) = B(sx(u), sy(v))
//   slot 1  mirrored            V1(u, v) = B(W - 1 - sx(u), sy(v))
//   slot 2  quarter turn        V2(u, v) = B(sx(v), H - 1 - sy(u))
//   slot 3  turn after mirror   V3(u, v) = B(W - 1 - sx(v), H - 1 - sy(u))
//
// (B the W x H base frame, V(u, v) column u and row v of a slot's image).
// The quarter turn carries the frame's top row to the right-hand column, as
// cv::rotate(ROTATE_90_CLOCKWISE) does. Every slot image is filled through a
// precomputed table of source byte indexes, so that refreshing a level for a
// new frame is one indexed byte copy per pixel; the tables also carry the
// optional base rotation about the frame centre, paid once per table build.
//
// Levels above kPyramidPixelCap pixels get their images and tables only when
// a job needs them (cap off), so a 1280 x 720 frame does not pay for two
// full-size levels that the detectors rarely use.
//
// The build and refill calls answer 0 (done), 1 (bad argument or a level
// image/table that could not be allocated) or 12 (the level array could not
// be allocated). The pyramid takes no lock: the engine builds, requests and
// refills on its detecting thread while no worker reads the level images.
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core/types_c.h>

namespace orbel {

// Slots whose width x height exceeds this stay unallocated while building.
constexpr int64_t kPyramidPixelCap = 504000;

struct noctil_size_t {
    int32_t width;
    int32_t height;
};

// One level. Owned by its pyramid.
struct noctil_level_t {
    IplImage* images[4];      // 8-bit, one channel, rows 4-byte aligned; null until allocated
    int32_t* tables[4];       // one source index per image byte (padding included); -1 no source
    noctil_size_t sizes[4];   // recorded even while the image is not allocated
    double scale;             // step^index; level size = base size / scale
    float* job_costs;         // one learned cost per detector slot; null when not allocated
    uint32_t build_requests;  // bit k: refill slot k from the next frame
    float table_angle;        // degrees the tables were built with
};

// The pyramid record; a zero-filled record is an empty pyramid.
struct noctil_pyramid_t {
    int32_t level_count;       // entries of levels; 0 when empty
    noctil_level_t* levels;    // null when empty
    int32_t variant_codes[4];  // code (mirrored + 2 x turned) each slot holds
    float angle;               // base rotation, degrees
    double step;               // scale ratio between neighbouring levels
    int32_t base_width;        // frame the pyramid was built for, pixels
    int32_t base_height;
    int32_t base_row_step;   // bytes between the frame's rows, as the tables read them
    int32_t detector_count;  // entries of every level's job-cost array
};

static_assert(offsetof(noctil_level_t, tables) == 32, "four image pointers first");
static_assert(offsetof(noctil_level_t, sizes) == 64, "then four table pointers");
static_assert(offsetof(noctil_level_t, scale) == 96, "then four size pairs");
static_assert(offsetof(noctil_level_t, job_costs) == 104, "then the scale");
static_assert(offsetof(noctil_level_t, build_requests) == 112, "then the cost array");
static_assert(sizeof(noctil_level_t) == 120, "natural 64-bit layout");
static_assert(offsetof(noctil_pyramid_t, levels) == 8, "count, then the level array");
static_assert(offsetof(noctil_pyramid_t, variant_codes) == 16, "then the variant codes");
static_assert(offsetof(noctil_pyramid_t, angle) == 32, "then the angle");
static_assert(offsetof(noctil_pyramid_t, step) == 40, "then the step");
static_assert(offsetof(noctil_pyramid_t, base_width) == 48, "then the base size");
static_assert(offsetof(noctil_pyramid_t, base_height) == 52, "then the base size");

// A new zero-filled (empty) pyramid; null when memory runs out.
noctil_pyramid_t* vantiroPyramidCalloc();

// Frees the contents and the record; nothing for a null address or pointer.
// The caller's pointer keeps its value.
void vantiroPyramidFree(noctil_pyramid_t** pyramid);

// Builds the pyramid for an 8-bit one-channel frame, or keeps it when the
// frame's size and the step are those it was built for. The tables read the
// frame with its own row step (widthStep bytes), and are rebuilt when that
// step changes or the angle moves by more than 0.001 degree. Refuses with 1,
// changing nothing: null frame or pyramid, another depth or channel count,
// a width or height below 1, a row step below the width, a frame of more
// than 2^31 - 1 bytes, a step that is not finite or not above 1, a
// non-finite angle, a negative detector count. A build that fails part way
// empties the pyramid, so the next call builds it anew.
int vantiroBuildPyramid(const IplImage* image, double step, int32_t detector_count, float angle,
                        noctil_pyramid_t* pyramid);

// Refills every slot whose build-request bit is set from the frame and
// clears the bit; a requested level without images is allocated first (cap
// off; a failure returns 1 at once and leaves the remaining requests set).
// The frame must be the size the pyramid was built for; 1 for a null or
// unsuitable frame, changing nothing.
int vantiroUpdatePyramidLevels(const IplImage* image, noctil_pyramid_t* pyramid);

int32_t GetPyramidDepth(const noctil_pyramid_t* pyramid);
float GetPyramidAngle(const noctil_pyramid_t* pyramid);
// Stores the angle only: tables already built keep theirs. 1 for a null
// pyramid or a non-finite angle.
int SetPyramidAngle(noctil_pyramid_t* pyramid, float angle);

// The image of the first slot holding code (mirrored > 0) + 2 (transposed >
// 0), or null when none does or it is not allocated; the level's scale is
// written to *scale whenever the level exists.
IplImage* GetPyramidLevel(const noctil_pyramid_t* pyramid, int32_t level, double* scale,
                          int32_t mirrored, int32_t transposed);
// Sets the request bit of every slot of the level holding that code.
void ReqBuildLevel(noctil_pyramid_t* pyramid, int32_t level, int32_t mirrored,
                   int32_t transposed);
// Clears every level's request bits; returns the level count.
int32_t ClrAllBuildLevelReq(noctil_pyramid_t* pyramid);

// Internal steps, also used by the detection jobs.

// Sets the variant codes, records the slot sizes and creates the slot
// images still missing (slots over the cap skipped when capped); 0 or 12.
int AllocImage(noctil_pyramid_t* pyramid, noctil_level_t* level, int32_t capped);
// Zero-filled tables for the slots whose images exist; 0 or 12.
int AllocLut(noctil_pyramid_t* pyramid, noctil_level_t* level, int32_t capped);
// Fills the four tables from slot 0's size; nothing while they are missing.
void BuildLut(noctil_pyramid_t* pyramid, noctil_level_t* level, float angle);
// Refills the slot holding the variant code from the frame (whose row step
// must be the one the tables were built for).
void SimpleResize(const IplImage* image, noctil_pyramid_t* pyramid, noctil_level_t* level,
                  uint32_t code, float angle);
void FreePyramidContent(noctil_pyramid_t* pyramid);
// AllocImage, AllocLut and BuildLut with the stored angle; 12 when an image
// or table cannot be allocated (the level then holds none), 1 for a level
// index outside the pyramid.
int AllocateAndBuildLevel(noctil_pyramid_t* pyramid, int32_t level, int32_t capped);

// Slot index holding the code for the flags, or -1.
int PyramidSlotForVariant(const noctil_pyramid_t* pyramid, int32_t mirrored, int32_t transposed);

}  // namespace orbel
