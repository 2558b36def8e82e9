// Planar groups: the member list, its group data file, the group tags of a
// frame's records and the joint pose of a group seen through several members.
#include "planar/groups.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "planar/geometry.h"
#include "planar/group_learning.h"
#include "planar/pose.h"
#include "toolkit/algebra/matrix.h"
#include "toolkit/base/error.h"
#include "toolkit/geometry/calib_fit.h"

namespace orbel {

namespace {

// Keeps a global, growable list of planar members, each with a code, a group id and the transform
// from the group frame into its own, and uses it to refine the poses of members seen together. The
// list is filled from the built-in table, a file or single additions. SetGroupTransforms copies
// ids and transforms onto a frame's records and must run before MarkerWorldEnhancement, which
// gathers each group's regions in one member's frame, fits that member's pose and derives the
// others from it. Growing, shrinking or removing can move entries, so pointers and indices into
// the list are short-lived.
constexpr uint32_t kFirstCapacity = 16;

// The array pointer is null exactly while the capacity is 0; FirstArray and the removal of the
// last member change both together.
PlanarSpecList g_list = {0, nullptr, 0};

// Metric position of a region: caller words 2, 3 and 4.
void RegionMetric(const Morva_Region& r, float* xyz) {
    std::memcpy(xyz, &r.user[2], 3 * sizeof(float));
}

// One NaN or infinity in a stored transform would spread through every product formed with it.
bool FinitePose(const float* m) {
    for (int i = 0; i < 16; ++i) {
        if (!std::isfinite(m[i])) return false;
    }
    return true;
}

// A record the list can hold: what every comparison and lookup relies on.
bool ValidSpec(const PlanarSpec& s) {
    return s.code_length >= 1 && s.code_length <= kMaxPanelCode && s.group_id != 0 &&
           FinitePose(s.pose);
}

// Sets the array to new_capacity records (the list otherwise unchanged).
int32_t Resize(uint32_t new_capacity) {
    // The result is checked before it is stored, because a failed realloc leaves the old block
    // valid and still owned by the list.
    void* p = std::realloc(g_list.items, static_cast<size_t>(new_capacity) * sizeof(PlanarSpec));
    if (!p) return Morva_SystemError(errno);
    g_list.items = static_cast<PlanarSpec*>(p);
    g_list.capacity = new_capacity;
    return 0;
}

int32_t FirstArray() {
    void* p = std::calloc(kFirstCapacity, sizeof(PlanarSpec));
    if (!p) return Morva_SystemError(errno);
    g_list.items = static_cast<PlanarSpec*>(p);
    g_list.capacity = kFirstCapacity;
    g_list.count = 0;
    return 0;
}

// Linear search that returns the first match, or -1; the code and its length are both handed to
// the comparison.
int32_t FindCode(const uint8_t* code, int32_t length) {
    for (uint32_t i = 0; i < g_list.count; ++i) {
        const PlanarSpec& s = g_list.items[i];
        if (SameCode(s.code, s.code_length, code, length)) return static_cast<int32_t>(i);
    }
    return -1;
}

// ---- the built-in members ----------------------------------------------
struct BuiltinSpec {
    int32_t group;
    uint8_t length;
    uint8_t code[6];
    // The in-plane part of the group-to-member transform: x' = m00 x + m01 y + m03 and y' = m10 x
    // + m11 y + m13, with z unchanged.
    float m00, m01, m10, m11, m03, m13;
};

// The row 0, 1, -1, 0, -210, 20 is a quarter turn: group point (x, y) becomes (y - 210, 20 - x),
// so the group origin lies at (-210, 20) in that member's frame. The members of groups 5 and 6 all
// have the identity.
const BuiltinSpec kBuiltin[] = {
    {4, 4, {0x13, 0x21, 0xC1, 0xFA}, 1, 0, 0, 1, 0, 0},
    {4, 4, {0x13, 0x31, 0x3A, 0x7B}, 1, 0, 0, 1, 130, -10},
    {4, 6, {0x13, 0x21, 0xF1, 0x11, 0x11, 0x1F}, -1, 0, 0, -1, 20, 150},
    {4, 4, {0x13, 0x31, 0x11, 0x1F}, 1, 0, 0, 1, 130, -190},
    {4, 2, {0x13, 0x27}, 0, 1, -1, 0, -210, 20},
    {7, 4, {0x13, 0x21, 0xB2, 0x2D}, 1, 0, 0, 1, 0, 0},
    {7, 4, {0x13, 0x31, 0x00, 0x01}, 1, 0, 0, 1, -135, -115.5f},
    {7, 6, {0x13, 0x21, 0x54, 0x12, 0xAB, 0x87}, 1, 0, 0, 1, -60, 0},
    {7, 6, {0x13, 0x31, 0xB2, 0x49, 0xB9, 0x75}, 1, 0, 0, 1, -135, -7},
    {7, 4, {0x13, 0x21, 0xAC, 0x12}, 0, 1, -1, 0, 0, 258.75f},
    {7, 6, {0x13, 0x21, 0x12, 0x48, 0x12, 0x48}, 0, 1, -1, 0, -135, 258.75f},
    {7, 4, {0x13, 0x21, 0xB2, 0x49}, -1, 0, 0, -1, 93.75f, 168.75f},
    {7, 6, {0x13, 0x21, 0xC6, 0x34, 0x27, 0xDD}, -1, 0, 0, -1, 33.75f, 168.75f},
    {7, 6, {0x13, 0x21, 0xB2, 0x49, 0x39, 0x77}, 0, -1, 1, 0, 93.75f, 0},
    {7, 6, {0x13, 0x21, 0xB2, 0x3C, 0xB8, 0xE9}, 0, 1, -1, 0, -75, 93.75f},
    {6, 4, {0x13, 0x31, 0x00, 0x0A}, 1, 0, 0, 1, 0, 0},
    {6, 4, {0x13, 0x31, 0x00, 0x0B}, 1, 0, 0, 1, 0, 0},
    {6, 4, {0x13, 0x31, 0x00, 0x0C}, 1, 0, 0, 1, 0, 0},
    {6, 4, {0x13, 0x31, 0x00, 0x0D}, 1, 0, 0, 1, 0, 0},
    {6, 4, {0x13, 0x31, 0x00, 0x0E}, 1, 0, 0, 1, 0, 0},
    {6, 4, {0x13, 0x31, 0x00, 0x0F}, 1, 0, 0, 1, 0, 0},
    {5, 4, {0x13, 0x21, 0x00, 0x0A}, 1, 0, 0, 1, 0, 0},
    {5, 4, {0x13, 0x21, 0x00, 0x0B}, 1, 0, 0, 1, 0, 0},
    {5, 4, {0x13, 0x21, 0x00, 0x0C}, 1, 0, 0, 1, 0, 0},
    {5, 4, {0x13, 0x21, 0x00, 0x0D}, 1, 0, 0, 1, 0, 0},
    {5, 4, {0x13, 0x21, 0x00, 0x0E}, 1, 0, 0, 1, 0, 0},
    {5, 4, {0x13, 0x21, 0x00, 0x0F}, 1, 0, 0, 1, 0, 0},
};

// ---- joint pose ----------------------------------------------------------
void MarkGroup(PlanarRecord* records, int32_t from, int32_t count, int32_t group_id, uint32_t bit) {
    // Records before `from` are left alone. The bit makes MarkerWorldEnhancement pass over the
    // marked records when its loop reaches them.
    for (int32_t k = from; k < count; ++k) {
        if (records[k].group_id == group_id) records[k].flags |= bit;
    }
}

// D = Gp * Gr^-1: member r's metric frame into member p's. 1025 when Gr is
// singular.
int32_t MemberToMember(const float* Gp, const float* Gr, float* D) {
    float inv[16];
    const int32_t rc = MIf(Gr, inv, 4);
    if (rc != 0) return rc;
    // The inverse leads from r to the group and Gp on to p. If Gp is the identity and Gr shifts by
    // (130, -10), the origin of r lands at (-130, 10) in p.
    MxMf(Gp, inv, D, 4, 4, 4, 4);
    return 0;
}

// Both matrices are derived from the pose, so this has to follow every change to it. The first 16
// floats are the projection, the next 16 the modelview.
void RefreshOpenGL(const DetectionFrame* frame, PlanarRecord* r) {
    float gl[32];
    Morva_LinCal2OpenGL(&r->pose, frame->width, frame->height, r->near, r->far, gl);
    std::memcpy(r->gl_projection, gl, sizeof r->gl_projection);
    std::memcpy(r->gl_modelview, gl + 16, sizeof r->gl_modelview);
}

// The joint fit of p's group over p and the records after it.
int32_t EnhanceGroup(const DetectionFrame* frame, PlanarRecord* records, int32_t count, int32_t first,
                     int32_t members, int32_t points) {
    PlanarRecord& p = records[first];
    const int32_t group = p.group_id;

    if (members > 2) {
        // No distances or order are asked for, so only a negative status has an effect here: it
        // ends the call before any pose is changed.
        const int32_t rc = CameraPositionFilter(records + first, count - first, group, members,
                                                nullptr, nullptr);
        if (rc < 0) return rc;
    }

    // Metric points of all members, brought into p's frame, stand beside their image centroids at
    // equal indices, so the whole group can be fitted as if it were one large member.
    std::vector<Morva_Point3f> obj;
    std::vector<Morva_Point2f> img;
    obj.reserve(points);
    img.reserve(points);
    for (int32_t k = first; k < count; ++k) {
        const PlanarRecord& r = records[k];
        if (r.group_id != group) continue;
        float D[16];
        // A member whose transform cannot be inverted gives no points.
        if (MemberToMember(p.group_transform, r.group_transform, D) != 0) continue;
        for (int32_t i = 0; i < r.regions.count; ++i) {
            const Morva_Region& g = r.regions.items[i];
            float v[4] = {0, 0, 0, 1}, q[4];
            RegionMetric(g, v);
            MxVf(D, v, q, 4, 4);
            obj.push_back({q[0], q[1], q[2]});
            img.push_back({g.gcx, g.gcy});
        }
    }

    // The fit works on a copy, so a rejected result never reaches p. The residue starts at -1, a
    // value the acceptance test refuses if the fit does not set it.
    Morva_LinCal work = p.pose;
    work.residue = -1.0f;
    const int32_t rc = Morva_OptimizeLinCalLM(&work, img.data(), obj.data(),
                                              static_cast<int32_t>(obj.size()), 0.01f);
    if (rc < 0) return rc;
    const float limit = EstimateMaxResidue(records, count, group);
    // A fit that did not run, or whose residue is no number or too large,
    // leaves every pose of the group as it was.
    if (rc != 0 || !(work.residue >= 0.0f && work.residue <= limit)) {
        // A rejected fit is not an error: 0 lets the caller go on to the other groups.
        MarkGroup(records, first, count, group, PLANAR_GROUP_B);
        return 0;
    }

    p.pose = work;
    RefreshOpenGL(frame, &p);
    for (int32_t k = first + 1; k < count; ++k) {
        PlanarRecord& s = records[k];
        if (s.group_id != group) continue;
        float D[16];
        if (MemberToMember(p.group_transform, s.group_transform, D) != 0) continue;
        // D takes s's frame into p's and the new pose takes p's into the camera, so the product is
        // the pose of s. Its own measured pose is replaced, which makes the members agree exactly
        // with the stored group layout.
        MxMf(p.pose.T, D, s.pose.T, 4, 4, 4, 4);
        std::memset(s.pose.P, 0, sizeof s.pose.P);
        // Multiplies the 3x3 K by the top three rows of T. This fills 12 of the 16 values; the
        // clearing before and the 1 after complete the last row as 0, 0, 0, 1.
        MxMf(s.pose.cal.K, s.pose.T, s.pose.P, 3, 3, 3, 4);
        s.pose.P[15] = 1.0f;
        RefreshOpenGL(frame, &s);
        s.flags |= PLANAR_GROUP_A;
    }
    return 0;
}

}  // namespace

const PlanarSpecList* GetPlanarSpecList() {
    return &g_list;
}

int32_t AddPlanarSpec(int32_t group_id, const float* pose, const uint8_t* code, int32_t code_length,
                      int32_t tag, uint32_t flags) {
    // Only the low byte counts: 260 is taken as 4, while 256 becomes 0 and is refused.
    const int32_t length = code_length & 0xFF;
    // A member the list could hold but a saved file could not bring back is
    // refused here already.
    if (!code || length < 1 || length > kMaxPanelCode || group_id == 0 ||
        (pose && !FinitePose(pose))) {
        return MORVA_INVALID_ARGUMENT;
    }
    // A code already listed is a success that changes nothing; its old group, pose and flags stay.
    // This also lets LoadPlanarSpecs be called repeatedly.
    if (g_list.count > 0 && FindCode(code, length) >= 0) return 0;
    if (!g_list.items) {
        const int32_t rc = FirstArray();
        if (rc != 0) return rc;
    } else if (g_list.count == g_list.capacity) {
        if (g_list.capacity >= kMaxPlanarSpecs) return Morva_SystemError(ENOMEM);
        const int32_t rc = Resize(g_list.capacity * 2);
        if (rc != 0) return rc;
    }
    PlanarSpec& s = g_list.items[g_list.count];
    // Clears the unused end of the code and, without a given pose, leaves an all-zero transform.
    // That matrix has no inverse, so MemberToMember fails for such a member until a pose is
    // learnt.
    std::memset(&s, 0, sizeof s);
    s.group_id = group_id;
    if (pose) std::memcpy(s.pose, pose, sizeof s.pose);
    std::memcpy(s.code, code, static_cast<size_t>(length));
    s.code_length = static_cast<uint8_t>(length);
    s.tag = tag;
    // Without a pose the member is marked unknown, whatever flags the caller passed.
    s.flags = flags | (pose ? 0u : SPEC_POSE_UNKNOWN);
    g_list.count++;
    return 0;
}

// The result points into the list's array and may be changed through it, as group learning does.
// It holds only until the list next grows, shrinks or loses a member.
PlanarSpec* GetPlanarSpecs(const PlanarRecord* record, int32_t* index) {
    if (index) *index = -1;
    if (!record) return nullptr;
    const int32_t i = FindCode(record->code, record->code_length);
    if (i < 0) return nullptr;
    if (index) *index = i;
    return &g_list.items[i];
}

int32_t RemovePlanarSpec(const uint8_t* code, int32_t code_length) {
    // An empty list is an error even for a null code, whereas a code not found in a filled list
    // counts as success.
    if (g_list.count == 0 || g_list.capacity == 0 || !g_list.items) return MORVA_INVALID_ARGUMENT;
    if (!code) return 0;
    const int32_t i = FindCode(code, code_length);
    if (i < 0) return 0;
    // The last member fills the gap, so removal costs no shifting but changes the list order and
    // that member's index.
    g_list.items[i] = g_list.items[g_list.count - 1];
    g_list.count--;
    if (g_list.count == 0) {
        std::free(g_list.items);
        g_list.items = nullptr;
        g_list.capacity = 0;
    } else if (g_list.count <= g_list.capacity / 2) {
        // At 8 members of 16 the array shrinks to 8. The member is already gone at this point, so
        // an error returned here concerns the shrinking only.
        return Resize(g_list.capacity / 2);
    }
    return 0;
}

int32_t LoadPlanarSpecs() {
    for (const BuiltinSpec& b : kBuiltin) {
        float pose[16];
        // Starts from the identity so that z and the last row need no table entries. Matrices are
        // stored by rows, which puts the translation at 3 and 7.
        Morva_EyeMf(pose, 4);
        pose[0] = b.m00;
        pose[1] = b.m01;
        pose[4] = b.m10;
        pose[5] = b.m11;
        pose[3] = b.m03;
        pose[7] = b.m13;
        const int32_t rc = AddPlanarSpec(b.group, pose, b.code, b.length, 0, 0);
        if (rc < 0) return rc;
    }
    return 0;
}

int32_t LoadGroupData(const char* path) {
    if (!path) return MORVA_INVALID_ARGUMENT;
    FILE* f = std::fopen(path, "rb");
    // The fallback keeps a failed open from being reported with error number 0.
    if (!f) return Morva_SystemError(errno ? errno : ENOENT);
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        const int32_t e = Morva_SystemError(errno);
        std::fclose(f);
        return e;
    }
    // The size decides how many records there are; a stream or device has
    // none to tell.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The file is a bare array of records without a header, so a length that is not a whole
    // multiple of the record size is refused before anything is read. An empty file passes as zero
    // records.
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || size % sizeof(PlanarSpec) != 0 ||
        size / sizeof(PlanarSpec) > kMaxPlanarSpecs - g_list.count) {
        std::fclose(f);
        return MORVA_BAD_FILE_FORMAT;
    }
    const uint64_t records = size / sizeof(PlanarSpec);
    int32_t rc = 0;
    for (uint64_t k = 0; rc == 0 && k < records; ++k) {
        PlanarSpec s;
        if (std::fread(&s, sizeof s, 1, f) != 1) {
            // A file that ends early need not set errno, so EIO stands in for it. Records appended
            // before the failure stay in the list.
            rc = Morva_SystemError(std::ferror(f) && errno ? errno : EIO);
            break;
        }
        // An unusable record is skipped without an error, and the rest of the file is still read.
        if (!ValidSpec(s)) continue;
        if (!g_list.items) {
            rc = FirstArray();
            if (rc != 0) break;
        }
        g_list.items[g_list.count++] = s;
        if (g_list.count == g_list.capacity) {
            rc = Resize(g_list.capacity * 2);
            // The last record stays; the list is merely full.
        }
    }
    std::fclose(f);
    return rc;
}

