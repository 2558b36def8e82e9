// Exported entry points whose engine modules are not built yet. Each
// answers as for a refused call (1, or nothing / 0 / an empty string where
// the function has no status) and changes nothing; the module that builds
// it moves the definition to its own file. Find them by "PENDING(".
#include "engine/orbel.h"

extern "C" {

// PENDING(camera-to-display calibration)
int32_t orbel_calibrate(const float*, const float*, int32_t, int32_t, int32_t*) {
    return 1;
}
void orbel_true_ar(const float*, float*, int32_t, int32_t) {}
int32_t orbel_get_normal_transformation(float*) {
    return 1;
}
int32_t orbel_get_panel_transformation(float*) {
    return 1;
}

}  // extern "C"
