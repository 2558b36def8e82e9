// The engine context Vob (one per process, reached through global_vob), its
// detector slots, the engine flags word, and the life cycle behind
// orbel_init and orbel_unload: start-up with the built-in models, reset and
// shut-down.
#pragma once

#include <pthread.h>
#include <cstdint>

#include <opencv2/core/types_c.h>

#include "engine/items.h"
#include "toolkit/base/error.h"

struct CvMemStorage;

namespace orbel {

class CascadeClassifier;
struct noctil_pyramid_t;
struct DetectionFrame;
struct TofFrame;

// Detector flags (Detector::flags).
enum : uint32_t {
    DET_PARENT = 0x1,               // model name ends in "_P": parent variant
    DET_OBLIQUE = 0x2,              // model name ends in "_O": oblique orientations
    DET_DEPTH_FINGER = 0x08000000,  // depth fingertip slot (44)
    DET_PANEL = 0x10000000,         // panel (38) and panel fingertip (39) slots
    DET_FINGER3D = 0x20000000,      // 3D fingertip slot (35)
    DET_MOTION = 0x40000000,        // moving-object slot (37)
    DET_CASCADE = 0x80000000,       // holds classifier instances
};

// Engine flags word (Vob::flags); the on/off options.
enum : uint32_t {
    VOB_FLAG_INTRA_MERGE = 0x1,
    VOB_FLAG_INTER_POSE_MERGE = 0x2,
    VOB_FLAG_TRACKING = 0x4,
    VOB_FLAG_INTER_FRAME_MERGE = 0x8,
    VOB_FLAG_AUTO_MIN_SIZE = 0x10,
    VOB_FLAG_BEST_IN_CLASS = 0x20,
    VOB_FLAG_PARENT_STABILIZATION = 0x40,
    VOB_FLAG_MULTITHREADING = 0x80,
    VOB_FLAG_NO_MOTION_IF_POSE = 0x100,
    VOB_FLAG_FILTERING = 0x200,
    VOB_FLAG_PARENT_PRIORITY = 0x400,
    VOB_FLAG_AUTO_REGISTER = 0x800,
    VOB_FLAG_BEST_SUBPOSE = 0x1000,
    VOB_FLAG_RESTRICTED_TRACKING = 0x2000,
    VOB_FLAG_DEPTH_FINGER = 0x4000,  // per frame: pixel format 4
    VOB_FLAG_TOF = 0x8000,           // per frame: pixel format 5
};
constexpr uint32_t kDefaultEngineFlags = 0x37bf;

constexpr int32_t kDefaultMinScore = 5;
constexpr int32_t kDefaultMaxSize = 10000;
constexpr int32_t kFixedMinSize = 80;  // a new slot's minimum size without AUTO_MIN_SIZE
constexpr double kDefaultScaleStep = 1.2;
constexpr float kDefaultSearchSizeFactor = 0.33344f;
constexpr int kSwipeRegistrations = 32;
constexpr int kTransitionRegistrations = 32;

// One detector slot.
struct Detector {
    int32_t pose;                     // pose code
    uint32_t flags;                   // DET_*
    CascadeClassifier** classifiers;  // cpu_count instances, one per worker; null when
                                      // classifier-less; owned by the slot
    int32_t min_score;                // minimum merged score; default 5
    int32_t min_size;                 // pixels; -1: derived from the image size
    int32_t max_size;                 // pixels; default 10000
};

// Registration of one pose code (index code - 7).
struct PoseRegistration {
    int32_t counts[6];         // per orientation index, 0..128
    uint32_t forced;           // forced orientations, ORI_* bits
    int32_t next_orientation;  // round-robin orientation index
    int32_t parent;            // parent pose of a conditional registration; 0 none
    float region[4];           // x, y, width, height: fractions of the parent's box
};

struct SwipeRegistration {
    int32_t counts[6];
    int32_t pose;
};

struct TransitionRegistration {
    int32_t from_counts[6];
    int32_t to_counts[6];
    int32_t from_pose;
    int32_t to_pose;
};

// The engine context; allocated zero-filled, one per process.
struct Vob {
    int32_t slot_count;                  // slots in use, at most 76
    Detector slots[kMaxDetectorSlots];   // in loading order
    PoseRegistration registrations[38];  // pose codes 7..44
    uint32_t flags;                      // VOB_FLAG_*; survives a reset
    int32_t cpu_count;                   // processors; classifier instances per slot
    int32_t thread_count;                // requested workers
    VobItemList current;                 // items of the frame (1024)
    IplImage* image;                     // engine's clone of the frame image
    VobItemList history;                 // earlier items, newest first (128)
    IplImage* prev_image;                // clone kept from the previous frame
    double scale_step;                   // pyramid scale step, default 1.2
    double child_scale_step;             // for the child poses 33 and 34
    float max_camera_fps;                // 0: no clamp
    float search_size_factor;            // default 0.33344
    noctil_pyramid_t* pyramid;
    float base_angle;  // degrees
    SwipeRegistration swipes[kSwipeRegistrations];
    int32_t swipe_count;
    TransitionRegistration transitions[kTransitionRegistrations];
    int32_t transition_count;
    uint64_t last_processed_time;    // us; standby
    uint64_t last_item_time;         // us; last frame that left an item
    uint64_t standby_interval;       // us; 0 = standby off
    uint64_t standby_idle_time;      // us
    uint64_t swipe_hold_until[2];    // us
    uint64_t last_pose_time;         // us; last frame with a non-motion item
    float hfov, vfov;                // radians
    float focal_length, pixel_size;  // never written: stay 0
    float fx, fy, cx, cy;            // camera intrinsics of the frame
    float lens[16];                  // 0..7 undistortion, 8..15 distortion
    DetectionFrame* panel_frame;     // newest panel library frame
    DetectionFrame* panel_work_frame;
    TofFrame* tof_frame;  // newest depth finger frame
    TofFrame* tof_work_frame;
};

// The engine; null while not started and after shut-down.
extern Vob* global_vob;

// Registration lock (registrations, detector loading) and frame lock; taken
// in that order, released in the reverse.
extern pthread_mutex_t reg_mutex;
extern pthread_mutex_t proc_mutex;

// Per-frame storage of the event sequences; cleared at every frame.
extern CvMemStorage* bbstorage;

// Where start-up gets its models and shut-down returns them: the cascade
// runtime's model table, or a test table.
struct ModelSource {
    // Next model: fills `count` instances and a heap name (caller frees), or
    // a null name when none is left; result: models still left.
    int (*load_next)(CascadeClassifier** instances, char** name, int32_t count);
    // Destroys *instance when not null; 0.
    int (*unload)(CascadeClassifier** instance);
    // Hands the table out again from its first model (every instance is gone).
    void (*rewind)();
};
// nullptr restores the cascade runtime. Set only while no engine exists.
void SetModelSourceForTesting(const ModelSource* source);

Morva_Error Pellan_Init(int32_t load, Vob* vob, int32_t pose, int32_t min_score, int32_t min_size,
                        int32_t max_size, uint32_t detector_flags, uint32_t engine_flags);
Morva_Error Pellan_InitStaticDetectors(Vob* vob);
int32_t Pellan_Reset();
int32_t Pellan_Terminate();
int32_t orbel_init_rnd(int32_t load, int32_t pose, uint32_t engine_flags);
int32_t orbel_file_init(int32_t load, int32_t pose);

// Every cascade slot's minimum score: 5 for 0, else value + 1.
void Pellan_SetGlobalSensitivity(Vob* vob, int32_t value);

int32_t FindFirstDetectorIndex(const Vob* vob, int32_t pose, uint32_t mask);
int PathIsSpecial(const char* name, char letter);

int ResetStorage();
int FreeStorage();

}  // namespace orbel
