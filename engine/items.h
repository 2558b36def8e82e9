// Engine items (VobItem), the two counted item lists (VobItemList), the
// shared uid counter and the small operations over items that merging,
// tracking, swipes, transitions and the event conversion share: cleanup and
// copy, overlap, inhibit bits, orientation transforms, metric 3D positions
// and the minimum-score test.
#pragma once

#include <cstdint>

#include <opencv2/core/types_c.h>

#include "engine/orbel.h"
#include "toolkit/base/error.h"

namespace orbel {

struct Morva_CalInt;
struct Vob;

constexpr int kMaxDetectorSlots = 76;
constexpr uint32_t kCurrentItemCapacity = 1024;
constexpr uint32_t kHistoryItemCapacity = 128;

// Item flags (VobItem::flags, together with the orientation bits).
enum : uint32_t {
    ITEM_CHILD = 0x1,            // a sub-pose found inside a parent item
    ITEM_MARK = 0x10,            // removed by the next cleanup (reported, during upload)
    ITEM_TRACKED = 0x20,         // carried by tracking without a detection this frame
    ITEM_NEW = 0x40,             // appeared in this frame
    ITEM_MOTION = 0x100,         // a moving object
    ITEM_BELOW_SIBLING = 0x200,  // set by the sub-pose logic
    ITEM_FINGER3D = 0x400,       // a 3D fingertip
    ITEM_DETECTED = 0x1000,      // produced by a cascade detection
};

constexpr uint32_t kOrientationMask = ORI_ALL;

// One detected object. Times are microseconds of the engine's clock.
struct VobItem {
    uint32_t uid;     // from the shared counter; 0 until set up as new
    uint8_t sub_id;   // grows by one when tracking changes the item's pose
    int32_t box[4];   // x0, y0, x1, y1: inclusive pixels of the upright frame
    float box_f[4];   // the same box as floats (merged, filtered)
    float area;       // (x1 - x0 + 1) * (y1 - y0 + 1)
    float dx, dy;     // centre displacement since the previous observation, pixels
    float pos3d[3];   // X, Y, Z in camera space, millimetres
    float angle;      // in-plane direction, radians
    float direction;  // +1 unmirrored, -1 mirrored orientations
    float kalman_state[10];
    float kalman_cov[100];  // 10 x 10 row-major
    float weight;           // cascade: final stage sum in [0, 5]; fingertip: confidence
    float stages;           // mean stages passed; 1 for classifier-less items
    float level;            // mean pyramid level
    int32_t level_min, level_max;
    float tip_depth;                  // 3D fingertip: second depth estimate
    float depth;                      // depth cue (pose items: 1 / (size factor * box height))
    float scores[kMaxDetectorSlots];  // indexed by the first slot of each pose
    int32_t best_slot;                // index of the item's own score
    int32_t pose;                     // pose code
    int32_t age;                      // frames tracked
    uint64_t coast_time;              // time kept by tracking without a detection; 0 when detected
    uint64_t first_seen;              // frame time of the first appearance
    uint64_t last_seen;               // frame time of the frame that holds the item
    uint64_t prev_seen;               // time of the previous observation; 0 when none
    uint32_t parent_uid;              // parent of a sub-pose; 0 when none
    uint8_t parent_sub_id;
    uint32_t flags;    // ITEM_* and orientation bits
    uint32_t inhibit;  // bits 0..2: swipe kinds 1..3 reported; bit 16: transition
};

// A counted list of items over a buffer the engine context owns.
struct VobItemList {
    uint32_t count;             // current: items; history: items added from the newest frame
    uint32_t total;             // history: items held (at most 128)
    VobItem* items;             // 1024 (current) or 128 (history) items
    uint64_t timestamp;         // microseconds, the list's frame
    Morva_CalInt* calibration;  // intrinsic block of the list's frame
};

// The shared identity counter of items, panels, panel fingertips and depth
// fingertips: 1 at load and after each engine reset; runs 1 .. 0xFFFFFF.
extern int32_t next_uid;
constexpr int32_t kMaxUid = 0xFFFFFF;

// Takes the counter's value as a new identity and advances it, wrapping
// from 0xFFFFFF back to 1.
uint32_t TakeNextUid(int32_t* counter);

// Gives new identities to the unmarked items sharing a bit with `mask`
// (ITEM_DETECTED, ITEM_MOTION or ITEM_FINGER3D), marks those failing the
// minimum score, then removes marked items.
void SetupNewItems(Vob* vob, VobItemList* list, uint32_t mask);

// Removes every marked item, keeping the order of the others; the new count.
uint32_t CleanupItems(VobItemList* list);
void ClearAllItems(VobItemList* list);
void CopyVobItem(VobItem* destination, const VobItem* source);
// One item absorbing another's evidence: score vectors added entry by entry.
void AddScores(VobItem* into, const VobItem* from);

// Overlap ratio of two items. Mode bit 1 divides by the smaller area (else
// the larger); bit 2 shifts a by its own predicted motion, bit 4 by b's.
float Overlap(const VobItem* a, const VobItem* b, int mode);

// Kind 1: swipe kind `sub` (1..3) already reported; kind 2: a transition.
void SetInhibit(VobItem* item, int kind, int sub);
int IsInhibitSet(const VobItem* item, int kind, int sub);

// 1 when both flag words agree on ITEM_CHILD.
int SubClassMatch(uint32_t flags_a, uint32_t flags_b);

// Index 0..5 of the single orientation bit in bits & ORI_ALL; 1000 otherwise.
int Ori2Index(uint32_t bits);
// The orientation bit of index 0..5 (ORI_0, ORI_0_MIRRORED, ORI_90,
// ORI_90_MIRRORED, ORI_45, ORI_45_MIRRORED); 0 for any other index.
uint32_t Index2Ori(int index);

// An inclusive box found in the image of `orientation` into the upright
// W x H image, in place.
void TransformBB_Ori2Global(int32_t* x0y0, int32_t* x1y1, uint32_t orientation, int32_t W,
                            int32_t H);

// A region of interest of the upright W x H image into the image of
// `orientation`, in place, clamped to that image (possibly empty).
void TransformROI_Global2Ori(CvRect* region, uint32_t orientation, int32_t W, int32_t H);

// Camera-space position (mm) of a box of the given metric width under the
// row-major camera matrix K: the depth at which the box's half width spans
// half the metric width. MORVA_SINGULAR_MATRIX leaves pos unchanged.
Morva_Error BoxCameraPosition(const float K[9], const float box_f[4], float metric_width,
                              float pos[3]);

// Fills pos3d of every live pose item of the list from its box, the list's
// intrinsic block and the pose's metric width.
Morva_Error GetCamera3DPositions(VobItemList* list);
Morva_Error GetCamera3DPositionsK(VobItemList* list, const float K[9]);

// Score tests of a new item against its slot's minimum score.
float GetBalancedMinRect(const Vob* vob, const VobItem* item);
int MinRectCondition(const Vob* vob, const VobItem* item);

// 1 when the current list holds an item that is not a moving object.
int IsAnyPoseDetected(const Vob* vob);

}  // namespace orbel
