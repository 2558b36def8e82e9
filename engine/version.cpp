// The library's version queries.
#include "cascade/version.h"
#include "engine/orbel.h"

extern "C" {

const char* orbel_get_version(void) {
    return "ZQV-SDK:v3.0.0-HL1";
}

const char* orbel_get_native_version(void) {
    return "PELLAN:11.1.1:87ca722#1017";
}

// The cascade runtime's version, naming its built-in models.
const char* orbel_get_lib_version(void) {
    return orbel::vantiroLibVersion();
}

}  // extern "C"
