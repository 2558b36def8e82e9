// Registrations and their queries. Every writer is all-or-nothing: a refused
// call leaves the tables as they were, including the pose counts that a
// swipe or transition entry holds. The exported calls run under the export
// guard (engine/export_guard.h), so a registration made on another thread
// waits for the frame in progress.
#include "engine/registrations.h"

#include <cstring>

#include "engine/driver.h"
#include "engine/export_guard.h"
#include "engine/orbel.h"
#include "engine/pose_tables.h"

namespace orbel {
namespace {

// Keeps the per-orientation reference counts behind every pose, child, swipe and transition
// registration in the Vob tables. RegisterLocked does the pose checks and changes the pose counts;
// the conditional, swipe and transition calls build on it and then write their own entry. A swipe
// or transition call changes several tables in turn, so it takes a Snapshot first and restores it
// when a later step refuses. The queries at the end read the same tables and the detector slots.
// The exported functions take the guard, look up the global engine and narrow the arguments before
// passing them on.
constexpr uint32_t kObliqueBits = ORI_45 | ORI_45_MIRRORED;

uint32_t OrientationBit(int k) {
    return Index2Ori(k);
}

bool AnyCount(const int32_t counts[6]) {
    for (int k = 0; k < 6; ++k)
        if (counts[k] != 0) return true;
    return false;
}

// A pose code outside the table has no registration and so counts as not registered.
bool PoseHasCount(const Vob* vob, int32_t pose) {
    const PoseRegistration* r = PoseRegistrationOf(vob, pose);
    return r && AnyCount(r->counts);
}

// Applies the counter rule to every orientation of the set, or to none.
bool ApplyCounts(int32_t counts[6], uint32_t orientations, int32_t delta) {
    // The counters are changed in a copy and written back only when each selected one accepted the
    // delta. With counts 128 and 5 and a delta of 1 for both, the first refuses and the 5 stays 5.
    // Orientation bits beyond the six are ignored.
    int32_t next[6];
    std::memcpy(next, counts, sizeof(next));
    for (int k = 0; k < 6; ++k) {
        if ((orientations & OrientationBit(k)) && UpdateRegisterValue(&next[k], delta) != 0)
            return false;
    }
    std::memcpy(counts, next, sizeof(next));
    return true;
}

// The tables a swipe or transition call may change, for an undo.
struct Snapshot {
    // Pose counts are part of the undo because both kinds of call change them before their own
    // entry.
    PoseRegistration registrations[kPoseCodeCount];
    SwipeRegistration swipes[kSwipeRegistrations];
    int32_t swipe_count;
    TransitionRegistration transitions[kTransitionRegistrations];
    int32_t transition_count;
};

// Pairs with Restore: a table added to one must be added to the other, or an undo leaves it half
// changed.
void Save(const Vob* vob, Snapshot* s) {
    std::memcpy(s->registrations, vob->registrations, sizeof(s->registrations));
    std::memcpy(s->swipes, vob->swipes, sizeof(s->swipes));
    std::memcpy(s->transitions, vob->transitions, sizeof(s->transitions));
    s->swipe_count = vob->swipe_count;
    s->transition_count = vob->transition_count;
}

int Restore(Vob* vob, const Snapshot* s) {
    std::memcpy(vob->registrations, s->registrations, sizeof(s->registrations));
    std::memcpy(vob->swipes, s->swipes, sizeof(s->swipes));
    std::memcpy(vob->transitions, s->transitions, sizeof(s->transitions));
    vob->swipe_count = s->swipe_count;
    vob->transition_count = s->transition_count;
    return 1;
}

// Pellan_Register's work for a pose other than 0; the caller holds the lock.
int RegisterLocked(Vob* vob, int32_t pose, uint32_t orientations, int32_t delta) {
    // Exclusion is tested only when adding, so either side can still be released or cleared.
    if (delta > 0) {
        // These poses exclude each other.
        if (pose == 40 && (PoseHasCount(vob, 10) || PoseHasCount(vob, 12) || PoseHasCount(vob, 13)))
            return 1;
        if ((pose == 10 || pose == 12 || pose == 13) && PoseHasCount(vob, 40)) return 1;
    }
    // This pose accepts only the two 90 degree orientations; one other orientation bit refuses the
    // whole call.
    if (pose == ORBEL_POSE_FINGER3D && (orientations & ORI_ALL & ~(ORI_90 | ORI_90_MIRRORED)))
        return 1;
    // From here on the code lies within the table, so the registration pointer fetched below
    // cannot be null.
    if (pose < kFirstPoseCode || pose > kLastPoseCode) return 1;
    // The unknown panel has no slot of its own and is served by the panel's detector.
    if (!DoesDetectorExist(vob, pose == ORBEL_POSE_UNKNOWN_PANEL ? ORBEL_POSE_PANEL : pose))
        return 1;
    // Oblique orientations need a detector built for them. Clearing with delta 0 skips the test,
    // so such counts can be reset without that detector.
    if (delta != 0 && (orientations & kObliqueBits) && pose != ORBEL_POSE_DEPTH_FINGER &&
        !SpecialObliquePoseExists(vob, pose))
        return 1;
    // These poses are counted in all six orientations together, whatever the caller asked for.
    if (pose == ORBEL_POSE_MOTION || pose == ORBEL_POSE_PANEL || pose == ORBEL_POSE_UNKNOWN_PANEL)
        orientations = ORI_ALL;
    PoseRegistration* r = PoseRegistrationOf(vob, pose);
    if (!ApplyCounts(r->counts, orientations, delta)) return 1;
    // A plain registration drops the link to a parent. Pellan_RegisterCond depends on this order:
    // it writes parent and region after this function has returned 0.
    r->parent = 0;
    r->region[0] = r->region[1] = 0;
    return 0;
}

// The last entry moves into the gap, which keeps the table dense but changes that entry's index.
// Needs a valid index and at least one entry.
void RemoveSwipe(Vob* vob, int32_t index) {
    const int32_t last = vob->swipe_count - 1;
    if (index != last) vob->swipes[index] = vob->swipes[last];
    std::memset(&vob->swipes[last], 0, sizeof(vob->swipes[last]));
    vob->swipe_count = last;
}

// Same scheme as RemoveSwipe: order is not kept, and the vacated last entry is zeroed.
void RemoveTransition(Vob* vob, int32_t index) {
    const int32_t last = vob->transition_count - 1;
    if (index != last) vob->transitions[index] = vob->transitions[last];
    std::memset(&vob->transitions[last], 0, sizeof(vob->transitions[last]));
    vob->transition_count = last;
}

// Releases, one unit per unit held, the pose counts of a transition side
// whose other side is empty. False when a pose count is no longer there.
bool ReleaseSide(Vob* vob, int32_t pose, int32_t counts[6]) {
    for (int k = 0; k < 6; ++k) {
        while (counts[k] > 0) {
            // The pose count goes down first and the side's count follows only on success. Units
            // already released stay released on a false return, so the caller has to restore its
            // snapshot.
            if (RegisterLocked(vob, pose, OrientationBit(k), -1) != 0) return false;
            --counts[k];
        }
    }
    return true;
}

}  // namespace

// Code 7 maps to index 0 and code 44 to index 37. The pointer refers into the Vob's own table, so
// writing through it changes the registration.
PoseRegistration* PoseRegistrationOf(Vob* vob, int32_t pose) {
    if (!vob || pose < kFirstPoseCode || pose > kLastPoseCode) return nullptr;
    return &vob->registrations[pose - kFirstPoseCode];
}

const PoseRegistration* PoseRegistrationOf(const Vob* vob, int32_t pose) {
    if (!vob || pose < kFirstPoseCode || pose > kLastPoseCode) return nullptr;
    return &vob->registrations[pose - kFirstPoseCode];
}

int UpdateRegisterValue(int32_t* counter, int32_t delta) {
    if (delta > 0) {
        // Comparing with the room left avoids overflow for a huge delta. At a count of 100 the
        // room is 28, so 28 is accepted and 29 is refused.
        if (delta > kMaxRegisterCount - *counter) return 1;
        *counter += delta;
    } else if (delta < 0) {
        // -delta of INT32_MIN would overflow; no counter is that large anyway.
        if (delta < -kMaxRegisterCount || *counter < -delta) return 1;
        *counter += delta;
    } else {
        *counter = 0;
    }
    return 0;
}

int Pellan_Register(Vob* vob, int32_t pose, uint32_t orientations, int32_t delta) {
    if (!vob) return 1;
    // Pose 0 is the request to clear all pose registrations and is valid only with delta 0.
    if (pose == 0) {
        if (delta != 0) return 1;
        std::memset(vob->registrations, 0, sizeof(vob->registrations));
        ClearFpsEstimate();
        return 0;
    }
    const int rc = RegisterLocked(vob, pose, orientations, delta);
    return rc;
}

int Pellan_RegisterCond(Vob* vob, int32_t child, int32_t parent, float x, float y, float width,
                        float height, int32_t delta) {
    if (child == ORBEL_POSE_FINGER3D || child == ORBEL_POSE_MOTION ||
        parent == ORBEL_POSE_UNKNOWN_PANEL)
        return 1;
    // This has to come before the range checks, which would refuse parent 0. The depth fingertip
    // is counted in all orientations and carries neither parent nor region.
    if (child == ORBEL_POSE_FINGERTIP && parent == 0) {
        // A fingertip without a parent is the depth fingertip.
        if (!vob) return 1;
        const int rc = RegisterLocked(vob, ORBEL_POSE_DEPTH_FINGER, ORI_ALL, delta);
        if (rc == 0) {
            PoseRegistration* r = PoseRegistrationOf(vob, ORBEL_POSE_DEPTH_FINGER);
            r->parent = 0;
            std::memset(r->region, 0, sizeof(r->region));
        }
        return rc;
    }
    if (child < kFirstPoseCode || child > kLastPoseCode) return 1;
    if (parent < kFirstPoseCode || parent > kLastPoseCode) return 1;
    if (!vob) return 1;
    // Written so that NaN fails every test.
    const bool region_ok = width > 0 && width <= 1 && height > 0 && height <= 1 && x >= 0 &&
                           x <= 1 && y >= 0 && y <= 1 && x + width <= 1 && y + height <= 1;
    if (!region_ok) return 1;
    if (child == ORBEL_POSE_FINGERTIP && parent == ORBEL_POSE_PANEL)
        child = ORBEL_POSE_PANEL_FINGER;  // the fingertip on a panel
    // The parent needs a detector but not a registration; with all its counts at 0 it also passes
    // the orientation test below.
    if (!DoesDetectorExist(vob, parent)) return 1;

    const PoseRegistration* p = PoseRegistrationOf(vob, parent);
    // A child needs a parent registered upright or mirrored only.
    bool parent_ok = true;
    // The fingertip on a panel is exempt, since a panel is registered in all six orientations at
    // once and would fail here.
    if (child != ORBEL_POSE_PANEL_FINGER) {
        for (int k = 2; k < 6; ++k)
            if (p->counts[k] != 0) parent_ok = false;
    }
    if (!parent_ok || RegisterLocked(vob, child, ORI_ALL, delta) != 0) {
        return 1;
    }
    // There is one parent and one region per child pose, so a later call for the same child
    // replaces both, even when its delta only releases a unit.
    PoseRegistration* r = PoseRegistrationOf(vob, child);
    r->parent = parent;
    r->region[0] = x;
    r->region[1] = y;
    r->region[2] = width;
    r->region[3] = height;
    return 0;
}

int Pellan_SwipeRegister(Vob* vob, int32_t pose, uint32_t orientations, int32_t delta) {
    if (!vob) return 1;
    // Pose 0 with delta 0 empties the swipe table.
    if (pose == 0) {
        if (delta != 0) return 1;
        std::memset(vob->swipes, 0, sizeof(vob->swipes));
        vob->swipe_count = 0;
        vob->history.total = 0;
        ClearFpsEstimate();
        return 0;
    }
    if (pose == ORBEL_POSE_PANEL || pose == ORBEL_POSE_PANEL_FINGER) return 1;
    // Motion is counted in all orientations, so a partial set is refused here instead of being
    // widened.
    if (pose == ORBEL_POSE_MOTION && (orientations & ORI_ALL) != ORI_ALL) return 1;
    if (pose < kFirstPoseCode || pose > kLastPoseCode) return 1;
    if (!(orientations & ORI_ALL)) return 1;  // an entry without orientations means nothing
    if (delta != 0 && (orientations & kObliqueBits) && !SpecialObliquePoseExists(vob, pose))
        return 1;

    int32_t index = -1;
    for (int32_t i = 0; i < vob->swipe_count; ++i)
        if (vob->swipes[i].pose == pose) index = i;
    // A release needs an existing entry, and a new entry needs a free place. Delta 0 for a pose
    // without an entry goes on: it clears the pose's counts, and the entry created below is
    // removed again at the end.
    if (index < 0 && (delta < 0 || vob->swipe_count >= kSwipeRegistrations)) {
        return 1;
    }
    // The pose may have more units than its swipe entry. With pose count 3 and swipe count 1, a
    // delta of -2 first lowers the pose to 1, then the entry refuses; the snapshot brings the 3
    // back.
    Snapshot saved;
    Save(vob, &saved);
    // A refusal here needs no restore because RegisterLocked has changed nothing in that case.
    if (RegisterLocked(vob, pose, orientations, delta) != 0) {
        return 1;
    }
    if (index < 0) {
        index = vob->swipe_count++;
        std::memset(&vob->swipes[index], 0, sizeof(vob->swipes[index]));
        vob->swipes[index].pose = pose;
    }
    SwipeRegistration* s = &vob->swipes[index];
    if (!ApplyCounts(s->counts, orientations, delta)) {
        Restore(vob, &saved);
        return 1;
    }
    // An entry lives only while one of its counts is above 0, so index must not be used after
    // this.
    if (!AnyCount(s->counts)) RemoveSwipe(vob, index);
    return 0;
}

int Pellan_TransitionRegister(Vob* vob, int32_t from_pose, uint32_t from_orientations,
                              int32_t to_pose, uint32_t to_orientations, int32_t delta) {
    if (!vob) return 1;
    for (int32_t p : {from_pose, to_pose})
        if (p == ORBEL_POSE_FINGER3D || p == ORBEL_POSE_MOTION || p == ORBEL_POSE_PANEL ||
            p == ORBEL_POSE_PANEL_FINGER)
            return 1;
    // Clearing everything needs both poses and the delta to be 0; a single pose 0 fails the range
    // check below.
    if (from_pose == 0 && to_pose == 0 && delta == 0) {
        std::memset(vob->transitions, 0, sizeof(vob->transitions));
        vob->transition_count = 0;
        vob->history.total = 0;
        ClearFpsEstimate();
        return 0;
    }
    for (int32_t p : {from_pose, to_pose})
        if (p < kFirstPoseCode || p > kLastPoseCode) return 1;
    if (!(from_orientations & ORI_ALL) || !(to_orientations & ORI_ALL)) return 1;
    if (delta != 0) {
        if ((from_orientations & kObliqueBits) && !SpecialObliquePoseExists(vob, from_pose))
            return 1;
        if ((to_orientations & kObliqueBits) && !SpecialObliquePoseExists(vob, to_pose)) return 1;
    }

    int32_t index = -1;
    // Direction matters: a transition from one pose to another and its reverse are separate
    // entries.
    for (int32_t i = 0; i < vob->transition_count; ++i) {
        if (vob->transitions[i].from_pose == from_pose && vob->transitions[i].to_pose == to_pose)
            index = i;
    }
    if (index < 0 && (delta < 0 || vob->transition_count >= kTransitionRegistrations)) {
        return 1;
    }
    Snapshot saved;
    Save(vob, &saved);
    // The first registration may succeed and the second fail, so this refusal has to undo the
    // first.
    if (RegisterLocked(vob, from_pose, from_orientations, delta) != 0 ||
        RegisterLocked(vob, to_pose, to_orientations, delta) != 0) {
        Restore(vob, &saved);
        return 1;
    }
    if (index < 0) {
        index = vob->transition_count++;
        std::memset(&vob->transitions[index], 0, sizeof(vob->transitions[index]));
        vob->transitions[index].from_pose = from_pose;
        vob->transitions[index].to_pose = to_pose;
    }
    TransitionRegistration* t = &vob->transitions[index];
    // When the second side refuses, the first has already been changed; the restore below covers
    // that.
    bool ok = ApplyCounts(t->from_counts, from_orientations, delta) &&
              ApplyCounts(t->to_counts, to_orientations, delta);
    // One side without counts cannot fire: give the other side's pose
    // counts back.
    if (ok && !AnyCount(t->from_counts) && AnyCount(t->to_counts))
        ok = ReleaseSide(vob, to_pose, t->to_counts);
    if (ok && !AnyCount(t->to_counts) && AnyCount(t->from_counts))
        ok = ReleaseSide(vob, from_pose, t->from_counts);
    if (!ok) {
        Restore(vob, &saved);
        return 1;
    }
    if (!AnyCount(t->from_counts) && !AnyCount(t->to_counts)) RemoveTransition(vob, index);
    return 0;
}

int DoesDetectorExist(const Vob* vob, int32_t pose) {
    if (!vob) return 0;
    for (int32_t i = 0; i < vob->slot_count; ++i)
        if (vob->slots[i].pose == pose) return 1;
    return 0;
}

int IsDetectorRegistered(const Vob* vob, int32_t pose) {
    if (!DoesDetectorExist(vob, pose == ORBEL_POSE_UNKNOWN_PANEL ? ORBEL_POSE_PANEL : pose))
        return 0;
    return PoseHasCount(vob, pose) ? 1 : 0;
}

// Only slots flagged DET_CASCADE count, so a registered pose served by another kind of slot does
// not make this 1.
int AtLeastOneHandPoseDetectorRegistered(const Vob* vob) {
    if (!vob) return 0;
    for (int32_t i = 0; i < vob->slot_count; ++i) {
        if ((vob->slots[i].flags & DET_CASCADE) && PoseHasCount(vob, vob->slots[i].pose)) return 1;
    }
    return 0;
}

int AtLeastOneValidGestureRegistered(const Vob* vob) {
    if (!vob) return 0;
    for (int32_t pose = kFirstPoseCode; pose <= kLastPoseCode; ++pose)
        if (pose != ORBEL_POSE_MOTION && PoseHasCount(vob, pose)) return 1;
    return 0;
}

// The link is stored with the child, so every registration is searched for one naming this slot's
// pose. A child whose counts are all 0 does not count.
int ChildDetectorActive(const Vob* vob, int32_t slot) {
    if (!vob || slot < 0 || slot >= vob->slot_count) return 0;
    const int32_t pose = vob->slots[slot].pose;
    for (const PoseRegistration& r : vob->registrations)
        if (r.parent == pose && AnyCount(r.counts)) return 1;
    return 0;
}

// The listed poses accept oblique orientations without a detector flagged for them, even for a
// null context; any other pose needs a DET_OBLIQUE detector.
int SpecialObliquePoseExists(const Vob* vob, int32_t pose) {
    if (pose == ORBEL_POSE_FINGERTIP || pose == ORBEL_POSE_MOTION || pose == ORBEL_POSE_PANEL ||
        pose == ORBEL_POSE_PANEL_FINGER || pose == ORBEL_POSE_UNKNOWN_PANEL)
        return 1;
    return vob && FindFirstDetectorIndex(vob, pose, DET_OBLIQUE) >= 0 ? 1 : 0;
}

int SpecialParentDetectorExists(const Vob* vob, int32_t slot) {
    if (!vob || slot < 0 || slot >= vob->slot_count) return 0;
    return FindFirstDetectorIndex(vob, vob->slots[slot].pose, DET_PARENT) >= 0 ? 1 : 0;
}

}  // namespace orbel