int32_t SaveGroupData(const char* path) {
    if (!path) return MORVA_INVALID_ARGUMENT;
    FILE* f = std::fopen(path, "wb");
    if (!f) return -1;
    bool ok = true;
    // Writes the records as they lie in memory, so a file suits only programs with the same record
    // layout and byte order. An empty list gives an empty file.
    if (g_list.count > 0) ok = std::fwrite(g_list.items, sizeof(PlanarSpec), g_list.count, f) == g_list.count;
    // Buffered data may reach the disk only on closing, so a full disk can first show here.
    if (std::fclose(f) != 0) ok = false;
    return ok ? 0 : -1;
}

void SetGroupTransforms(PlanarRecord* records, int32_t count) {
    if (!records) return;
    for (int32_t k = 0; k < count; ++k) {
        PlanarRecord& r = records[k];
        r.group_id = 0;
        bool matched = false;
        // The scan does not stop at a match: if a code is listed more than once, the last entry
        // decides.
        for (uint32_t i = 0; i < g_list.count; ++i) {
            const PlanarSpec& s = g_list.items[i];
            if (!SameCode(s.code, s.code_length, r.code, r.code_length)) continue;
            r.group_id = s.group_id;
            std::memcpy(r.group_transform, s.pose, sizeof r.group_transform);
            matched = true;
        }
        // An unmatched record keeps group id 0, and MarkerWorldEnhancement passes over it.
        if (!matched) std::memset(r.group_transform, 0, sizeof r.group_transform);
    }
}

