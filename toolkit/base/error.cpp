/*
 * Turns result codes into fixed texts and system error numbers into negative result codes. A code
 * is looked up by its distance from the first code of its range, in one of two constant tables.
 * The texts are string literals, so callers may keep the pointers and must not free them.
 */
#include "toolkit/base/error.h"

namespace orbel {

namespace {

// Entries follow the enum values without gaps; a new code needs its text at the same position.
const char* const kOutcomeTexts[] = {
    "No convergence",         // 1024
    "Singular matrix",        // 1025
    "Invalid argument",       // 1026
    "Multiple solutions",     // 1027
    "Too many code errors",   // 1028
    "Too many code erasures", // 1029
    "Bad code data",          // 1030
    "Not found",              // 1031
    "Nothing to do",          // 1032
    "Read failure",           // 1033
    "Bad fiducial",           // 1034
    "Bad region",             // 1035
};

// -1027 down to -1033; -1025 and -1026 are unassigned.
const char* const kFailureTexts[] = {
    "Thread failure",                 // -1027
    "Incomplete data",                // -1028
    "Uninitialized",                  // -1029
    "Fatal warning",                  // -1030
    "Maximum value or size reached",  // -1031
    "Dependency failure",             // -1032
    "Deprecated feature",             // -1033
};

}  // namespace

const char* Morva_Error2String(int32_t code) {
    if (code == MORVA_OK) return "Success";
    if (code >= MORVA_NO_CONVERGENCE && code <= MORVA_BAD_REGION)
        return kOutcomeTexts[code - MORVA_NO_CONVERGENCE];
    if (code == MORVA_BAD_FILE_FORMAT) return "Bad file format";
    // Failure codes count downwards, so the subtraction is reversed: -1029 gives index 2,
    // "Uninitialized".
    if (code <= MORVA_THREAD_FAILURE && code >= MORVA_DEPRECATED_FEATURE)
        return kFailureTexts[MORVA_THREAD_FAILURE - code];
    return "Invalid error code";
}

Morva_Error Morva_SystemError(int err) { return err > 0 ? -err : -12; }

}  // namespace orbel
