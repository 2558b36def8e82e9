// The engine backend of the harness: whole frames through the library's
// public interface (orbel_init, orbel_register, orbel_detect), with the
// engine's defaults, reporting the object events of one pose.
#pragma once

#include <memory>
#include <string>

#include "tools/harness/detector.h"

namespace orbel {
namespace harness {

// A backend for a pose code, registered upright and mirrored. The frames of
// a scene set are unrelated, so each call is stamped ten seconds after the
// previous one: no item is carried from one frame into the next. Null (and
// *error set) when the library does not start or refuses the pose.
std::unique_ptr<Detector> MakeEngineDetector(int pose, std::string* error);

}  // namespace harness
}  // namespace orbel