using namespace orbel;

extern "C" {

int32_t orbel_register(int32_t pose, uint32_t orientations, int32_t delta) {
    return GuardedCall(1, [&] {
        ExportGuard guard;
        // The global pointer is read only after the guard is held.
        if (!global_vob) return 1;
        // Child poses are refused here; the fingertip and the second child go through
        // orbel_register_cond.
        if (pose == ORBEL_POSE_FINGERTIP || pose == ORBEL_POSE_CHILD2 ||
            pose == ORBEL_POSE_PANEL_FINGER || pose == ORBEL_POSE_DEPTH_FINGER)
            return 1;
        // A call that names no orientation means upright. The swipe and transition calls have no
        // such default and refuse an empty set.
        if (!(orientations & ORI_ALL)) orientations = ORI_0;
        return Pellan_Register(global_vob, pose, orientations, delta);
    });
}

int32_t orbel_register_cond(int32_t child, int32_t parent, float x, float y, float width,
                            float height, int32_t delta) {
    return GuardedCall(1, [&] {
        ExportGuard guard;
        if (!global_vob) return 1;
        // The host names the fingertip even for a panel parent; Pellan_RegisterCond changes it to
        // the panel finger.
        if (child != ORBEL_POSE_FINGERTIP && child != ORBEL_POSE_CHILD2) return 1;
        if (child == ORBEL_POSE_CHILD2 && parent == ORBEL_POSE_PANEL) return 1;
        return Pellan_RegisterCond(global_vob, child, parent, x, y, width, height, delta);
    });
}

int32_t orbel_register_path(int32_t pose, uint32_t orientations, int32_t path_type, int32_t delta) {
    return GuardedCall(1, [&] {
        ExportGuard guard;
        if (!global_vob) return 1;
        // The range is checked before the pose, so clearing all swipes with pose 0 also needs a
        // path type from 1 to 3.
        if (path_type < 1 || path_type > 3) return 1;
        return Pellan_SwipeRegister(global_vob, pose, orientations, delta);
    });
}

int32_t orbel_register_transition(int32_t from_pose, uint32_t from_orientations, int32_t to_pose,
                                  uint32_t to_orientations, int32_t delta) {
    return GuardedCall(1, [&] {
        ExportGuard guard;
        if (!global_vob) return 1;
        return Pellan_TransitionRegister(global_vob, from_pose, from_orientations, to_pose,
                                         to_orientations, delta);
    });
}

}  // extern "C"
