/* The gesture library's public C interface.
 *
 * The host initialises the library once (orbel_init), registers the hand
 * poses and other detectors it wants to hear about, tunes the engine through
 * the setters and then hands in one camera frame at a time (orbel_detect),
 * receiving a list of events for each. Every function here is callable from
 * C99 and C++.
 *
 * Threads. Every function may be called from any thread, also while a frame
 * runs on another (a camera thread handing in frames, an interface thread
 * changing settings and registrations): the calls that read or change the
 * engine are serialised with the frame in progress, so a setting or a
 * registration waits for it and takes effect from the next frame, and
 * orbel_init's reset and orbel_unload wait for it too. A frame's events do
 * not depend on thread timing or on the number of workers. No C++ exception
 * leaves the library: an allocation failure is reported as -12 (out of
 * memory) where a function returns a negative code, else as a refusal.
 *
 * Results. Functions returning a status return 0 on success and 1 when the
 * engine is not initialised or an argument is refused; a refused call
 * changes nothing. The exceptions are stated at each function.
 *
 * Ownership. The host owns the FrameInput it passes and the EventList it
 * hands in; orbel_detect allocates the events array (and each panel event's
 * code text) and orbel_free_events releases them. Strings returned by the
 * version, profile and pose-name queries are static and belong to the
 * library, except the result of orbel_pose_path2str, which the host frees
 * with free().
 *
 * Units. Time is an unsigned 64-bit count of microseconds, lengths are in
 * millimetres, angles in radians unless stated in degrees; image positions
 * and sizes in events are fractions of the engine's image width and height.
 *
 * Record layouts are those of a 64-bit little-endian build (LP64): fixed
 * width fields, pointers 8 bytes, each record's size and field offsets
 * stated beside it and checked at compile time.
 */
#ifndef ORBEL_H
#define ORBEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(ORBEL_BUILDING_LIBRARY)
#define ORBEL_API __attribute__((visibility("default")))
#else
#define ORBEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Pose codes, orientations and event kinds
 * ---------------------------------------------------------------------- */

/* Pose codes are the integers 7 to 44; orbel_pose_code2str names them. Codes
 * with a role of their own: */
#define ORBEL_POSE_FINGERTIP 33     /* "P501": child pose, fingertip events */
#define ORBEL_POSE_CHILD2 34        /* "P502": the other child pose */
#define ORBEL_POSE_FINGER3D 35      /* "P503": fingertip in a depth image */
#define ORBEL_POSE_MOTION 37        /* "M001": moving object */
#define ORBEL_POSE_PANEL 38         /* "X001": printed panel */
#define ORBEL_POSE_PANEL_FINGER 39  /* "X501": fingertip on a panel */
#define ORBEL_POSE_UNKNOWN_PANEL 42 /* "X000": panel read, format not cached */
#define ORBEL_POSE_DEPTH_FINGER 44  /* "D501": fingertip of a depth frame */

/* Orientation bits: 0x10000 shifted left by the orientation index 0..5. */
#define ORI_0 0x10000u            /* upright */
#define ORI_0_MIRRORED 0x20000u   /* mirrored left to right */
#define ORI_90 0x40000u           /* quarter turn */
#define ORI_90_MIRRORED 0x80000u  /* quarter turn of the mirrored image */
#define ORI_45 0x100000u          /* oblique */
#define ORI_45_MIRRORED 0x200000u /* oblique, mirrored */
#define ORI_ALL 0x3f0000u         /* all six */

/* Event.type */
#define EVENT_SWIPE 1
#define EVENT_TRANSITION 2
#define EVENT_OBJECT 3

/* Event.swipe_kind */
#define SWIPE_KIND_HORIZONTAL 1
#define SWIPE_KIND_VERTICAL 2
#define SWIPE_KIND_DEPTH 3 /* towards or away from the camera */

/* ------------------------------------------------------------------------
 * Host records
 * ---------------------------------------------------------------------- */

/* Pixel formats of FrameInput.format. */
#define ORBEL_FORMAT_GREY 0     /* 8-bit grey, rows packed (1 is the same) */
#define ORBEL_FORMAT_RGB 2      /* 3 bytes per pixel, rows `stride` bytes apart */
#define ORBEL_FORMAT_RGBA 3     /* 4 bytes per pixel, rows `stride` bytes apart */
#define ORBEL_FORMAT_FINGER3D 4 /* 8-bit grey, rows packed: 3D-fingertip mode */
#define ORBEL_FORMAT_DEPTH16 5  /* 16-bit unsigned depth (mm), rows packed */

