// The cascade runtime's version string: runtime tag, version, build id and
// the hashes of the sixteen built-in models in table order.
#pragma once

namespace orbel {

// Points at the constant version string.
extern const char* const _NOCTIL_V;

// The version string; static, never freed by the caller.
const char* vantiroLibVersion();

}  // namespace orbel
