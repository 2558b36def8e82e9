// Planar groups: panels and square markers fixed rigidly to each other, each
// with a known transform from the common group frame into its own metric
// frame. The process-wide member list (keyed by decoded code), its group
// data file, the per-frame tagging of records with their group, and the
// joint pose refinement of a group seen through several members.
//
// The group data file is nothing but count x sizeof(PlanarSpec) bytes of raw
// records, little-endian, in list order: no header, no version, no count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "planar/records.h"

namespace orbel {

// PlanarSpec::flags.
enum : uint32_t {
    SPEC_POSE_UNKNOWN = 0x1,  // pose still to be learnt
    SPEC_REFERENCE = 0x2,     // reference member of a learning process
    SPEC_OBSERVED = 0x4,      // observed in a learning process
};

// One known member of a group: the record of the member list and, byte for
// byte, the record of the group data file.
struct PlanarSpec {
    int32_t group_id;  // never 0 for a member
    float pose[16];    // row-major, group frame -> member's metric frame; identity for the reference
    int32_t tag;       // the adding call's; nothing reads it
    uint32_t flags;    // SPEC_*, the other bits the adding call's
    uint8_t code_length;  // 1..kMaxPanelCode
    uint8_t code[67];     // bytes past code_length are zero
    int32_t observation_count;  // learning frames in which the member gave points
    int32_t reserved;           // zero
    double last_params[6];      // camera pose at its last learning observation (Rodrigues, t)
    int32_t aux;                // zeroed when the member becomes a reference; nothing reads it
    int32_t param_index;        // parameter block in the last learning fit; -1 for the reference
};
static_assert(sizeof(PlanarSpec) == 208, "the group data file's record");
static_assert(offsetof(PlanarSpec, pose) == 4 && offsetof(PlanarSpec, tag) == 68 &&
                  offsetof(PlanarSpec, flags) == 72 && offsetof(PlanarSpec, code_length) == 76 &&
                  offsetof(PlanarSpec, code) == 77 && offsetof(PlanarSpec, observation_count) == 144 &&
                  offsetof(PlanarSpec, last_params) == 152 && offsetof(PlanarSpec, aux) == 200 &&
                  offsetof(PlanarSpec, param_index) == 204,
              "the group data file's field offsets");

// The process-wide member list. Empty: count 0, no array, capacity 0.
struct PlanarSpecList {
    uint32_t count;
    PlanarSpec* items;
    uint32_t capacity;
};

// Most members a group data file may bring (a larger file is refused).
constexpr uint32_t kMaxPlanarSpecs = 1u << 16;

// The member list, for reading; GetPlanarSpecs hands out members to change.
const PlanarSpecList* GetPlanarSpecList();

// Adds a member unless one with the same code exists (then 0, nothing
// added). pose: 16 floats, or null for a pose still to be learnt (flags gets
// SPEC_POSE_UNKNOWN). The low 8 bits of code_length are used. 0;
// MORVA_INVALID_ARGUMENT for a code length outside 1..kMaxPanelCode, a null
// code, group id 0 or a non-finite pose; a negated system error when the
// list cannot grow (the list unchanged).
int32_t AddPlanarSpec(int32_t group_id, const float* pose, const uint8_t* code, int32_t code_length,
                      int32_t tag, uint32_t flags);
// The first member whose code is the record's, or null; *index (optional)
// gets its position or -1.
PlanarSpec* GetPlanarSpecs(const PlanarRecord* record, int32_t* index);
// Removes the first member with this code (the last member takes its place).
// MORVA_INVALID_ARGUMENT on an empty list; else 0, also when nothing matched;
// a negated system error when shrinking fails.
int32_t RemovePlanarSpec(const uint8_t* code, int32_t code_length);
// Offers the 27 built-in members (groups 4, 7, 6 and 5). 0, or the first
// negative result of AddPlanarSpec.
int32_t LoadPlanarSpecs();

// Appends the records of a group data file, in file order, without looking
// for duplicates. Records with a code length outside 1..kMaxPanelCode, group
// id 0 or a non-finite pose are skipped. 0; MORVA_INVALID_ARGUMENT for a null
// path; MORVA_BAD_FILE_FORMAT (nothing appended) for a file that is not a
// regular file, whose size is not a multiple of sizeof(PlanarSpec) or that
// would take the list past kMaxPlanarSpecs; a negated system error when the
// file cannot be opened or read or the list cannot grow (records appended
// before the failure are kept).
int32_t LoadGroupData(const char* path);
// Creates or truncates the file and writes the list's records. 0; -1 when
// the file cannot be created or written in full; MORVA_INVALID_ARGUMENT for a
// null path.
int32_t SaveGroupData(const char* path);

// Sets each record's group_id and group_transform from the last member whose
// code matches (group 0 and an all-zero transform when none does).
void SetGroupTransforms(PlanarRecord* records, int32_t count);
// Refines, for each group seen through at least two records with at least 8
// regions in all, the pose of its first record from every member's regions
// and derives the others' poses from it (PLANAR_GROUP_A on them); a group
// seen too thinly or whose joint fit is refused gets PLANAR_GROUP_B on its
// records and no pose change. The group of a running learning process is
// left alone. 0, MORVA_INVALID_ARGUMENT for a null frame or records, or the
// first negative result of a step.
int32_t MarkerWorldEnhancement(const DetectionFrame* frame, PlanarRecord* records, int32_t count);
// For a group seen through more than two records: every member's camera
// centre in the group frame, the per-coordinate median of these centres and
// each member's squared distance from it. distances and order (optional,
// member_count each) get the distances in ascending order and the indices
// into records they belong to. MORVA_INVALID_ARGUMENT when member_count <= 2
// or fewer records of the group are found; MORVA_NOT_FOUND when more are;
// MORVA_SINGULAR_MATRIX when a transform cannot be inverted; a negated
// system error; else 0.
int32_t CameraPositionFilter(const PlanarRecord* records, int32_t count, int32_t group_id,
                             int32_t member_count, float* distances, int32_t* order);
// How far the camera's view of two detected members of one group departs
// from the group model: the RMS distance over b's regions between where the
// model and where the two poses put them, over b's mean size and the length
// of the model's offset between the two. MORVA_INVALID_ARGUMENT (discrepancy
// -1) unless both are detected in one non-zero group and the two scales are
// positive; MORVA_SINGULAR_MATRIX (discrepancy -1) for a singular transform.
int32_t GroupPairDiscrepancy(const PlanarRecord* a, const PlanarRecord* b, float* discrepancy);

// Empties the member list and ends any learning process.
void FreeGroupAllocs();

}  // namespace orbel
