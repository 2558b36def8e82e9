// The engine's adapter of the depth finger library: starts the library on
// the first depth frame (and again after a change of the image size),
// converts the sensor's millimetres into the library's tenths, runs the
// frame with the engine's tracking choice, and hands the newest fingertips
// to the event conversion.
#include <cstring>

#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/items.h"
#include "engine/vob.h"
#include "tof/tof.h"
#include "toolkit/geometry/pixel_convert.h"

namespace orbel {

namespace {

constexpr float kNearMm = 190, kFarMm = 650;
constexpr int32_t kModeTracking = TOF_HOLO | TOF_HOLO_EDGE;           // 3
constexpr int32_t kModeNoTracking = kModeTracking | TOF_NO_TRACKING;  // 19

}  // namespace

int CloseDepthFingerLibrary() {
    const Morva_Error rc = Hallik_CloseDetection();
    return rc == MORVA_UNINITIALIZED ? 0 : rc;
}

int TofDetection(Vob* vob) {
    IplImage* image = vob->image;
    if (!image || !image->imageData || image->depth != IPL_DEPTH_16U || !vob->current.calibration)
        return MORVA_INVALID_ARGUMENT;
    if (vob->tof_work_frame && (vob->tof_work_frame->width != image->width ||
                                vob->tof_work_frame->height != image->height)) {
        const Morva_Error rc = Hallik_CloseDetection();
        if (rc < 0) return rc;
        vob->tof_frame = vob->tof_work_frame = nullptr;
    }
    if (!vob->tof_frame) {
        const Morva_Error rc =
            Hallik_InitDetection(image->width, image->height, vob->current.calibration, kNearMm,
                                 kFarMm, &vob->tof_work_frame, &vob->tof_frame);
        if (rc < 0) return rc;
    }
    // The library runs with frames the engine does not hold.
    if (!vob->tof_frame || !vob->tof_work_frame) return MORVA_UNINITIALIZED;

    TofFrame* work = vob->tof_work_frame;
    work->calibration = *vob->current.calibration;
    // Row by row: the clone's rows may be padded.
    for (int32_t y = 0; y < image->height; ++y) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(
            image->imageData + size_t(y) * size_t(image->widthStep));
        Morva_Depth_Hololens_16to16(row, image->width, 1, kNearMm, kFarMm,
                                    work->depth + size_t(y) * size_t(work->width));
    }
    const int32_t mode = (vob->flags & VOB_FLAG_TRACKING) ? kModeTracking : kModeNoTracking;
    return Hallik_FindFingers(&vob->tof_frame, &vob->tof_work_frame, vob->current.timestamp, mode,
                              &next_uid);
}

int GetDepthFingerSource(const Vob* vob, int32_t index, DepthFingerSource* out) {
    const TofFrame* f = vob ? vob->tof_frame : nullptr;
    if (!f || !out || index < 0 || index >= f->finger_count) return 1;
    const TofFinger& t = f->fingers[index];
    std::memset(out, 0, sizeof(*out));
    out->uid = uint32_t(t.uid);
    out->cam_x = t.cam_x;
    out->cam_y = t.cam_y;
    out->cam_z = t.cam_z;
    out->length = t.length;
    out->angle = t.angle;
    out->tip_x = t.tip_xf;
    out->tip_y = t.tip_yf;
    out->px_per_mm = t.px_per_mm;
    out->timestamp = f->timestamp;
    out->rejected = (t.flags & TOF_FINGER_REJECTED) != 0;
    return 0;
}

}  // namespace orbel
