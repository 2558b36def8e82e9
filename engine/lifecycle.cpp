// The engine context's life cycle: start-up (one detector slot per built-in
// model, plus the classifier-less slots after the first), reset, shut-down,
// and the per-frame event storage.
//
// Start-up: orbel_init calls orbel_init_rnd (0, 7, 0x37bf) until a step
// fails; each step loads the next model of the model source into a new slot
// (Pellan_Init). Every failing exit of a step releases what the step loaded,
// so an uncounted slot holds nothing and a start that loads nothing leaves
// no engine behind. Shut-down returns every instance to the model source and
// rewinds it, so the engine can be started again in the same process.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <opencv2/core/core_c.h>

#include "cascade/pyramid.h"
#include "engine/calibration_block.h"
#include "engine/export_guard.h"
#include "engine/hooks.h"
#include "engine/orbel.h"
#include "engine/pose_tables.h"
#include "engine/vob.h"
#include "toolkit/base/platform.h"

namespace orbel {

Vob* global_vob = nullptr;
// Recursive: an export may run the internals of another export, and both
// take the locks (engine/export_guard.h).
pthread_mutex_t reg_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t proc_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
CvMemStorage* bbstorage = nullptr;

const ModelSource* DefaultModelSource();  // model_source.cpp

namespace {

const ModelSource* model_source = nullptr;

const ModelSource* Models() {
    return model_source ? model_source : DefaultModelSource();
}

// Returns every instance of a slot to the model source and frees the array.
void ReleaseSlotClassifiers(Vob* vob, Detector* slot) {
    if (!slot->classifiers) return;
    for (int32_t k = 0; k < vob->cpu_count; ++k) Models()->unload(&slot->classifiers[k]);
    std::free(slot->classifiers);
    slot->classifiers = nullptr;
}

// A failing exit of Pellan_Init: the slot is not counted and holds nothing.
Morva_Error AbandonSlot(Vob* vob, Detector* slot, Morva_Error result) {
    ReleaseSlotClassifiers(vob, slot);
    std::memset(slot, 0, sizeof(*slot));
    return result;
}

void FreeItemBuffers(Vob* vob) {
    std::free(vob->history.items);
    FreeCalibrationBlock(vob->history.calibration);
    std::free(vob->current.items);
    FreeCalibrationBlock(vob->current.calibration);
    vob->history.items = vob->current.items = nullptr;
    vob->history.calibration = vob->current.calibration = nullptr;
}

// Item buffers of both lists with their intrinsic blocks, zero-filled.
Morva_Error AllocItemBuffers(Vob* vob) {
    vob->history.items = static_cast<VobItem*>(std::calloc(kHistoryItemCapacity, sizeof(VobItem)));
    vob->history.calibration = NewCalibrationBlock();
    vob->current.items = static_cast<VobItem*>(std::calloc(kCurrentItemCapacity, sizeof(VobItem)));
    vob->current.calibration = NewCalibrationBlock();
    if (vob->history.items && vob->history.calibration && vob->current.items &&
        vob->current.calibration)
        return MORVA_OK;
    const Morva_Error rc = Morva_SystemError(errno);
    FreeItemBuffers(vob);
    return rc;
}

// Everything a context holds, for a context that is being given up.
void FreeContext(Vob* vob) {
    for (int32_t i = 0; i < kMaxDetectorSlots; ++i) ReleaseSlotClassifiers(vob, &vob->slots[i]);
    FreeItemBuffers(vob);
    cvReleaseImage(&vob->image);
    cvReleaseImage(&vob->prev_image);
    vantiroPyramidFree(&vob->pyramid);
    std::free(vob);
}

void RestoreNumericDefaults(Vob* vob) {
    vob->search_size_factor = kDefaultSearchSizeFactor;
    vob->swipe_hold_until[0] = vob->swipe_hold_until[1] = 0;
    vob->base_angle = 0;
    vob->scale_step = vob->child_scale_step = kDefaultScaleStep;
}

}  // namespace

void SetModelSourceForTesting(const ModelSource* source) {
    model_source = source;
}

int PathIsSpecial(const char* name, char letter) {
    if (!name) return 0;
    const size_t length = strnlen(name, 1025);
    if (length < 7 || length > 1024) return 0;
    return name[length - 2] == '_' && name[length - 1] == letter ? 1 : 0;
}

int32_t FindFirstDetectorIndex(const Vob* vob, int32_t pose, uint32_t mask) {
    for (int32_t i = 0; i < vob->slot_count; ++i) {
        if (vob->slots[i].pose == pose && (vob->slots[i].flags & mask)) return i;
    }
    return -1;
}

void Pellan_SetGlobalSensitivity(Vob* vob, int32_t value) {
    for (int32_t i = 0; i < vob->slot_count; ++i) {
        if (vob->slots[i].flags & DET_CASCADE)
            vob->slots[i].min_score = value == 0 ? kDefaultMinScore : value + 1;
    }
}

Morva_Error Pellan_Init(int32_t load, Vob* vob, int32_t pose, int32_t min_score, int32_t min_size,
                        int32_t max_size, uint32_t detector_flags, uint32_t engine_flags) {
    if (pose < kFirstPoseCode || pose > kLastPoseCode) return MORVA_INVALID_ARGUMENT;
    if (!vob) return MORVA_UNINITIALIZED;
    if (vob->slot_count >= kMaxDetectorSlots) return MORVA_MAX_REACHED;

    ScopedLock registration(&reg_mutex);
    vob->flags = engine_flags;
    if (vob->cpu_count == 0) vob->cpu_count = vob->thread_count = platform::ProcessorCount();

    Detector* slot = &vob->slots[vob->slot_count];
    if (!slot->classifiers) {
        slot->classifiers = static_cast<CascadeClassifier**>(
            std::calloc(static_cast<size_t>(vob->cpu_count), sizeof(CascadeClassifier*)));
        if (!slot->classifiers) return AbandonSlot(vob, slot, Morva_SystemError(errno));
    }

    if (load == 0) {
        char* name = nullptr;
        Models()->load_next(slot->classifiers, &name, vob->cpu_count);
        if (name) {
            char* pose_name = orbel_pose_path2str(name);
            const int32_t code = orbel_pose_str2code(pose_name);
            std::free(pose_name);
            slot->flags = detector_flags;
            if (PathIsSpecial(name, 'P')) slot->flags |= DET_PARENT;
            const bool refused_kind = PathIsSpecial(name, 'W');
            if (PathIsSpecial(name, 'O')) slot->flags |= DET_OBLIQUE;
            std::free(name);
            if (refused_kind) return AbandonSlot(vob, slot, MORVA_DEPRECATED_FEATURE);
            // A model whose name gives no known pose cannot be registered.
            if (code == 0) return AbandonSlot(vob, slot, MORVA_INVALID_ARGUMENT);
            pose = code;
        }
    }
    if (!slot->classifiers[0]) return AbandonSlot(vob, slot, MORVA_DEPENDENCY_FAILURE);

    slot->flags |= DET_CASCADE;
    slot->pose = pose;
    slot->min_score = min_score != 0 ? min_score : kDefaultMinScore;
    slot->min_size = min_size >= 0                             ? min_size
                     : (engine_flags & VOB_FLAG_AUTO_MIN_SIZE) ? -1
                                                               : kFixedMinSize;
    slot->max_size = max_size >= 0 ? max_size : kDefaultMaxSize;

    if (vob->slot_count == 0 && !vob->current.items) {
        const Morva_Error rc = AllocItemBuffers(vob);
        if (rc != MORVA_OK) return AbandonSlot(vob, slot, rc);
    }
    if (vob->flags & VOB_FLAG_AUTO_REGISTER) {
        const uint32_t ori = (slot->flags & DET_OBLIQUE) ? ORI_45 : ORI_0;
        vob->registrations[pose - kFirstPoseCode].counts[Ori2Index(ori)] = 1;
    }
    vob->slot_count += 1;

    vob->standby_interval = 0;
    vob->history.total = 0;
    RestoreNumericDefaults(vob);
    // A record that cannot be had stays missing; the next frame that needs
    // the pyramid creates it.
    if (!vob->pyramid) vob->pyramid = vantiroPyramidCalloc();

    global_vob = vob;
    return Pellan_InitStaticDetectors(vob);
}

Morva_Error Pellan_InitStaticDetectors(Vob* vob) {
    static const struct {
        int32_t pose;
        uint32_t flag;
    } kStatic[] = {{35, DET_FINGER3D},
                   {37, DET_MOTION},
                   {38, DET_PANEL},
                   {39, DET_PANEL},
                   {44, DET_DEPTH_FINGER}};
    if (!vob || vob->slot_count == 0) return MORVA_UNINITIALIZED;
    for (const auto& s : kStatic) {
        if (vob->slot_count >= kMaxDetectorSlots) return MORVA_MAX_REACHED;
        if (FindFirstDetectorIndex(vob, s.pose, s.flag) != -1) continue;
        Detector* slot = &vob->slots[vob->slot_count++];
        slot->pose = s.pose;
        slot->flags |= s.flag;
    }
    return MORVA_OK;
}

int32_t orbel_init_rnd(int32_t load, int32_t pose, uint32_t engine_flags) {
    if (pose < kFirstPoseCode || pose > kLastPoseCode) return 1;
    Vob* vob = global_vob;
    const bool created = vob == nullptr;
    if (created) vob = static_cast<Vob*>(std::calloc(1, sizeof(Vob)));
    const Morva_Error rc = Pellan_Init(load, vob, pose, 0, -1, -1, 0, engine_flags);
    if (rc != MORVA_OK && created) {
        // A step that could not complete gives its fresh context up again,
        // so no engine is left behind without a detector.
        if (vob) FreeContext(vob);
        global_vob = nullptr;
        return 1;
    }
    return rc;
}

int32_t orbel_file_init(int32_t load, int32_t pose) {
    if (pose < kFirstPoseCode || pose > kLastPoseCode) return 1;
    return orbel_init_rnd(load, pose, kDefaultEngineFlags);
}

int ResetStorage() {
    try {
        if (!bbstorage) bbstorage = cvCreateMemStorage(0);
        if (!bbstorage) return 1;
        cvClearMemStorage(bbstorage);
    } catch (const cv::Exception&) {
        return 1;
    }
    return 0;
}

int FreeStorage() {
    if (bbstorage) cvReleaseMemStorage(&bbstorage);
    bbstorage = nullptr;
    return 0;
}

int32_t Pellan_Reset() {
    Vob* vob = global_vob;
    if (!vob) return 1;
    ExportGuard guard;

    StopDetectionWorkers(vob);
    cvReleaseImage(&vob->prev_image);
    cvReleaseImage(&vob->image);
    vantiroPyramidFree(&vob->pyramid);
    vob->pyramid = nullptr;

    // Clear the context, keeping the slots, the flags word, the processor
    // and worker counts and the item buffers.
    const int32_t slot_count = vob->slot_count;
    const uint32_t flags = vob->flags;
    const int32_t cpu_count = vob->cpu_count, thread_count = vob->thread_count;
    VobItem* const current_items = vob->current.items;
    VobItem* const history_items = vob->history.items;
    Morva_CalInt* const current_cal = vob->current.calibration;
    Morva_CalInt* const history_cal = vob->history.calibration;
    std::memset(reinterpret_cast<char*>(vob) + offsetof(Vob, registrations), 0,
                sizeof(Vob) - offsetof(Vob, registrations));
    vob->slot_count = slot_count;
    vob->flags = flags;
    vob->cpu_count = cpu_count;
    vob->thread_count = thread_count;
    vob->current.items = current_items;
    vob->history.items = history_items;
    vob->current.calibration = current_cal;
    vob->history.calibration = history_cal;

    Pellan_SetGlobalSensitivity(vob, 0);
    for (int32_t i = 0; i < vob->slot_count; ++i) {
        if (!(vob->slots[i].flags & DET_CASCADE)) continue;
        vob->slots[i].min_size = -1;
        vob->slots[i].max_size = kDefaultMaxSize;
    }
    if (history_items) std::memset(history_items, 0, kHistoryItemCapacity * sizeof(VobItem));
    if (current_items) std::memset(current_items, 0, kCurrentItemCapacity * sizeof(VobItem));

    ResetStorage();
    ClearTransforms();
    next_uid = 1;
    ResetFrameRateEstimator();
    RestoreNumericDefaults(vob);
    FreeJobList();

    FreeMotionEstimationImages();
    if (ClosePanelLibrary() < 0) return 1;
    vob->panel_frame = vob->panel_work_frame = nullptr;
    CloseDepthFingerLibrary();
    vob->tof_frame = vob->tof_work_frame = nullptr;
    return 0;
}

int32_t Pellan_Terminate() {
    ExportGuard guard;
    Vob* vob = global_vob;
    if (!vob) return 1;
    Pellan_Reset();
    FreeItemBuffers(vob);
    FreeStorage();
    for (int32_t i = 0; i < vob->slot_count; ++i) {
        if (vob->slots[i].flags & DET_CASCADE) ReleaseSlotClassifiers(vob, &vob->slots[i]);
    }
    std::free(vob);
    global_vob = nullptr;
    FreeDepthImages();
    // Every instance is back: the next start hands the models out again.
    Models()->rewind();
    return 0;
}

}  // namespace orbel

using namespace orbel;

extern "C" {

int32_t orbel_init(void) {
    return GuardedCall(1, [] {
        ExportGuard guard;
        if (global_vob) {
            Pellan_Reset();
            return 0;
        }
        // No engine: start afresh. No instance is alive, so the model table
        // can be handed out from its first model again.
        Models()->rewind();
        int32_t status = 1;
        while (orbel_init_rnd(0, kFirstPoseCode, kDefaultEngineFlags) == 0) status = 0;
        return status;
    });
}

int32_t orbel_unload(void) {
    return GuardedCall(1, [] { return Pellan_Terminate(); });
}

}  // extern "C"
