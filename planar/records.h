// The panel library's records: the two detection frames that hold one camera
// frame's analysis each, the panels and square markers found in them, the
// fingertips on a panel and a panel's layout.
//
// Layouts are the natural 64-bit ones; the static_asserts below pin the
// offsets that other modules and tests rely on. Code uses sizeof, never a
// literal record size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "planar/formats.h"
#include "toolkit/base/types.h"
#include "toolkit/geometry/calibration.h"
#include "toolkit/geometry/homography.h"
#include "toolkit/regions/region_params.h"

namespace orbel {

enum : int32_t {
    kMaxPlanars = 32,        // panels, and square markers, per frame
    kMaxRegions = 4096,      // records of every region store
    kMaxPanelFingers = 64,   // fingertips per panel
    kMaxPanelCode = 64,      // code bytes
    kMaxFormatDots = 29,     // dots of a panel format
    kFingerSamples = 9,      // outline samples of a fingertip
};

// PlanarRecord::flags.
enum : uint32_t {
    PLANAR_DETECTED = 0x1,          // valid in this frame: code read, or tracked
    PLANAR_EXTRAPOLATED = 0x4,      // extrapolated_pose holds a prediction
    PLANAR_CORRECTED = 0x8,         // the code needed correction
    PLANAR_TRACKED = 0x10,          // kept from the previous frame without being read again
    PLANAR_GROUP_A = 0x20,          // planar-group bits
    PLANAR_GROUP_B = 0x40,
    PLANAR_STANDARD_FORMAT = 0x100,  // layout taken from the panel's own standard code
    PLANAR_UNKNOWN_FORMAT = 0x200,   // code read, no format for it in the cache
};

// Class bits the panel library keeps in Morva_Region::flags.
enum : uint32_t {
    REGION_REJECTED = 0x1,
    REGION_BLOB = 0x08000000,       // near-circular blob
    REGION_DOT = 0x10000000,        // circular dot
    REGION_FIDUCIAL = 0x20000000,   // square fiducial
    REGION_TAKEN = 0x40000000,      // taken by a panel
    REGION_CANDIDATE = 0x80000000,  // survived the fiducial search
};

// PanelFormat, a panel's layout, is in planar/formats.h.
static_assert(static_cast<int32_t>(kMaxFormatDots) == static_cast<int32_t>(PANEL_MAX_DOTS),
              "one dot count");

// One fingertip on a panel. Tip pixels are finger-image pixels during the
// search and camera-image pixels after it; panel values are in panel units.
struct PanelFinger {
    int32_t uid;
    int32_t parent_uid;  // the panel's uid
    int32_t tip_x, tip_y;
    float tip_xf, tip_yf;
    float panel_x, panel_y;
    int32_t motion_x, motion_y;  // pixels since the matched previous fingertip
    float velocity_x, velocity_y;  // panel units per frame
    int32_t base_x, base_y;
    float panel_angle;  // tip to base on the panel, radians
    float image_angle;  // tip to base in the image, radians
    float tip_depth;
    float width;
    int32_t contour_index;
    float edge_strength;
    float edge_level;
    float score;
    float votes;
    float length;
    uint32_t flags;  // bit 0: rejected
    Morva_Point samples[kFingerSamples];
    Morva_Point2f panel_samples[kFingerSamples];
    Morva_Point2f sample_motion[kFingerSamples];
};
static_assert(sizeof(PanelFinger) == (25 + 3 * 2 * kFingerSamples) * 4, "32-bit fields only");

// One detected panel or square marker.
struct PlanarRecord {
    int32_t uid;  // 0: none assigned yet
    Morva_DestDomCheck metric_to_image;
    Morva_DestDomCheck image_to_metric;
    float fit_error;  // header homography fit, squared pixels
    Morva_LinCal pose;
    Morva_LinCal extrapolated_pose;
    Morva_RegionList regions;  // own regions, storage for kMaxRegions
    Morva_Point2f code_area_metric[4];
    Morva_Point2f code_area_image[4];
    float size_x, size_y;
    float offset_x, offset_y;
    uint32_t flags;  // PLANAR_*
    float near, far;  // clip planes of the OpenGL matrices
    float gl_projection[16];
    float gl_modelview[16];
    uint8_t code[kMaxPanelCode];  // type field, then the payload
    uint8_t code_length;
    uint8_t code_block_bytes;
    int32_t group_id;
    float group_transform[16];
    PanelFormat format;
    int32_t finger_count;
    PanelFinger fingers[kMaxPanelFingers];
    uint8_t* finger_image;
    int32_t* finger_labels;
    int32_t finger_image_capacity;
    int32_t finger_labels_capacity;
    float interaction_area[4];  // x0, y0, x1, y1, panel units
    int32_t finger_image_width, finger_image_height;
};
static_assert(offsetof(PlanarRecord, metric_to_image) == 4, "homographies after the uid");
static_assert(offsetof(PlanarRecord, pose) % 4 == 0 && offsetof(PlanarRecord, regions) % 8 == 0,
              "natural alignment");
static_assert(offsetof(PlanarRecord, finger_image) % 8 == 0, "pointers aligned");

// One camera frame's analysis.
struct DetectionFrame {
    int32_t width, height;
    uint8_t* image;  // width x height bytes, rows exactly width bytes long
    uint64_t timestamp;  // microseconds
    Morva_CalInt calibration;
    int32_t panel_count;
    PlanarRecord panels[kMaxPlanars];
    uint8_t* fid_binary;  // 0/1 segmentation of the fiducial search
    int32_t* fid_labels;
    Morva_RegionList fid_regions;  // storage for kMaxRegions
    int32_t fid_min_area, fid_max_area;
    int32_t marker_count;
    PlanarRecord markers[kMaxPlanars];
    uint8_t* mkr_binary;
    int32_t* mkr_labels;
    Morva_RegionList mkr_regions;
    int32_t mkr_min_area, mkr_max_area;
    // One allocation behind every region store of the frame (records and
    // searches), so that a start or close maps and unmaps it once.
    Morva_Region* region_store;
};
static_assert(offsetof(DetectionFrame, image) == 8, "size, then the image");
static_assert(offsetof(DetectionFrame, timestamp) == 16, "natural alignment");
static_assert(offsetof(DetectionFrame, panels) % 8 == 0 && offsetof(DetectionFrame, markers) % 8 == 0,
              "records aligned");

}  // namespace orbel
