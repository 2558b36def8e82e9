// The engine backend of the harness: whole frames through the library's
// public interface (orbel_init, orbel_register, orbel_detect), with the
// engine's defaults (or another search size), reporting the object events of
// one pose.
#pragma once

#include <memory>
#include <string>

#include "tools/harness/detector.h"

namespace orbel {
namespace harness {

// A backend for a pose code, registered upright and mirrored. The frames of
// a scene set are unrelated, so each call is stamped ten seconds after the
// previous one: no item is carried from one frame into the next. A
// search_size above 0 is handed to orbel_set_search_size_factor (the engine
// looks for objects of at least that share of the frame's shorter side;
// 0 keeps the default). Null (and *error set) when the library does not
// start or refuses the pose or the setting.
std::unique_ptr<Detector> MakeEngineDetector(int pose, std::string* error,
                                             float search_size = 0);

}  // namespace harness
}  // namespace orbel
