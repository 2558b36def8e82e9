// Pose and model tables.
#include "tools/handrender/poses.h"

#include <cstring>

namespace orbel {
namespace handrender {
namespace {

// Holds the constant pose and model tables and the lookups over them. A model row names its pose
// by numeric code and repeats that pose's window size, so a change to a pose's code or window has
// to be made in both tables. PoseIndex returns a row's position in kPoses and PoseAt takes it, so
// reordering rows shifts those indexes. Results point into static tables and are not freed by the
// caller.
const PoseInfo kPoses[] = {
    {7, "P001", 24, 20, 140.0f,
     "open hand, five fingers spread, back of the hand toward the camera"},
    {8, "P002", 30, 18, 205.0f,
     "pointing: index finger extended to the right, other fingers curled, thumb resting on the "
     "middle finger"},
    {10, "P008", 17, 19, 110.0f, "fist, knuckles toward the camera"},
    {11, "P016", 17, 25, 100.0f, "flat hand, fingers together pointing up, palm toward the camera"},
    {12, "P032", 18, 20, 112.0f,
     "V sign: index and middle finger extended and spread, others curled"},
    {13, "P101", 19, 18, 112.5f, "thumb up: fist with the thumb extended upward"},
    {14, "P102", 26, 17, 173.0f, "L shape: thumb up, index finger extended to the right"},
    {40, "P141", 18, 20, 112.0f, "index finger pointing up, others curled"},
    {21, "P201", 21, 17, 120.0f,
     "OK sign: thumb and index tips touching in a ring, other three fingers extended"},
    {41, "P229", 24, 20, 140.0f, "open hand, five fingers spread, palm toward the camera"},
    {33, "P501", 19, 19, 1.0f,
     "fingertip: the last two phalanges of an extended index finger, tip near the top centre"},
};

// A pose code can occur twice, as 12 does with a plain and an oblique row, so it does not pick out
// one model; the full name does.
const ModelInfo kModels[] = {
    {"G001_bd9016", 7, 24, 20, ModelKind::kPlain},
    {"G001_fa4266_O", 7, 24, 20, ModelKind::kOblique},
    {"G002_2bafe5_P", 8, 30, 18, ModelKind::kParent},
    {"G002_ac55fd", 8, 30, 18, ModelKind::kPlain},
    {"G008_15b53e", 10, 17, 19, ModelKind::kPlain},
    {"G016_86bc34", 11, 17, 25, ModelKind::kPlain},
    {"G032_86a3c4", 12, 18, 20, ModelKind::kPlain},
    {"G032_ade801_O", 12, 18, 20, ModelKind::kOblique},
    {"G101_cdf68c", 13, 19, 18, ModelKind::kPlain},
    {"G102_564c4d", 14, 26, 17, ModelKind::kPlain},
    {"G141_1a27b0", 40, 18, 20, ModelKind::kPlain},
    {"G141_d0691f_O", 40, 18, 20, ModelKind::kOblique},
    {"G201_e7c29b", 21, 21, 17, ModelKind::kPlain},
    {"G229_124f60", 41, 24, 20, ModelKind::kPlain},
    {"G229_6aa37b_O", 41, 24, 20, ModelKind::kOblique},
    {"G501_9c1739", 33, 19, 19, ModelKind::kPlain},
};

}  // namespace

int PoseCount() {
    return static_cast<int>(sizeof(kPoses) / sizeof(kPoses[0]));
}
const PoseInfo& PoseAt(int index) {
    // Does no range check: index must lie in 0..PoseCount() - 1, so test a PoseIndex result for -1
    // before passing it here.
    return kPoses[index];
}

int PoseIndex(int code) {
    // Scans in order because the codes have gaps and are not sorted: 21 sits after 40, at index 8.
    for (int i = 0; i < PoseCount(); ++i)
        if (kPoses[i].code == code) return i;
    return -1;
}

const PoseInfo* FindPose(int code) {
    int i = PoseIndex(code);
    return i < 0 ? nullptr : &kPoses[i];
}

int ModelCount() {
    return static_cast<int>(sizeof(kModels) / sizeof(kModels[0]));
}
const ModelInfo& ModelAt(int index) {
    return kModels[index];
}

const ModelInfo* FindModel(const char* name) {
    if (!name) return nullptr;
    // Only the whole name matches, suffix included.
    for (const ModelInfo& m : kModels)
        if (std::strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

}  // namespace handrender
}  // namespace orbel
