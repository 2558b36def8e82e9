// The engine backend of the harness: whole frames through the library's
// public interface (orbel_init, orbel_register, orbel_detect), with the
// engine's defaults (or another search size), reporting the object events of
// one pose.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/harness/detector.h"

namespace orbel {
namespace harness {

// The host's settings the backend applies after orbel_init.
struct EngineSettings {
    // Above 0: orbel_set_search_size_factor (the engine looks for objects of
    // at least that share of the frame's shorter side); 0 keeps the default.
    float search_size = 0;
    // 0..9: orbel_set_sensitivity (the minimum merged score); -1 keeps the
    // default.
    int sensitivity = -1;
    // Every registered orientation searched in every frame
    // (orbel_set_forced_orientations_mask), as a host showing unrelated
    // still images does. Without it the engine searches one orientation a
    // frame in turn until it finds the pose, which in a video costs a frame
    // or two but misses half the hands of unrelated frames.
    bool forced = true;
};

// A backend for a pose code, registered upright and mirrored. The frames of
// a scene set are unrelated, so each call is stamped ten seconds after the
// previous one: no item is carried from one frame into the next. Null (and
// *error set) when the library does not start or refuses the pose or a
// setting.
std::unique_ptr<Detector> MakeEngineDetector(int pose, std::string* error,
                                             const EngineSettings& settings = EngineSettings());

// The same with every pose of `poses` registered at once (upright and
// mirrored), reporting the object events of all of them: what a host that
// registers all poses sees. Pose() is 0 (with more than one pose). Poses the
// library refuses alone (the fingertip needs a parent) go to *refused and
// are left out when it is given; otherwise any refusal fails.
std::unique_ptr<Detector> MakeEngineDetector(const std::vector<int>& poses, std::string* error,
                                             const EngineSettings& settings,
                                             std::vector<int>* refused);

// Replays recorded detections, one list per Detect call in the recorded
// order, keeping those of one pose: a run of all poses together scored
// pose by pose. False once the recording is used up.
std::unique_ptr<Detector> MakeReplayDetector(int pose, const std::string& name,
                                             const std::vector<std::vector<Detection>>* frames);

}  // namespace harness
}  // namespace orbel