/* One camera frame, filled and owned by the host; read during orbel_detect
 * only. 208 bytes. */
typedef struct FrameInput {
    uint64_t timestamp; /*   0: microseconds; 0 lets the engine use its own clock */
    uint16_t width;     /*   8: pixels */
    uint16_t height;    /*  10: pixels */
    uint32_t reserved0; /*  12: padding, not read */
    double fx;          /*  16: focal length along x, pixels */
    double fy;          /*  24: focal length along y, pixels */
    double cx;          /*  32: principal point x, pixels */
    double cy;          /*  40: principal point y, pixels */
    double lens[16];    /*  48: 0..7 undistortion model, 8..15 distortion model */
    double hfov;        /* 176: horizontal field of view, radians */
    double vfov;        /* 184: vertical field of view, radians */
    uint16_t reserved1; /* 192: not read */
    uint8_t format;     /* 194: pixel format 0..5 (ORBEL_FORMAT_*) */
    uint8_t transform;  /* 195: 0 none; 1..7 bit 0 flip rows, bit 1 flip columns,
                                bit 2 transpose; 8 and above count as 0 */
    uint16_t stride;    /* 196: bytes per source row, formats 2 and 3 only */
    uint16_t reserved2; /* 198: not read */
    const void* pixels; /* 200: first pixel of the top row; owned by the host */
} FrameInput;

/* One detected object as reported in an event. 168 bytes. */
typedef struct EventItem {
    int32_t id;                   /*   0: source uid x 256 + sub-id */
    int32_t parent_id;            /*   4: parent's uid x 256 + sub-id; 0 when none */
    float x;                      /*   8: centre x / image width */
    float y;                      /*  12: centre y / image height */
    float z;                      /*  16: 1 for every converted object (0: unknown panel) */
    float width;                  /*  20: width / image width */
    float height;                 /*  24: height / image height */
    float orientation[4];         /*  28: quaternion {w, x, y, z}, orientation in the image */
    float position[3];            /*  44: X, Y, Z in camera space, millimetres
                                          (panels: panel units) */
    float metric_width;           /*  56: physical width */
    float metric_height;          /*  60: physical height */
    float spatial_orientation[4]; /* 64: quaternion {w, x, y, z} in camera space */
    float relative[9];            /*  80: inside the parent's registered region: x, y, z,
                                          width, height (fractions of the region), then
                                          a quaternion {w, x, y, z}; 0 when not used */
    uint32_t reserved0;           /* 116: 0 */
    char* code;                   /* 120: panel code as upper-case hex text ("%02X" per
                                          byte), owned by the events array and freed by
                                          orbel_free_events; NULL for other sources */
    float distinctness;           /* 128: 0..1, how clearly the own score stands out */
    float score;                  /* 132 */
    int32_t pose;                 /* 136: pose code */
    uint32_t orientation_bits;    /* 140: ORI_* bits; ORI_ALL for panels and fingertips */
    int32_t age;                  /* 144: frames tracked; 0 for other sources */
    uint32_t reserved1;           /* 148: 0 */
    uint64_t first_seen;          /* 152: microseconds; 0 for sources other than items */
    uint64_t last_seen;           /* 160: microseconds, time of the source's frame */
} EventItem;

/* One event. 360 bytes. */
typedef struct Event {
    int32_t type;        /*   0: EVENT_SWIPE, EVENT_TRANSITION or EVENT_OBJECT */
    uint32_t reserved0;  /*   4: 0 */
    EventItem item;      /*   8: the object; for a swipe or transition the newer item */
    EventItem from_item; /* 176: for a swipe or transition the older item; 0 otherwise */
    int32_t swipe_kind;  /* 344: swipes only: SWIPE_KIND_* */
    float dx;            /* 348: swipes only: centre displacement / image width */
    float dy;            /* 352: swipes only: centre displacement / image height */
    float size_ratio;    /* 356: swipes only: size of item relative to from_item */
} Event;

/* The events of one frame. The record is the host's; orbel_detect fills it
 * and allocates `events`, orbel_free_events releases them. 24 bytes. */
typedef struct EventList {
    uint32_t count;             /*  0: events in `events` */
    uint32_t object_events;     /*  4: events of type EVENT_OBJECT */
    uint32_t transition_events; /*  8: events of type EVENT_TRANSITION */
    uint32_t swipe_events;      /* 12: events of type EVENT_SWIPE */
    Event* events;              /* 16: objects first, then transitions, then swipes;
                                       NULL when count is 0 */
} EventList;

