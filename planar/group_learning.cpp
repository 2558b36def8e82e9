// Group learning: samples of a group seen from several viewpoints, then one
// lmdif1 fit of the members' relative poses.
#include "planar/group_learning.h"

#include <cminpack.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "planar/groups.h"
#include "toolkit/algebra/matrix.h"
#include "toolkit/algebra/rotation.h"
#include "toolkit/base/error.h"

namespace orbel {

namespace {

// Collects views of one planar group in a single global state, then fits the members' relative
// poses to all of them at once. StartLearningProcess resets the group's entries in the shared
// member list, AddLearningSamples takes each offered frame through a fixed chain of steps, and
// LearnGroup packs the result into one parameter vector for lmdif1 and writes the fitted poses
// back. The chain's order matters: the camera pose needs a member of known pose, and the points
// carry the index of the camera slot just filled. Stored points refer to members by list index, so
// the list has to keep its order until the fit.
constexpr int32_t kFirstCapacity = 100;

// The learning process; wid 0 = none.
struct Learning {
    int32_t wid;
    // Doubles as the index of the camera slot the next sample fills; it grows only once that
    // sample's points are stored.
    int32_t nframes;
    int32_t npoints;
    int32_t nplanar_obs;
    int32_t alloced;         // points the four point arrays hold
    int32_t camera_alloced;  // sample frames the camera array holds
    double* camera;          // 6 per frame: group frame -> camera
    double* local;           // 4 per point: metric (x, y, z, 1) in the member's frame
    double* image;           // 2 per point: weighted centroid
    int32_t* spec_index;     // member list index per point
    int32_t* frame_index;    // sample frame per point
};

Learning g_learn = {};

// Clearing the struct sets wid to 0, so releasing g_learn also ends the process. The pointers
// become null, which makes a second call harmless.
void ReleaseArrays(Learning* l) {
    std::free(l->camera);
    std::free(l->local);
    std::free(l->image);
    std::free(l->spec_index);
    std::free(l->frame_index);
    *l = Learning{};
}

// The group id is read from the record, not looked up in the member list, so SetGroupTransforms
// must have tagged the records before they are offered here.
bool Detected(const PlanarRecord& r) {
    return (r.flags & PLANAR_DETECTED) != 0 && r.group_id == g_learn.wid;
}

PlanarSpec* MutableSpecs() {
    return GetPlanarSpecList()->items;
}
uint32_t SpecCount() {
    return GetPlanarSpecList()->count;
}

// Grows the four point arrays together to hold `needed` points; on failure
// the capacity stays (arrays already moved keep their contents).
int32_t GrowPoints(int32_t needed) {
    if (needed <= g_learn.alloced) return 0;
    // Doubling starts from the present capacity, or from 100 when there is none: with 100 held and
    // 450 needed it goes 200, 400, 800.
    int64_t cap = g_learn.alloced > 0 ? g_learn.alloced : kFirstCapacity;
    while (cap < needed) cap *= 2;
    // Below this bound the index of a point's four local values still fits in 32 bits.
    if (cap > INT32_MAX / 4) return Morva_SystemError(ENOMEM);
    const size_t n = static_cast<size_t>(cap);
    void* a = std::realloc(g_learn.local, n * 4 * sizeof(double));
    if (!a) return Morva_SystemError(errno);
    // Each moved pointer is stored at once, because realloc has already released the old block and
    // a later failure returns early.
    g_learn.local = static_cast<double*>(a);
    a = std::realloc(g_learn.image, n * 2 * sizeof(double));
    if (!a) return Morva_SystemError(errno);
    g_learn.image = static_cast<double*>(a);
    a = std::realloc(g_learn.spec_index, n * sizeof(int32_t));
    if (!a) return Morva_SystemError(errno);
    g_learn.spec_index = static_cast<int32_t*>(a);
    a = std::realloc(g_learn.frame_index, n * sizeof(int32_t));
    if (!a) return Morva_SystemError(errno);
    g_learn.frame_index = static_cast<int32_t*>(a);
    // Raised only after all four arrays have grown, so alloced is never more than the shortest of
    // them holds.
    g_learn.alloced = static_cast<int32_t>(cap);
    return 0;
}

// Makes room for just one more frame, the slot at index nframes. With 100 slots, frames 0 to 99
// fit and the next one doubles the array to 200.
int32_t GrowCameras() {
    if (g_learn.nframes < g_learn.camera_alloced) return 0;
    const int64_t cap = g_learn.camera_alloced > 0 ? 2 * int64_t{g_learn.camera_alloced} : kFirstCapacity;
    if (cap > INT32_MAX / 6) return Morva_SystemError(ENOMEM);
    void* a = std::realloc(g_learn.camera, static_cast<size_t>(cap) * 6 * sizeof(double));
    if (!a) return Morva_SystemError(errno);
    g_learn.camera = static_cast<double*>(a);
    g_learn.camera_alloced = static_cast<int32_t>(cap);
    return 0;
}

// A new viewpoint: more than one member seen, at least half of them (and
// not exactly one) moved by more than half their size since their last
// observation.
bool CheckLearningFrame(const PlanarRecord* records, int32_t count) {
    int32_t seen = 0, moved = 0;
    for (int32_t k = 0; k < count; ++k) {
        const PlanarRecord& r = records[k];
        if (!Detected(r)) continue;
        seen++;
        PlanarSpec* s = GetPlanarSpecs(&r, nullptr);
        if (!s) continue;
        if (!(s->flags & SPEC_OBSERVED)) {
            s->flags |= SPEC_OBSERVED;
            g_learn.nplanar_obs++;
        }
        double params[6];
        Morva_TrMatrix2ParamRodriguesfd(r.pose.T, params);
        // The limit is the mean of the two side lengths, in the units of the pose: sides of 80 and
        // 60 give 70.
        const double limit = (r.size_x + r.size_y) * 0.5;
        // Only the translation, parameters 3 to 5, is compared, and one axis over the limit is
        // enough; turning on the spot does not count as movement. last_params is refreshed only by
        // AddPoints, so slow movement adds up over rejected frames. After a start it is zero, and
        // the first comparison is with the camera's origin.
        for (int c = 3; c < 6; ++c) {
            if (std::fabs(params[c] - s->last_params[c]) > limit) {
                moved++;
                break;
            }
        }
    }
    // The division rounds down: with 2 or 3 members seen the half is 1, but a single mover is
    // refused, so 2 must have moved; with 5 seen, 2 are enough.
    return seen > 1 && moved >= seen / 2 && moved != 1;
}

// Fixes the group frame once per process by giving one member the identity pose. Without such an
// anchor FirstKnown finds nothing and no other member's pose can be derived.
void SetLearningReference(const PlanarRecord* records, int32_t count) {
    const uint32_t n = SpecCount();
    PlanarSpec* specs = MutableSpecs();
    for (uint32_t i = 0; i < n; ++i) {
        // The flag is looked for in the whole list, not only in this frame, so the reference stays
        // the same when it is out of view.
        if (specs[i].group_id == g_learn.wid && (specs[i].flags & SPEC_REFERENCE)) return;
    }
    for (int32_t k = 0; k < count; ++k) {
        if (!Detected(records[k])) continue;
        PlanarSpec* s = GetPlanarSpecs(&records[k], nullptr);
        if (!s) continue;
        Morva_EyeMf(s->pose, 4);
        s->aux = 0;
        s->flags = (s->flags & ~SPEC_POSE_UNKNOWN) | SPEC_REFERENCE;
        return;
    }
}

// Gives both the record, for the measured pose, and its list entry, for the pose in the group;
// callers multiply the two.
const PlanarRecord* FirstKnown(const PlanarRecord* records, int32_t count, PlanarSpec** spec) {
    for (int32_t k = 0; k < count; ++k) {
        if (!Detected(records[k])) continue;
        PlanarSpec* s = GetPlanarSpecs(&records[k], nullptr);
        if (s && !(s->flags & SPEC_POSE_UNKNOWN)) {
            *spec = s;
            return &records[k];
        }
    }
    return nullptr;
}

// Members still of unknown pose get theirs through the first detected member
// of known pose: A = Tp^-1 Tq B.
int32_t SetRelativePositions(const PlanarRecord* records, int32_t count) {
    int32_t rc = 0;
    for (int32_t k = 0; k < count; ++k) {
        const PlanarRecord& p = records[k];
        if (!Detected(p)) continue;
        PlanarSpec* a = GetPlanarSpecs(&p, nullptr);
        if (!a || !(a->flags & SPEC_POSE_UNKNOWN)) continue;
        PlanarSpec* b = nullptr;
        // Both products lead from the group frame to the camera, Tp A = Tq B, which is solved for
        // A. With pure translations Tq = (100, 0, 500), Tp = (230, 0, 500) and B the identity, A
        // shifts by (-130, 0, 0). The lookup runs anew for each member, so one solved earlier in
        // this loop may serve the next.
        const PlanarRecord* q = FirstKnown(records, count, &b);
        if (!q) continue;
        float inv[16], m[16];
        rc = MIf(p.pose.T, inv, 4);
        if (rc != 0) continue;
        MxMf(inv, q->pose.T, m, 4, 4, 4, 4);
        MxMf(m, b->pose, a->pose, 4, 4, 4, 4);
        a->flags &= ~SPEC_POSE_UNKNOWN;
    }
    return rc;
}

// Must follow SetRelativePositions and precede AddPoints. It writes the slot at nframes without
// counting it, so if the points then fail, the next sample overwrites it.
int32_t SetCameraPosition(const PlanarRecord* records, int32_t count) {
    const int32_t rc = GrowCameras();
    if (rc != 0) return rc;
    PlanarSpec* s = nullptr;
    const PlanarRecord* r = FirstKnown(records, count, &s);
    if (!r) return MORVA_NOT_FOUND;
    float m[16];
    // The member's stored pose takes the group frame to the member, and the record's pose takes
    // the member to the camera.
    MxMf(r->pose.T, s->pose, m, 4, 4, 4, 4);
    Morva_TrMatrix2ParamRodriguesfd(m, g_learn.camera + 6 * static_cast<size_t>(g_learn.nframes));
    return 0;
}

// Tracked records may still count as seen and serve as the known member, but they supply no points
// and do not refresh last_params.
bool Observed(const PlanarRecord& r) {
    return Detected(r) && !(r.flags & PLANAR_TRACKED);
}

int32_t AddPoints(const PlanarRecord* records, int32_t count) {
    // Room for the whole frame first, so that a failure adds no point.
    int64_t needed = g_learn.npoints;
    for (int32_t k = 0; k < count; ++k) {
        if (Observed(records[k]) && GetPlanarSpecs(&records[k], nullptr)) {
            needed += std::max(0, records[k].regions.count);
        }
    }
    if (needed > INT32_MAX / 4) return Morva_SystemError(ENOMEM);
    const int32_t rc = GrowPoints(static_cast<int32_t>(needed));
    if (rc != 0) return rc;
    for (int32_t k = 0; k < count; ++k) {
        const PlanarRecord& r = records[k];
        if (!Observed(r)) continue;
        int32_t index = -1;
        PlanarSpec* s = GetPlanarSpecs(&r, &index);
        if (!s) continue;
        // Becomes the position the next frames' movement is measured against.
        Morva_TrMatrix2ParamRodriguesfd(r.pose.T, s->last_params);
        for (int32_t i = 0; i < r.regions.count; ++i) {
            const Morva_Region& g = r.regions.items[i];
            float xyz[3];
            std::memcpy(xyz, &g.user[2], sizeof xyz);
            const size_t j = static_cast<size_t>(g_learn.npoints);
            double* local = g_learn.local + 4 * j;
            local[0] = xyz[0];
            local[1] = xyz[1];
            local[2] = xyz[2];
            local[3] = 1.0;
            g_learn.image[2 * j] = g.gcx;
            g_learn.image[2 * j + 1] = g.gcy;
            g_learn.spec_index[j] = index;
            // The camera slot SetCameraPosition has just filled; AddLearningSamples raises nframes
            // only after this returns.
            g_learn.frame_index[j] = g_learn.nframes;
            g_learn.npoints++;
        }
        // Counts samples rather than points; LearnGroup gives a parameter block only to members
        // with a count above zero.
        s->observation_count++;
    }
    return 0;
}

// Adapts the residual function to the signature lmdif1 expects, which has an extra iflag argument.
int LmCallback(void* p, int m, int n, const double* x, double* fvec, int /*iflag*/) {
    return GroupOptModel(p, m, n, x, fvec);
}

}  // namespace

int GroupOptModel(void* data, int /*m*/, int /*n*/, const double* x, double* fvec) {
    const GroupFitData* d = static_cast<const GroupFitData*>(data);
    for (int32_t j = 0; j < d->npoints; ++j) {
        double W[16], v[4];
        // The first three parameters are the intrinsics, so block b starts at 3 + 6b; block 2
        // begins at x[15].
        Morva_Param2TrMatrixRodriguesd(x + 3 + 6 * static_cast<size_t>(d->frame[j]), W);
        const double* local = d->local + 4 * static_cast<size_t>(j);
        if (d->block[j] < 0) {
            MxVd(W, local, v, 4, 4);
        } else {
            double S[16], Si[16], M[16];
            Morva_Param2TrMatrixRodriguesd(x + 3 + 6 * static_cast<size_t>(d->block[j]), S);
            // The member block leads from group to member while the point is in the member's
            // frame, so it is inverted before the camera block is applied. The reference skips
            // this, its pose being the identity.
            if (MId(S, Si, 4) != 0) return -1;
            MxMd(W, Si, M, 4, 4, 4, 4);
            MxVd(M, local, v, 4, 4);
        }
        // Dividing by depth after adding the principal point gives f X / Z + c: with f = 1000, X =
        // 0.1, Z = 2 and c = 320 the result is 370.
        const double u0 = x[0] * v[0] + x[1] * v[2];
        const double u1 = x[0] * v[1] + x[2] * v[2];
        fvec[2 * j] = u0 / v[2] - d->image[2 * j];
        fvec[2 * j + 1] = u1 / v[2] - d->image[2 * j + 1];
    }
    return 1;
}

int32_t StartLearningProcess(int32_t group_id) {
    // A running process has to be ended by LearnGroup or FreeLearningData before another can
    // start.
    if (g_learn.wid != 0 || group_id == 0) return MORVA_INVALID_ARGUMENT;
    Learning l = {};
    l.camera = static_cast<double*>(std::malloc(kFirstCapacity * 6 * sizeof(double)));
    l.local = static_cast<double*>(std::malloc(kFirstCapacity * 4 * sizeof(double)));
    l.image = static_cast<double*>(std::malloc(kFirstCapacity * 2 * sizeof(double)));
    l.spec_index = static_cast<int32_t*>(std::malloc(kFirstCapacity * sizeof(int32_t)));
    l.frame_index = static_cast<int32_t*>(std::malloc(kFirstCapacity * sizeof(int32_t)));
    if (!l.camera || !l.local || !l.image || !l.spec_index || !l.frame_index) {
        // The error is taken before the arrays are released, since free may change errno.
        const int32_t e = Morva_SystemError(errno);
        ReleaseArrays(&l);
        return e;
    }
    l.alloced = kFirstCapacity;
    l.camera_alloced = kFirstCapacity;
    l.wid = group_id;

    // The list is touched only after every allocation has succeeded, so a failed start leaves the
    // members' poses as they were.
    PlanarSpec* specs = MutableSpecs();
    for (uint32_t i = 0; i < SpecCount(); ++i) {
        PlanarSpec& s = specs[i];
        if (s.group_id != group_id) continue;
        s.flags = (s.flags | SPEC_POSE_UNKNOWN) & ~(SPEC_REFERENCE | SPEC_OBSERVED);
        std::memset(s.pose, 0, sizeof s.pose);
        std::memset(s.last_params, 0, sizeof s.last_params);
        s.observation_count = 0;
    }
    // The global state takes over the arrays here; l must not be released afterwards.
    g_learn = l;
    return 0;
}

int32_t AddLearningSamples(const PlanarRecord* records, int32_t count, int32_t* frames) {
    if (frames) *frames = 0;
    if (g_learn.wid == 0) return MORVA_UNINITIALIZED;
    if (!records && count > 0) return MORVA_INVALID_ARGUMENT;
    if (count < 0) count = 0;
    int32_t rc = 0;
    if (!CheckLearningFrame(records, count)) {
        rc = MORVA_INCOMPLETE_DATA;
    } else {
        SetLearningReference(records, count);
        rc = SetRelativePositions(records, count);
        if (rc < 0) return rc;
        if (rc > 0) {
            rc = MORVA_FATAL_WARNING;
        } else {
            rc = SetCameraPosition(records, count);
            if (rc < 0) return rc;
            if (rc == MORVA_NOT_FOUND) {
                rc = MORVA_FATAL_WARNING;
            } else {
                rc = AddPoints(records, count);
                if (rc < 0) return rc;
                // Counting the frame last is what turns it into a sample. Any earlier exit leaves
                // nframes and the stored points as they were, though member poses found on the way
                // stay in the list.
                g_learn.nframes++;
            }
        }
    }
    if (frames) *frames = g_learn.nframes;
    return rc;
}

int32_t LearnGroup(const Morva_CalInt* cal) {
    if (g_learn.wid == 0) return MORVA_UNINITIALIZED;
    if (!cal) return MORVA_INVALID_ARGUMENT;
    const int32_t group = g_learn.wid;
    PlanarSpec* specs = MutableSpecs();
    const uint32_t nspecs = SpecCount();
    int32_t rc = 0;

    // Member blocks after the frame blocks, in list order; the points' own
    // tables so that the residual function does not need the list.
    int32_t nblocks = 0;
    for (uint32_t i = 0; i < nspecs; ++i) {
        PlanarSpec& s = specs[i];
        if (s.group_id != group) continue;
        if (s.observation_count > 0 && !(s.flags & SPEC_REFERENCE)) {
            // Frame and member blocks share one numbering: with 4 frames the first two fitted
            // members get blocks 4 and 5.
            s.param_index = g_learn.nframes + nblocks++;
        } else {
            s.param_index = -1;
        }
    }
    // 4 frames and 2 member blocks make 3 + 6 * 6 = 39 parameters, so at least 20 points (40
    // residuals) are needed.
    const int64_t nparams = 3 + 6 * (int64_t{g_learn.nframes} + nblocks);
    const int64_t nresid = 2 * int64_t{g_learn.npoints};
    std::vector<int32_t> block;
    bool fit = g_learn.nframes > 0 && nresid >= nparams && nresid <= INT32_MAX;
    if (fit) {
        block.resize(static_cast<size_t>(g_learn.npoints));
        for (int32_t j = 0; j < g_learn.npoints && fit; ++j) {
            const int32_t i = g_learn.spec_index[j];
            // A member removed or moved in the list since, or one still of
            // unknown pose, leaves nothing sound to fit.
            if (i < 0 || static_cast<uint32_t>(i) >= nspecs || specs[i].group_id != group ||
                (specs[i].flags & SPEC_POSE_UNKNOWN)) {
                fit = false;
            } else {
                block[j] = specs[i].param_index;
            }
        }
    }
    if (!fit) {
        ReleaseArrays(&g_learn);
        return MORVA_NOTHING_TO_DO;
    }

    const size_t p = static_cast<size_t>(nparams), m = static_cast<size_t>(nresid);
    // The least work space lmdif1 accepts for m residuals and p parameters.
    const size_t lwa = m * p + 5 * p + m;
    std::vector<double> x, fvec, wa;
    std::vector<int> iwa;
    try {
        x.resize(p);
        fvec.resize(m);
        wa.resize(lwa);
        iwa.resize(p);
    } catch (const std::bad_alloc&) {
        ReleaseArrays(&g_learn);
        return Morva_SystemError(ENOMEM);
    }
    // One focal length serves both axes, so K[4] is not read. The refined intrinsics stay in x and
    // are dropped with it.
    x[0] = cal->K[0];
    x[1] = cal->K[2];
    x[2] = cal->K[5];
    std::memcpy(x.data() + 3, g_learn.camera, 6 * static_cast<size_t>(g_learn.nframes) * sizeof(double));
    for (uint32_t i = 0; i < nspecs; ++i) {
        if (specs[i].group_id == group && specs[i].param_index >= 0) {
            Morva_TrMatrix2ParamRodriguesfd(specs[i].pose, x.data() + 3 + 6 * static_cast<size_t>(specs[i].param_index));
        }
    }
    GroupFitData data = {g_learn.npoints, g_learn.local, g_learn.image, g_learn.frame_index, block.data()};
    // lmdif1 takes its lengths as int; a work array too long for that is not passed on and counts
    // as status 0.
    const int info = (lwa <= INT32_MAX)
                         ? lmdif1(LmCallback, &data, static_cast<int>(m), static_cast<int>(p), x.data(),
                                  fvec.data(), 1e-4, iwa.data(), wa.data(), static_cast<int>(lwa))
                         : 0;
    bool finite = true;
    for (double v : x) finite = finite && std::isfinite(v);
    // Status 0 is improper input and a negative one a stopped fit: no
    // solution. Any other status leaves the best point lmdif1 reached.
    if (info <= 0 || !finite) {
        rc = MORVA_NO_CONVERGENCE;
    } else {
        for (uint32_t i = 0; i < nspecs; ++i) {
            PlanarSpec& s = specs[i];
            // The reference has index -1 and keeps its identity pose, which holds the group frame
            // in place.
            if (s.group_id != group || (s.flags & SPEC_POSE_UNKNOWN) || s.param_index < 0) continue;
            Morva_Param2TrMatrixRodriguesdf(x.data() + 3 + 6 * static_cast<size_t>(s.param_index), s.pose);
        }
    }
    ReleaseArrays(&g_learn);
    return rc;
}

// MarkerWorldEnhancement asks for this to leave the group alone while its poses are still being
// measured.
int32_t LearningGroupId() {
    return g_learn.wid;
}

void FreeLearningData() {
    ReleaseArrays(&g_learn);
}

}  // namespace orbel
