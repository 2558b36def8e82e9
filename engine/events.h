// Event records for the host: the conversion of the frame's engine items,
// panels, panel fingertips and depth fingertips into object events
// (Upload2Events), and the item conversion that swipes and transitions use.
//
// Panels and fingertips come straight from the panel and depth finger
// libraries; their adapters hand them over as the source records below
// (engine/hooks.h), which carry exactly what an event needs.
#pragma once

#include <cstdint>

#include <opencv2/core/types_c.h>

#include "engine/orbel.h"
#include "engine/vob.h"
#include "toolkit/geometry/calibration.h"

namespace orbel {

// Panel flag bits as the panel library sets them.
enum : uint32_t {
    PANEL_DETECTED = 0x1,          // read and its format known
    PANEL_UNKNOWN_FORMAT = 0x200,  // code read, format not in the format cache
};

constexpr int32_t kMaxPanelCodeBytes = 64;

// One fingertip on a panel. Panel coordinates are the panel format's units.
struct PanelFingerSource {
    uint32_t uid;         // fingertip uid
    uint32_t parent_uid;  // the panel's uid
    float panel_x, panel_y;
    float panel_angle;  // direction on the panel, radians
    float image_angle;  // direction in the image, radians
    float width;        // panel units
};

// One panel of the newest panel frame.
struct PanelSource {
    uint32_t uid;
    uint32_t flags;        // PANEL_*
    float size_x, size_y;  // panel units
    Morva_LinCal pose;     // P projects panel points (z = 0) into pixels; T into the camera
    uint8_t code[kMaxPanelCodeBytes];
    int32_t code_length;  // bytes in code
    const PanelFingerSource* fingers;
    int32_t finger_count;
    uint64_t timestamp;  // us, the panel frame's
};

// One fingertip of the newest depth frame.
struct DepthFingerSource {
    uint32_t uid;               // 0 while tracking is off
    float cam_x, cam_y, cam_z;  // camera space, mm
    float length;               // mm
    float angle;                // pointing direction, radians
    float tip_x, tip_y;         // pixels
    float px_per_mm;
    uint64_t timestamp;  // us, the depth frame's
    uint32_t rejected;   // non-zero: a check discarded it (not reported)
};

// Appends the frame's object events to `objects` (Event elements). 0; 1026
// for a missing or foreign sequence (no events then); the negative result
// of a failed code text or append (texts already appended stay with their
// events, the caller frees them).
Morva_Error Upload2Events(Vob* vob, CvSeq* objects);

void CopyVob2Event(const Vob* vob, Event* event, const VobItem* item, const VobItem* from);
void VobItem2EventItem(const Vob* vob, const VobItem* item, EventItem* out);
// Position of a fingertip (pose 33) inside its parent's registered region;
// 0, or 1 when it has no parent or the parent is not found.
int GetRelAbsCoordinates(const Vob* vob, EventItem* item, float* relative, float* position);
// 0, or a negative code when the code text cannot be allocated.
Morva_Error CopyPanel2Event(const Vob* vob, Event* event, const PanelSource* panel);
// 0 when an event was made; 1 when the fingertip lies outside the
// registered region of pose 39.
int CopyPanelFinger2Event(const Vob* vob, Event* event, const PanelFingerSource* finger,
                          const PanelSource* panel, const float quaternion[4]);
int CopyToFFinger2Event(const Vob* vob, Event* event, const DepthFingerSource* finger);

// The quaternion {w, x, y, z} of an item's orientation bits.
void OrientationQuaternion(uint32_t bits, float q[4]);

// Where the upload reads panels and depth fingertips (the adapters' hooks by
// default); tests swap in their own. nullptr restores them.
struct EventSources {
    int (*panel)(const Vob* vob, int32_t index, PanelSource* out);
    int (*depth_finger)(const Vob* vob, int32_t index, DepthFingerSource* out);
};
void SetEventSourcesForTesting(const EventSources* sources);

// An empty sequence of Event records in the per-frame storage at *out (the
// one there, cleared, or a new one); null, with *out null, when none can be
// made.
CvSeq* PrepareEventSequence(CvSeq** out);

// Frees the code texts of the events in a sequence (failing exits).
void FreeEventTexts(CvSeq* events);

}  // namespace orbel
