// Result codes shared by the toolkit, the engine and the recognition
// libraries.
//
//   0            success
//   1024 and up  outcomes the caller may handle (nothing found, singular, ...)
//   -1024 down   failures
//   other < 0    a negated system error number (-12 when memory runs out)
#pragma once

#include <cstdint>

namespace orbel {

typedef int32_t Morva_Error;

enum : int32_t {
    MORVA_OK = 0,
    MORVA_NO_CONVERGENCE = 1024,
    MORVA_SINGULAR_MATRIX = 1025,
    MORVA_INVALID_ARGUMENT = 1026,
    MORVA_MULTIPLE_SOLUTIONS = 1027,
    MORVA_TOO_MANY_CODE_ERRORS = 1028,
    MORVA_TOO_MANY_CODE_ERASURES = 1029,
    MORVA_BAD_CODE_DATA = 1030,
    MORVA_NOT_FOUND = 1031,
    MORVA_NOTHING_TO_DO = 1032,
    MORVA_READ_FAILURE = 1033,
    MORVA_BAD_FIDUCIAL = 1034,
    MORVA_BAD_REGION = 1035,
    MORVA_BAD_FILE_FORMAT = -1024,
    MORVA_THREAD_FAILURE = -1027,
    MORVA_INCOMPLETE_DATA = -1028,
    MORVA_UNINITIALIZED = -1029,
    MORVA_FATAL_WARNING = -1030,
    MORVA_MAX_REACHED = -1031,
    MORVA_DEPENDENCY_FAILURE = -1032,
    MORVA_DEPRECATED_FEATURE = -1033,
};

// The code's fixed English text; never null. Unknown codes, negated system
// error numbers included, read "Invalid error code".
const char* Morva_Error2String(int32_t code);

// The negated system error number for a failed allocation or system call:
// -errno, or -12 (out of memory) when errno reads 0.
Morva_Error Morva_SystemError(int err);

}  // namespace orbel
