/* The sensor bridge: selects one of the headset's sensor streams, starts and
 * stops it, and hands the host the newest frame's bytes (not copied), size,
 * pixel format and timestamp (microseconds since 1970-01-01 UTC).
 *
 * Calling order: vantsensors_init, vantsensors_start, then repeated
 * vantsensors_is_updated_frame; after each result 0, vantsensors_get_frame_size
 * or vantsensors_get_frame_byteArray; vantsensors_stop at the end. The bytes
 * stay valid until the next poll that makes a new frame current or finds no
 * frame, and until the library unloads. */
#ifndef LIBFRAMEPORT_VANTSENSORS_H
#define LIBFRAMEPORT_VANTSENSORS_H

#include <stdint.h>

#if defined(ORBEL_BUILDING_LIBRARY)
#define VANTSENSORS_API __attribute__((visibility("default")))
#else
#define VANTSENSORS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sensor ids: 0 photo-video camera; 1 short-throw depth, 2 its reflectivity;
 * 3 long-throw depth, 4 its reflectivity; 5 to 8 the visible-light tracking
 * cameras left-left, left-front, right-front, right-right. 0 accepted,
 * 1 refused (an id outside 0..8, or a platform failure). */
VANTSENSORS_API int32_t vantsensors_init(int32_t sensor_id);
/* 0 start requested or already started, 1 not initialised. The start
 * completes later; polls answer 1 until it has. */
VANTSENSORS_API int32_t vantsensors_start(void);
/* 0 stop requested, 1 not started. */
VANTSENSORS_API int32_t vantsensors_stop(void);
/* 0 a new frame was made current (its bytes are exposed), 1 otherwise. */
VANTSENSORS_API int32_t vantsensors_is_updated_frame(void);
/* 0 done, 1 no frame exposed (both set to 0). Null outputs are skipped. */
VANTSENSORS_API int32_t vantsensors_get_frame_size(int32_t* width, int32_t* height);
/* The exposed bytes, or null with all outputs 0 when none are exposed. The
 * pixel format is the platform's bitmap pixel-format code. Null outputs are
 * skipped. */
VANTSENSORS_API uint8_t* vantsensors_get_frame_byteArray(int32_t* width, int32_t* height,
                                                         int32_t* byte_count, int32_t* pixel_format,
                                                         int64_t* timestamp);

#ifdef __cplusplus
}
#endif

#endif /* LIBFRAMEPORT_VANTSENSORS_H */