int32_t MarkerWorldEnhancement(const DetectionFrame* frame, PlanarRecord* records, int32_t count) {
    if (!frame || (!records && count > 0)) return MORVA_INVALID_ARGUMENT;
    const int32_t learning = LearningGroupId();
    for (int32_t k = 0; k < count; ++k) {
        PlanarRecord& p = records[k];
        if (p.group_id == 0 || p.group_id == learning) continue;
        if (p.flags & (PLANAR_GROUP_A | PLANAR_GROUP_B)) continue;
        const PlanarSpec* spec = GetPlanarSpecs(&p, nullptr);
        // The fit is expressed in this record's frame, so its place in the group must be known. A
        // later record of the same group can still take the role.
        if (!spec || (spec->flags & SPEC_POSE_UNKNOWN)) continue;

        int32_t members = 0, points = 0;
        // Counting starts at k because the earlier records of this group were passed over as a
        // base.
        for (int32_t j = k; j < count; ++j) {
            if (records[j].group_id != p.group_id) continue;
            members++;
            points += std::max(0, records[j].regions.count);
        }
        // Two members with 4 regions each just reach the 8 points; three with 2 each have only 6
        // and keep their measured poses.
        if (members < 2 || points < 8) {
            MarkGroup(records, k, count, p.group_id, PLANAR_GROUP_B);
            continue;
        }
        const int32_t rc = EnhanceGroup(frame, records, count, k, members, points);
        if (rc < 0) return rc;
    }
    return 0;
}

