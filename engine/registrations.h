// Registrations: what the host wants detected and reported. Poses are
// reference-counted per orientation (0..128 each); conditional (child)
// registrations add a parent pose and a search region; swipe and transition
// entries keep their own per-orientation counts on top of the pose counts
// they hold. Writers take the registration lock; the frame call reads the
// tables without it (the host makes one call at a time).
#pragma once

#include <cstdint>

#include "engine/vob.h"

namespace orbel {

constexpr int32_t kMaxRegisterCount = 128;

// The counter rule: delta > 0 adds unless the sum would pass 128, delta < 0
// subtracts unless the counter is smaller than |delta|, 0 clears. 0 when
// applied, 1 (counter unchanged) when refused.
int UpdateRegisterValue(int32_t* counter, int32_t delta);

// Each returns 0, or 1 when refused; a refused call changes nothing.
int Pellan_Register(Vob* vob, int32_t pose, uint32_t orientations, int32_t delta);
int Pellan_RegisterCond(Vob* vob, int32_t child, int32_t parent, float x, float y, float width,
                        float height, int32_t delta);
int Pellan_SwipeRegister(Vob* vob, int32_t pose, uint32_t orientations, int32_t delta);
int Pellan_TransitionRegister(Vob* vob, int32_t from_pose, uint32_t from_orientations,
                              int32_t to_pose, uint32_t to_orientations, int32_t delta);

// Queries; 1 or 0.
int DoesDetectorExist(const Vob* vob, int32_t pose);
// A slot serves the pose (the panel slot 38 also serves 42) and one of the
// pose's six counts is not 0.
int IsDetectorRegistered(const Vob* vob, int32_t pose);
int AtLeastOneHandPoseDetectorRegistered(const Vob* vob);
// Any pose other than the moving object (37) is registered.
int AtLeastOneValidGestureRegistered(const Vob* vob);
// Some registered pose names the slot's pose as its parent.
int ChildDetectorActive(const Vob* vob, int32_t slot);
int SpecialObliquePoseExists(const Vob* vob, int32_t pose);
int SpecialParentDetectorExists(const Vob* vob, int32_t slot);

// The registration of a pose code 7..44; null outside.
PoseRegistration* PoseRegistrationOf(Vob* vob, int32_t pose);
const PoseRegistration* PoseRegistrationOf(const Vob* vob, int32_t pose);

}  // namespace orbel
