// Information queries that need no engine: the frame-rate estimate and the
// device-profile document (the version strings are in version.cpp).
#include <pthread.h>

#include "engine/driver.h"
#include "engine/orbel.h"
#include "engine/product_profiles.h"
#include "engine/vob.h"

extern "C" {

// Read under the frame lock, so that a frame in progress on another thread
// finishes its estimate first.
float orbel_get_fps(void) {
    pthread_mutex_lock(&orbel::proc_mutex);
    const float fps = orbel::Pellan_GetFPS();
    pthread_mutex_unlock(&orbel::proc_mutex);
    return fps;
}

const char* orbel_get_product_profiles(void) {
    return orbel::ProductProfiles();
}

}  // extern "C"