// Ranks a group's members by how far the camera position each one implies lies from the median
// position. Both outputs are optional and need room for member_count entries; order holds indices
// into the records passed in, nearest first.
int32_t CameraPositionFilter(const PlanarRecord* records, int32_t count, int32_t group_id,
                             int32_t member_count, float* distances, int32_t* order) {
    if (member_count <= 2 || !records || count <= 0) return MORVA_INVALID_ARGUMENT;
    std::vector<int32_t> index;
    for (int32_t k = 0; k < count; ++k) {
        if (records[k].group_id == group_id) index.push_back(k);
    }
    const int32_t found = static_cast<int32_t>(index.size());
    // The count must match exactly, since the caller's arrays are sized by it: too few records and
    // too many give different results.
    if (found < member_count) return MORVA_INVALID_ARGUMENT;
    if (found > member_count) return MORVA_NOT_FOUND;

    // Camera centre through member r: Gr^-1 * Tr^-1 * (0, 0, 0, 1).
    std::vector<float> centre(3 * static_cast<size_t>(found));
    for (int32_t m = 0; m < found; ++m) {
        const PlanarRecord& r = records[index[m]];
        float Ti[16], Gi[16], M[16];
        if (MIf(r.pose.T, Ti, 4) != 0 || MIf(r.group_transform, Gi, 4) != 0) {
            return MORVA_SINGULAR_MATRIX;
        }
        MxMf(Gi, Ti, M, 4, 4, 4, 4);
        // Transforming the origin (0, 0, 0, 1) leaves just the last column of the matrix, at 3, 7
        // and 11 when stored by rows.
        centre[3 * m] = M[3];
        centre[3 * m + 1] = M[7];
        centre[3 * m + 2] = M[11];
    }
    float median[3];
    std::vector<float> column(found);
    for (int c = 0; c < 3; ++c) {
        for (int32_t m = 0; m < found; ++m) column[m] = centre[3 * m + c];
        std::sort(column.begin(), column.end());
        // The median is taken per axis, so one badly placed member pulls it less than it would a
        // mean. An even count averages the middle two: 1, 2, 4, 9 gives 3.
        median[c] = found % 2 ? column[found / 2]
                              : 0.5f * (column[found / 2 - 1] + column[found / 2]);
    }
    std::vector<std::pair<float, int32_t>> d(found);
    for (int32_t m = 0; m < found; ++m) {
        float s = 0.0f;
        for (int c = 0; c < 3; ++c) {
            const float e = centre[3 * m + c] - median[c];
            s += e * e;
        }
        // The distance stays squared, which does not affect the ranking: offsets of 1, 2 and 2
        // give 9, not 3.
        d[m] = {s, index[m]};
    }
    // Members at equal distance keep their record order.
    std::stable_sort(d.begin(), d.end(),
                     [](const std::pair<float, int32_t>& a, const std::pair<float, int32_t>& b) {
                         return a.first < b.first;
                     });
    for (int32_t m = 0; m < found; ++m) {
        if (distances) distances[m] = d[m].first;
        if (order) order[m] = d[m].second;
    }
    return 0;
}