/* Layout checks, in C and C++ alike. */
#define ORBEL_LAYOUT_CHECK_(cond, tag) typedef char orbel_layout_##tag[(cond) ? 1 : -1]
ORBEL_LAYOUT_CHECK_(sizeof(void*) == 8, pointers_are_8_bytes);
ORBEL_LAYOUT_CHECK_(sizeof(FrameInput) == 208, fi_size);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, timestamp) == 0, fi_timestamp);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, width) == 8, fi_width);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, height) == 10, fi_height);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, reserved0) == 12, fi_reserved0);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, fx) == 16, fi_fx);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, fy) == 24, fi_fy);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, cx) == 32, fi_cx);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, cy) == 40, fi_cy);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, lens) == 48, fi_lens);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, hfov) == 176, fi_hfov);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, vfov) == 184, fi_vfov);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, reserved1) == 192, fi_reserved1);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, format) == 194, fi_format);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, transform) == 195, fi_transform);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, stride) == 196, fi_stride);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, reserved2) == 198, fi_reserved2);
ORBEL_LAYOUT_CHECK_(offsetof(FrameInput, pixels) == 200, fi_pixels);
ORBEL_LAYOUT_CHECK_(sizeof(EventList) == 24, el_size);
ORBEL_LAYOUT_CHECK_(offsetof(EventList, count) == 0, el_count);
ORBEL_LAYOUT_CHECK_(offsetof(EventList, object_events) == 4, el_object_events);
ORBEL_LAYOUT_CHECK_(offsetof(EventList, transition_events) == 8, el_transition_events);
ORBEL_LAYOUT_CHECK_(offsetof(EventList, swipe_events) == 12, el_swipe_events);
ORBEL_LAYOUT_CHECK_(offsetof(EventList, events) == 16, el_events);
ORBEL_LAYOUT_CHECK_(sizeof(EventItem) == 168, ei_size);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, id) == 0, ei_id);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, parent_id) == 4, ei_parent_id);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, x) == 8, ei_x);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, y) == 12, ei_y);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, z) == 16, ei_z);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, width) == 20, ei_width);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, height) == 24, ei_height);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, orientation) == 28, ei_orientation);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, position) == 44, ei_position);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, metric_width) == 56, ei_metric_width);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, metric_height) == 60, ei_metric_height);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, spatial_orientation) == 64, ei_spatial_orientation);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, relative) == 80, ei_relative);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, reserved0) == 116, ei_reserved0);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, code) == 120, ei_code);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, distinctness) == 128, ei_distinctness);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, score) == 132, ei_score);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, pose) == 136, ei_pose);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, orientation_bits) == 140, ei_orientation_bits);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, age) == 144, ei_age);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, reserved1) == 148, ei_reserved1);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, first_seen) == 152, ei_first_seen);
ORBEL_LAYOUT_CHECK_(offsetof(EventItem, last_seen) == 160, ei_last_seen);
ORBEL_LAYOUT_CHECK_(sizeof(Event) == 360, ev_size);
ORBEL_LAYOUT_CHECK_(offsetof(Event, type) == 0, ev_type);
ORBEL_LAYOUT_CHECK_(offsetof(Event, reserved0) == 4, ev_reserved0);
ORBEL_LAYOUT_CHECK_(offsetof(Event, item) == 8, ev_item);
ORBEL_LAYOUT_CHECK_(offsetof(Event, from_item) == 176, ev_from_item);
ORBEL_LAYOUT_CHECK_(offsetof(Event, swipe_kind) == 344, ev_swipe_kind);
ORBEL_LAYOUT_CHECK_(offsetof(Event, dx) == 348, ev_dx);
ORBEL_LAYOUT_CHECK_(offsetof(Event, dy) == 352, ev_dy);
ORBEL_LAYOUT_CHECK_(offsetof(Event, size_ratio) == 356, ev_size_ratio);
#undef ORBEL_LAYOUT_CHECK_

/* ------------------------------------------------------------------------
 * Life cycle
 * ---------------------------------------------------------------------- */

/* Starts the engine and loads its built-in detectors: 0 once at least one
 * detector is loaded, 1 when none could be. A call while the engine runs
 * resets it instead (registrations, item history and numeric settings back
 * to their defaults; the detectors and the on/off options stay) and
 * returns 0. After orbel_unload it starts the engine afresh. */
ORBEL_API int32_t orbel_init(void);

/* Stops the engine and releases everything it holds: 0, or 1 when no
 * engine is running. */
ORBEL_API int32_t orbel_unload(void);

