// The engine's adapter of the panel library: starts it lazily for the frame
// size (restarting it when the size changes), refreshes the calibration and
// the grey image of the work frame every frame, chooses the flags word and
// runs the find-planars entry with the shared uid counter; and hands the
// newest panels to the event conversion.
#include <algorithm>
#include <cstring>

#include <opencv2/core/types_c.h>

#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/items.h"
#include "engine/registrations.h"
#include "engine/vob.h"
#include "planar/detection.h"
#include "planar/frames.h"
#include "toolkit/base/error.h"

namespace orbel {

namespace {

// Flags of every frame: panels, the marker polarity bit, fingertip smoothing
// and the predictive search (decided per frame).
constexpr uint32_t kPanelFlags = 0x0400000B;

// Timestamp of the last full search while tracking was on; survives library
// restarts and engine resets.
uint64_t prev_fs_time = 0;

// The fingertips of the panel last handed out (the conversion reads them
// before it asks for the next panel).
PanelFingerSource finger_sources[kMaxPanelFingers];

}  // namespace

int PlanarDetection(Vob* vob) {
    if (!vob || !vob->image) return MORVA_INCOMPLETE_DATA;
    const IplImage* img = vob->image;
    if (img->depth != IPL_DEPTH_8U || img->nChannels != 1 || !img->imageData || img->width <= 0 ||
        img->height <= 0 || img->widthStep < img->width)
        return MORVA_INCOMPLETE_DATA;

    if (vob->panel_work_frame && (vob->panel_work_frame->width != img->width ||
                                  vob->panel_work_frame->height != img->height)) {
        const int32_t rc = Brenn_CloseDetection();
        vob->panel_frame = vob->panel_work_frame = nullptr;  // released even on failure
        if (rc < 0) return rc;
    }
    if (!vob->panel_frame) {
        const int32_t rc = Brenn_InitDetection(img->width, img->height, vob->current.calibration, 0.0f,
                                               0.0f, 4, 0, &vob->panel_work_frame, &vob->panel_frame);
        if (rc < 0) return rc;
        if (!vob->panel_frame) return MORVA_UNINITIALIZED;
    }
    DetectionFrame* work = vob->panel_work_frame;
    UpdateCalibration(vob->current.calibration, work);

    // Row by row: the engine's image rows may be padded.
    for (int32_t y = 0; y < img->height; ++y)
        std::memcpy(work->image + static_cast<size_t>(y) * work->width,
                    img->imageData + static_cast<size_t>(y) * img->widthStep, work->width);

    uint32_t flags = IsDetectorRegistered(vob, 39) == 1 ? kPanelFlags | FIND_FINGERS : kPanelFlags;
    flags &= ~FIND_PREDICTIVE;
    if (vob->flags & VOB_FLAG_TRACKING) {
        const float d = static_cast<float>(vob->current.timestamp - prev_fs_time);
        if (d > 1000000.0f)
            prev_fs_time = vob->current.timestamp;
        else
            flags |= FIND_PREDICTIVE;
    }
    return Brenn_FindPlanars(&vob->panel_frame, &vob->panel_work_frame, vob->current.timestamp, flags,
                             &next_uid);
}

int ClosePanelLibrary() {
    Vob* vob = global_vob;
    if (vob) vob->panel_frame = vob->panel_work_frame = nullptr;
    const int32_t rc = Brenn_CloseDetection();
    return rc == MORVA_INVALID_ARGUMENT ? 0 : rc;  // a library not started is no failure
}

int GetPanelSource(const Vob* vob, int32_t index, PanelSource* out) {
    if (!vob || !out || !vob->panel_frame || index < 0) return 1;
    const DetectionFrame* f = vob->panel_frame;
    if (index >= std::min(f->panel_count, int32_t(kMaxPlanars))) return 1;
    const PlanarRecord& p = f->panels[index];
    std::memset(out, 0, sizeof *out);
    out->uid = static_cast<uint32_t>(p.uid);
    out->flags = p.flags;
    out->size_x = p.size_x;
    out->size_y = p.size_y;
    out->pose = p.pose;
    const int32_t n = std::min<int32_t>(p.code_length, kMaxPanelCodeBytes);
    std::memcpy(out->code, p.code, static_cast<size_t>(n));
    out->code_length = n;
    const int32_t fingers = std::min(std::max(p.finger_count, 0), int32_t(kMaxPanelFingers));
    for (int32_t k = 0; k < fingers; ++k) {
        const PanelFinger& in = p.fingers[k];
        PanelFingerSource& s = finger_sources[k];
        s.uid = static_cast<uint32_t>(in.uid);
        s.parent_uid = static_cast<uint32_t>(in.parent_uid);
        s.panel_x = in.panel_x;
        s.panel_y = in.panel_y;
        s.panel_angle = in.panel_angle;
        s.image_angle = in.image_angle;
        s.width = in.width;
    }
    out->fingers = fingers ? finger_sources : nullptr;
    out->finger_count = fingers;
    out->timestamp = f->timestamp;
    return 0;
}

}  // namespace orbel