int32_t GroupPairDiscrepancy(const PlanarRecord* a, const PlanarRecord* b, float* discrepancy) {
    // Set before any check, so every failing return leaves -1 behind.
    if (discrepancy) *discrepancy = -1.0f;
    if (!a || !b || !discrepancy || !(a->flags & PLANAR_DETECTED) || !(b->flags & PLANAR_DETECTED) ||
        a->group_id == 0 || a->group_id != b->group_id) {
        return MORVA_INVALID_ARGUMENT;
    }
    float Ga[16], Tb[16], R[16], Q[16];
    if (MIf(a->group_transform, Ga, 4) != 0 || MIf(b->pose.T, Tb, 4) != 0) return MORVA_SINGULAR_MATRIX;
    // R leads from a's frame to b's through the stored group layout, Q through the two measured
    // poses. Where layout and measurement agree the two are equal, and the sum below is zero.
    MxMf(b->group_transform, Ga, R, 4, 4, 4, 4);
    MxMf(Tb, a->pose.T, Q, 4, 4, 4, 4);
    double sum = 0.0;
    const int32_t n = b->regions.count;
    for (int32_t i = 0; i < n; ++i) {
        float v[4] = {0, 0, 0, 1}, x[4], y[4];
        RegionMetric(b->regions.items[i], v);
        MxVf(R, v, x, 4, 4);
        MxVf(Q, v, y, 4, 4);
        for (int c = 0; c < 3; ++c) sum += static_cast<double>(x[c] - y[c]) * (x[c] - y[c]);
    }
    const double e = n > 0 ? std::sqrt(sum / n) : 0.0;
    const double size = (b->size_x + b->size_y) * 0.5;
    const double offset = std::sqrt(static_cast<double>(R[3]) * R[3] + static_cast<double>(R[7]) * R[7] +
                                    static_cast<double>(R[11]) * R[11]);
    // Members sharing an origin, or a record without a size, give no scale.
    if (n <= 0 || !(size > 0.0) || !(offset > 0.0)) return MORVA_INVALID_ARGUMENT;
    *discrepancy = static_cast<float>(e / size / offset);
    return 0;
}

void FreeGroupAllocs() {
    std::free(g_list.items);
    g_list = {0, nullptr, 0};
    // Learning ends as well, because its stored points refer to members by index in the list just
    // freed.
    FreeLearningData();
}

}  // namespace orbel