/* ------------------------------------------------------------------------
 * Frames and events
 * ---------------------------------------------------------------------- */

/* Runs the engine on one frame and fills `list` with the frame's events.
 * Returns the number of detector slots on success, or:
 *    -5  a refused record: `frame`, its pixels or `list` is NULL, the width
 *        or the height is 0, or the frame has more bytes (width x height x
 *        bytes per engine pixel) than 2^31 - 1;
 *     1  the engine is not initialised;
 *    -1  an unsupported pixel format;
 *   -11  a frame skipped in standby;
 *   -12  out of memory (only then);
 *   another negative code for a failure of a detector.
 * For -5 (NULL pointers) and 1 the list is not touched, for other failures
 * it is left empty. Frame times never go backwards: a timestamp not later
 * than the previous frame's becomes the previous one plus 1 us, and stays at
 * UINT64_MAX once that is reached. Call orbel_free_events before reusing a
 * list. */
ORBEL_API int32_t orbel_detect(const FrameInput* frame, EventList* list);

/* Releases the events array of `list` (and its code texts) and zeroes the
 * counters; nothing for NULL or a list without events. */
ORBEL_API void orbel_free_events(EventList* list);

/* ------------------------------------------------------------------------
 * Registrations: reference counts per orientation; delta > 0 adds, < 0
 * releases, 0 clears. Each returns 0, or 1 when refused.
 * ---------------------------------------------------------------------- */

/* A hand pose (or 35, 37, 38, 42) in the orientations of `orientations`
 * (ORI_* bits; none of them means ORI_0). Pose 0 with delta 0 clears every
 * pose registration. 33, 34, 39 and 44 go through orbel_register_cond. */
ORBEL_API int32_t orbel_register(int32_t pose, uint32_t orientations, int32_t delta);

/* A child pose (33 or 34) inside the region {x, y, width, height}, given as
 * fractions of the parent pose's box. */
ORBEL_API int32_t orbel_register_cond(int32_t child, int32_t parent, float x, float y, float width,
                                      float height, int32_t delta);

/* Swipes of a pose; path_type must be 1, 2 or 3. */
ORBEL_API int32_t orbel_register_path(int32_t pose, uint32_t orientations, int32_t path_type,
                                      int32_t delta);

/* Transitions from one pose (in its orientations) to another. */
ORBEL_API int32_t orbel_register_transition(int32_t from_pose, uint32_t from_orientations,
                                            int32_t to_pose, uint32_t to_orientations,
                                            int32_t delta);

/* ------------------------------------------------------------------------
 * Pose names (no engine needed)
 * ---------------------------------------------------------------------- */

/* The four-character name of a pose code ("P016" for 11); "NONE" for any
 * code outside the table. Static string. */
ORBEL_API const char* orbel_pose_code2str(int32_t code);

/* The pose code whose name equals the first four characters of `name`;
 * 0 for NULL or an unknown name. */
ORBEL_API int32_t orbel_pose_str2code(const char* name);

/* The pose name of a model name: "P" and the three digits after its first
 * "G" ("G016_86bc34" gives "P016"), as a new string that the caller frees
 * with free(). NULL for NULL, a name shorter than 4 or longer than 1024
 * characters, a name without "G" or a "G" not followed by three digits. */
ORBEL_API char* orbel_pose_path2str(const char* model_name);

/* ------------------------------------------------------------------------
 * Settings: 0, or 1 when the engine is not initialised or the value is
 * refused. On/off options survive orbel_init's reset; numeric settings
 * return to their defaults.
 * ---------------------------------------------------------------------- */

/* 0..9 (larger values are refused): the minimum merged score of a hand pose. */
ORBEL_API int32_t orbel_set_sensitivity(uint32_t value);
/* Pyramid scale step within [1.1, 2.1], children step^power (power 1..3);
 * (0, 0) restores 1.2. */
ORBEL_API int32_t orbel_set_scale_step(double step, int32_t power);
/* Search size factor: the smallest object searched is this share of the
 * frame's shorter side; 0 or less restores the default 0.33344, and NaN or
 * an infinity is refused. Whatever the factor, the size is kept within the
 * model's window and the frame; a frame more elongated than 16:9 scans no
 * more windows than a 16:9 frame of its area would. */
ORBEL_API int32_t orbel_set_search_size_factor(float factor);
ORBEL_API int32_t orbel_set_filtering(int32_t on);
/* Kalman filter strength, 1 when <= 0. Needs no engine; 0, or 1 for NaN and
 * infinities (refused). */
