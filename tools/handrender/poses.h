// The hand poses the built-in models are trained to see, and the model table
// (window sizes and kind suffixes) that the renderer makes crops for.
//
// Each pose has a canonical appearance: a right hand at the pose's nominal
// in-plane angle, as the upright orientation of the engine sees it. The other
// orientations are image transforms of that appearance (orientation.h).
#pragma once

#include <cstdint>

namespace orbel {
namespace handrender {

// How a model's positives are made from its pose.
enum class ModelKind {
    kPlain,    // the pose at its nominal angle
    kOblique,  // "_O": the pose turned 45 degrees in the image plane
    kParent,   // "_P": boxes tightly on the hand and the extended finger, no jitter
};

struct PoseInfo {
    int code;                // engine pose code
    const char* name;        // four-character pose name
    int window_w, window_h;  // detection window of the pose's models, pixels
    float metric_width_mm;   // physical width of the pose's box (1 when none)
    const char* shape;       // what the hand does
};

struct ModelInfo {
    const char* name;  // model name as the runtime hands it out
    int pose_code;
    int window_w, window_h;
    ModelKind kind;
};

// The eleven poses in code order of the table in the docs.
int PoseCount();
const PoseInfo& PoseAt(int index);
// Null when no pose has the code.
const PoseInfo* FindPose(int code);
// Index into the pose list, or -1.
int PoseIndex(int code);

// The sixteen models in load order.
int ModelCount();
const ModelInfo& ModelAt(int index);
// Null when no model has the name.
const ModelInfo* FindModel(const char* name);

}  // namespace handrender
}  // namespace orbel
