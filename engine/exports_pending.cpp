// Exported entry points whose engine modules are not built yet. Each
// answers as for a refused call (1, or nothing / 0 / an empty string where
// the function has no status) and changes nothing; the module that builds
// it moves the definition to its own file. Find them by "PENDING(".
#include "engine/orbel.h"

extern "C" {

// PENDING(settings)
int32_t orbel_set_filtering(int32_t) {
    return 1;
}
int32_t orbel_set_tracking(int32_t) {
    return 1;
}
int32_t orbel_set_restricted_tracking(int32_t) {
    return 1;
}
int32_t orbel_set_parent_stabilization(int32_t) {
    return 1;
}
int32_t orbel_set_multithreading(int32_t) {
    return 1;
}
int32_t orbel_set_max_camera_fps(float) {
    return 1;
}
int32_t orbel_set_standby_mode(uint64_t, uint64_t) {
    return 1;
}
int32_t orbel_set_swipe_sensitivity(float, float) {
    return 1;
}

// PENDING(panel sets)
int32_t orbel_add_panel_set(int32_t, const char*, const char*, int32_t) {
    return 1;
}
int32_t orbel_remove_panel_set(int32_t, const char*) {
    return 1;
}

// PENDING(information): frame-rate estimate, device profiles.
float orbel_get_fps(void) {
    return 0.0f;
}
const char* orbel_get_product_profiles(void) {
    return "";
}

}  // extern "C"