ORBEL_API int32_t orbel_set_filtering_factor(float strength);
ORBEL_API int32_t orbel_set_tracking(int32_t on);
ORBEL_API int32_t orbel_set_restricted_tracking(int32_t on);
ORBEL_API int32_t orbel_set_parent_stabilization(int32_t on);
/* 1: one worker; any other value that many workers (at most the processor
 * count), 0 meaning one per processor. */
ORBEL_API int32_t orbel_set_multithreading(int32_t threads);
/* Sets (set != 0) or clears the ORI_* bits of `mask` in the forced
 * orientations of a pose (7..44, or 0 for all poses). */
ORBEL_API int32_t orbel_set_forced_orientations_mask(int32_t pose, uint32_t mask, int32_t set);
/* Frames per second within [0.1, 240]; 0 switches the clamp off. */
ORBEL_API int32_t orbel_set_max_camera_fps(float fps);
/* Standby frame interval and idle time before standby, microseconds; an
 * interval of 0 switches standby off. */
ORBEL_API int32_t orbel_set_standby_mode(uint64_t interval_us, uint64_t idle_us);
/* Swipe distances as fractions of the image, each within [0.1, 0.9]. */
ORBEL_API int32_t orbel_set_swipe_sensitivity(float horizontal, float vertical);
/* Pyramid rotation in degrees; NaN and infinities are refused, and any
 * other value is folded into (-180, 180]: 270 becomes -90, 190 becomes -170,
 * -180 becomes 180. */
ORBEL_API int32_t orbel_set_base_angle(float degrees);

/* ------------------------------------------------------------------------
 * Camera-to-display calibration
 * ---------------------------------------------------------------------- */

/* Runs a calibration of `kind` (2 2D bilinear from four pairs, 3 camera
 * points with depth to display 3D, 4 panel-based from one pose pair, 5 and 6
 * normal 3D fits, rigid and affine) over `count` point pairs. Returns 0 or
 * the negative code of a failed fit, 1 for a missing status. The status
 * receives 1 when done; the refusal of a degenerate (1025) or too small or
 * bad (1026) point set, which changes nothing; -100 for missing point
 * arrays; -200 for a panel calibration with other than one pose; for kind 4
 * also 0 while another pose is needed, -3 without a panel frame, -4 without
 * a detected panel and -5 when too many poses are stored. Other kinds do
 * nothing. */
ORBEL_API int32_t orbel_calibrate(const float* camera, const float* display, int32_t count,
                                  int32_t kind, int32_t* status);
/* Maps `count` camera points to display points with the calibration of
 * `kind` (2: 2D points, 3: 3D points); other kinds write nothing. */
ORBEL_API void orbel_true_ar(const float* camera, float* display, int32_t count, int32_t kind);
/* Copies the normal (kind 5/6) calibration's row-major 4x4 transform. */
ORBEL_API int32_t orbel_get_normal_transformation(float matrix[16]);
/* Copies the panel-based calibration's row-major 4x4 transform. */
ORBEL_API int32_t orbel_get_panel_transformation(float matrix[16]);

/* ------------------------------------------------------------------------
 * Panel sets (no engine needed)
 * ---------------------------------------------------------------------- */

/* Maps `count` consecutive panel codes, starting at the code of the hex
 * `payload`, to the panel format of the hex `format` text; type must be 38. */
ORBEL_API int32_t orbel_add_panel_set(int32_t type, const char* format, const char* payload,
                                      int32_t count);
/* Removes every panel set whose code range holds the code of `payload`: 0
 * when at least one was removed, 1 otherwise. */
ORBEL_API int32_t orbel_remove_panel_set(int32_t type, const char* payload);

/* ------------------------------------------------------------------------
 * Information (no engine needed; static strings)
 * ---------------------------------------------------------------------- */

/* Frames per second estimated over the processed frames; 0 before two
 * frames and after a reset. */
ORBEL_API float orbel_get_fps(void);

/* "ZQV-SDK:v3.0.0-HL1": the version of this interface. */
ORBEL_API const char* orbel_get_version(void);

/* "PELLAN:11.1.1:87ca722#1017": the version of the engine behind it. */
ORBEL_API const char* orbel_get_native_version(void);

/* The cascade runtime's version, naming its built-in models. */
ORBEL_API const char* orbel_get_lib_version(void);

/* The built-in JSON document of supported smart-glasses profiles. */
ORBEL_API const char* orbel_get_product_profiles(void);

#ifdef __cplusplus
}
#endif

#endif /* ORBEL_H */
