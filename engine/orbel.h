/* The gesture library's public C interface.
 *
 * The host initialises the library once, registers the hand poses and other
 * detectors it wants to hear about, tunes the engine through the setters and
 * then hands in one camera frame at a time, receiving a list of events for
 * each. Every function here is callable from C99 and C++.
 *
 * Strings returned by the version queries are static and belong to the
 * library.
 */
#ifndef ORBEL_H
#define ORBEL_H

#include <stdint.h>

#if defined(ORBEL_BUILDING_LIBRARY)
#define ORBEL_API __attribute__((visibility("default")))
#else
#define ORBEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* "ZQV-SDK:v3.0.0-HL1": the version of this interface. */
ORBEL_API const char* orbel_get_version(void);

/* "PELLAN:11.1.1:87ca722#1017": the version of the engine behind it. */
ORBEL_API const char* orbel_get_native_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ORBEL_H */
