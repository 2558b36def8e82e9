// Event conversion. Ids are computed as unsigned 32-bit values (uid x 256 +
// sub-id; uids run up to 0xFFFFFF) and stored in the records' int32 fields.
// Panels and depth fingertips are reported only for a frame in which their
// library produced results and their detector is registered, so nothing is
// re-reported from an earlier frame.
#include "engine/events.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <opencv2/core/core_c.h>

#include "engine/driver.h"
#include "engine/hooks.h"
#include "engine/pose_tables.h"
#include "engine/rect_processor.h"
#include "engine/registrations.h"
#include "toolkit/algebra/rotation.h"

namespace orbel {
namespace {

const EventSources kAdapterSources = {GetPanelSource, GetDepthFingerSource};
// Upload2Events reads through this pointer at the time of the call. Only the address of a
// replacement is kept, so the replacement must outlive its use.
const EventSources* sources = &kAdapterSources;

// The uid fills the upper 24 bits and the sub-id the low 8: uid 3 with sub-id 2 gives 770. From
// uid 0x800000 on, the stored value is negative, so ids are good for equality tests, not for
// ordering. Uid 0 with sub-id 0 gives 0, which GetRelAbsCoordinates takes as no parent.
int32_t EventId(uint32_t uid, uint32_t sub_id) {
    return static_cast<int32_t>(uid * 256u + sub_id);
}

// Without an image both sizes are 1, so the divisions by W and H stay defined and coordinates
// simply remain in pixels.
void ImageSize(const Vob* vob, float* W, float* H) {
    *W = vob->image ? static_cast<float>(vob->image->width) : 1.0f;
    *H = vob->image ? static_cast<float>(vob->image->height) : 1.0f;
}

// The motion flag is tested first, so an item carrying both flags scores 1. A best_slot outside
// the score array yields 0, which in turn makes the item's distinctness 0.
float ItemScore(const Vob* vob, const VobItem* item) {
    if (item->flags & ITEM_MOTION) return 1.0f;
    if (item->flags & ITEM_FINGER3D) return item->weight;
    if (item->best_slot < 0 || item->best_slot >= kMaxDetectorSlots) return 0;
    return item->scores[item->best_slot];
}

Morva_Point2f Project(const PanelSource* panel, float x, float y) {
    const float point[2] = {x, y};
    Morva_Point2f out = {0, 0};
    Morva_ApplyLinearCalibration(point, 2, panel->pose.P, &out, 1);
    return out;
}

// T x (x, y, 0, 1), divided by its fourth component.
void PanelToCamera(const PanelSource* panel, float x, float y, float out[3]) {
    const float* T = panel->pose.T;
    float v[4];
    // T is stored row by row; its third column is skipped because points on the panel have z = 0.
    for (int r = 0; r < 4; ++r) v[r] = T[4 * r] * x + T[4 * r + 1] * y + T[4 * r + 3];
    // A zero fourth component is replaced by 1 so that the division below stays defined.
    const float w = v[3] != 0 ? v[3] : 1.0f;
    for (int r = 0; r < 3; ++r) out[r] = v[r] / w;
}

float Distance(Morva_Point2f a, Morva_Point2f b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// Rotation by angle about the z axis, {w, x, y, z}. The half angle belongs to the quaternion form:
// a quarter turn gives about (0.707, 0, 0, 0.707).
void SetZQuaternion(float angle, float q[4]) {
    q[0] = std::cos(angle / 2);
    q[1] = q[2] = 0;
    q[3] = std::sin(angle / 2);
}

// Hamilton product a (x) b, {w, x, y, z}.
void QuatMultiply(const float a[4], const float b[4], float out[4]) {
    out[0] = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3];
    out[1] = a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2];
    out[2] = a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1];
    out[3] = a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0];
}

// Values for panels and fingertips, whose source records carry no score, age or orientation bits.
// The one timestamp they have goes into last_seen; first_seen stays 0.
void MarkSource(EventItem* e, uint64_t timestamp) {
    e->distinctness = 1;
    e->score = 100;
    e->orientation_bits = ORI_ALL;
    e->age = 0;
    e->first_seen = 0;
    e->last_seen = timestamp;
}

// Appends; false (event untouched) when the storage cannot grow.
bool Push(CvSeq* seq, const Event* event) {
    try {
        // The sequence receives a byte copy of the event, so a code text is shared by pointer.
        // After a successful push the element owns that text; after a failed one the caller still
        // does.
        cvSeqPush(seq, event);
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}

}  // namespace

void SetEventSourcesForTesting(const EventSources* replacement) {
    sources = replacement ? replacement : &kAdapterSources;
}

void OrientationQuaternion(uint32_t bits, float q[4]) {
    q[0] = q[1] = q[2] = q[3] = 0;
    // The masked bits must equal a case exactly; a mix of bits that no case lists leaves the
    // quaternion all zero, which is not a rotation. The listed ones have w = z = 0: half turns
    // about an axis in the x-y plane. That axis lies at 45 degrees from x for the 90-degree cases
    // and 22.5 for the 45-degree ones, with the mirrored cases on the opposite side.
    switch (bits & ORI_ALL) {
        case ORI_0:
        case ORI_0_MIRRORED:
        case ORI_ALL:
            q[1] = 1;
            break;
        case ORI_90:
            q[1] = 0.70710677f;
            q[2] = -0.70710677f;
            break;
        case ORI_90_MIRRORED:
            q[1] = q[2] = 0.70710677f;
            break;
        case ORI_45:
            q[1] = 0.9238795f;
            q[2] = -0.38268343f;
            break;
        case ORI_45_MIRRORED:
            q[1] = 0.9238795f;
            q[2] = 0.38268343f;
            break;
        default:
            break;
    }
}

void VobItem2EventItem(const Vob* vob, const VobItem* item, EventItem* e) {
    float W, H;
    ImageSize(vob, &W, &H);
    // Clearing first matters for the fields not set below: type-specific values stay 0 and the
    // code pointer stays null, which free() accepts.
    std::memset(e, 0, sizeof(*e));
    e->id = EventId(item->uid, item->sub_id);
    e->parent_id = EventId(item->parent_uid, item->parent_sub_id);
    const float* b = item->box_f;
    // Centre and size become fractions of the image. A box from x = 128 to 192 in an image 640
    // wide gives x = 320 / 1280 = 0.25 and width = 64 / 640 = 0.1.
    e->x = (b[0] + b[2]) / (2 * W);
    e->y = (b[1] + b[3]) / (2 * H);
    e->z = 1;
    e->width = (b[2] - b[0]) / W;
    e->height = (b[3] - b[1]) / H;
    OrientationQuaternion(item->flags, e->orientation);
    std::memcpy(e->spatial_orientation, e->orientation, sizeof(e->orientation));
    e->pose = item->pose;
    e->orientation_bits = item->flags & ORI_ALL;
    e->age = item->age;
    e->first_seen = item->first_seen;
    e->last_seen = item->last_seen;
    e->score = ItemScore(vob, item);
    float rival = 0;
    for (int32_t j = 0; j < vob->slot_count && j < kMaxDetectorSlots; ++j)
        if (j != item->best_slot) rival = std::max(rival, item->scores[j]);
    // How far the best slot stands above the strongest other slot: score 0.8 and rival 0.2 give
    // 0.75. A rival at or above the score gives 0, and the test for 0 avoids a division by zero.
    e->distinctness = e->score == 0 ? 0 : std::min(1.0f, std::max(0.0f, 1 - rival / e->score));
    if (item->pose == 33) {
        // Elements 5 to 8 of relative hold the orientation, and 0 to 4 the position and size
        // filled by the next call. When that call returns 1 it has written nothing, so the
        // position and metric size stay 0.
        std::memcpy(e->relative + 5, e->orientation, sizeof(e->orientation));
        GetRelAbsCoordinates(vob, e, e->relative, e->position);
    } else {
        std::memcpy(e->position, item->pos3d, sizeof(e->position));
        e->metric_width = GetPoseMetricWidth(item->pose);
        // The known width of the pose is scaled by the box's pixel proportions: width 80 with
        // corners 39 apart in x and 59 in y gives 80 x 60 / 40 = 120. Adding 1 also keeps a box of
        // zero width from dividing by zero.
        e->metric_height = e->metric_width * (b[3] - b[1] + 1) / (b[2] - b[0] + 1);
    }
}

void CopyVob2Event(const Vob* vob, Event* event, const VobItem* item, const VobItem* from) {
    VobItem2EventItem(vob, item, &event->item);
    // Without a from item, from_item is left as it was, so the caller has to clear the event
    // beforehand, as Upload2Events does.
    if (from) VobItem2EventItem(vob, from, &event->from_item);
}

// Expects id, pose, centre and size of e to be filled already. Besides the two output arrays it
// sets the metric size of e. Every check that returns 1 comes before the first write.
int GetRelAbsCoordinates(const Vob* vob, EventItem* e, float* relative, float* position) {
    if (e->parent_id == 0 || e->pose != 33) return 1;
    const PoseRegistration* reg = PoseRegistrationOf(vob, 33);
    const VobItem* parent = nullptr;
    for (uint32_t i = 0; i < vob->current.count && !parent; ++i) {
        const VobItem* p = &vob->current.items[i];
        if (EventId(p->uid, p->sub_id) == e->parent_id) parent = p;
    }
    // The parent must be in the current list and have the pose that the registration of pose 33
    // names.
    if (!parent || parent->pose != reg->parent) return 1;
    const float rw = reg->region[2], rh = reg->region[3];
    // Written as negated comparisons so that NaN is refused along with zero and negative sizes;
    // both values are divisors below.
    if (!(rw > 0) || !(rh > 0)) return 1;
    float W, H;
    ImageSize(vob, &W, &H);
    const float* b = parent->box_f;
    const float c = GetPoseMetricWidth(parent->pose);
    const float pw = (b[2] - b[0] + 1) / W, ph = (b[3] - b[1] + 1) / H;
    const float px = (b[0] + b[2]) / (2 * W), py = (b[1] + b[3]) / (2 * H);
    // Metric units per full image height, as c / pw is per full image width. Both rest on the same
    // scale per pixel: a parent 40 pixels wide and 80 units across gives 2 units per pixel, hence
    // 1280 for a width of 640 and 960 for a height of 480.
    const float t = c * (b[3] - b[1] + 1) / (b[2] - b[0] + 1) / ph;
    e->metric_width = c / pw * e->width;
    e->metric_height = t * e->height;
    position[0] = c / pw * (e->x - px) + parent->pos3d[0];
    position[1] = t * (e->y - py) + parent->pos3d[1];
    // The fingertip is taken to lie at its parent's depth.
    position[2] = parent->pos3d[2];
    const float rel_w = std::min(1.0f, e->width / pw / rw);
    const float rel_h = std::min(1.0f, e->height / ph / rh);
    // From image fractions to parent fractions to region fractions. With e->x = 0.55, px = 0.5, pw
    // = 0.2 and a region starting at 0.25 with width 0.5: (0.55 - 0.4) / 0.2 = 0.75, then (0.75 -
    // 0.25) / 0.5 = 1.
    float rx = ((e->x - (px - pw / 2)) / pw - reg->region[0]) / rw;
    float ry = ((e->y - (py - ph / 2)) / ph - reg->region[1]) / rh;
    // Keeps the whole fingertip inside the region, not just its centre: with rel_w = 0.2 an rx of
    // 1 becomes 0.9. Since rel_w is at most 1, the lower bound cannot pass the upper one.
    rx = std::min(std::max(rx, rel_w / 2), 1 - rel_w / 2);
    ry = std::min(std::max(ry, rel_h / 2), 1 - rel_h / 2);
    relative[0] = rx;
    relative[1] = ry;
    relative[2] = 0;
    relative[3] = rel_w;
    relative[4] = rel_h;
    return 0;
}

Morva_Error CopyPanel2Event(const Vob* vob, Event* event, const PanelSource* panel) {
    std::memset(event, 0, sizeof(*event));
    event->type = EVENT_OBJECT;
    EventItem* e = &event->item;
    const int32_t n = std::min(std::max(panel->code_length, 0), kMaxPanelCodeBytes);
    // Two hex digits for each byte plus the terminator, so bytes 0A FF become "0AFF" and a length
    // of 0 gives an empty string. The text belongs to the event from here on.
    char* text = static_cast<char*>(std::malloc(2 * static_cast<size_t>(n) + 1));
    if (!text) return errno ? -errno : kOutOfMemory;
    for (int32_t i = 0; i < n; ++i) std::snprintf(text + 2 * i, 3, "%02X", panel->code[i]);
    text[2 * n] = '\0';
    e->code = text;
    // An unknown format yields the code text, pose and marks alone; id, position and size stay 0.
    if (panel->flags & PANEL_UNKNOWN_FORMAT) {
        e->pose = ORBEL_POSE_UNKNOWN_PANEL;
        MarkSource(e, panel->timestamp);
        return MORVA_OK;
    }
    float W, H;
    ImageSize(vob, &W, &H);
    const float sx = panel->size_x, sy = panel->size_y;
    e->id = EventId(panel->uid, 0);
    PanelToCamera(panel, sx / 2, sy / 2, e->position);
    e->metric_width = sx;
    e->metric_height = sy;
    const float* T = panel->pose.T;
    // The rotation is the upper left 3 x 3 part of T, whose rows are four values apart.
    const float R[9] = {T[0], T[1], T[2], T[4], T[5], T[6], T[8], T[9], T[10]};
    Morva_Quatf q;
    Morva_rotm2quatf(R, &q);
    const float quat[4] = {q.w, q.x, q.y, q.z};
    std::memcpy(e->orientation, quat, sizeof(quat));
    std::memcpy(e->spatial_orientation, quat, sizeof(quat));
    const Morva_Point2f centre = Project(panel, sx / 2, sy / 2);
    e->x = centre.x / W;
    e->y = centre.y / H;
    e->z = 1;
    // Measured between the projected midpoints of opposite edges, so the size follows the panel's
    // own sides when it is turned in the image, unlike an upright bounding box.
    e->width = Distance(Project(panel, 0, sy / 2), Project(panel, sx, sy / 2)) / W;
    e->height = Distance(Project(panel, sx / 2, 0), Project(panel, sx / 2, sy)) / H;
    e->pose = ORBEL_POSE_PANEL;
    MarkSource(e, panel->timestamp);
    return MORVA_OK;
}

int CopyPanelFinger2Event(const Vob* vob, Event* event, const PanelFingerSource* f,
                          const PanelSource* panel, const float q[4]) {
    const PoseRegistration* reg = PoseRegistrationOf(vob, 39);
    const float rx = reg->region[0], ry = reg->region[1], rw = reg->region[2], rh = reg->region[3];
    const float sx = panel->size_x, sy = panel->size_y;
    const float a = f->panel_angle;
    // The reported point lies a third of the fingertip's width further along its pointing
    // direction: width 15 at angle 0 adds 5 to x.
    const float qx = f->panel_x + std::cos(a) * f->width / 3;
    const float qy = f->panel_y + std::sin(a) * f->width / 3;
    const bool inside =
        rx * sx <= qx && qx <= (rx + rw) * sx && ry * sy <= sy - qy && sy - qy <= (ry + rh) * sy;
    if (!inside || !(rw > 0) || !(rh > 0)) return 1;

    float W, H;
    ImageSize(vob, &W, &H);
    // The caller reuses one event record, which still holds the panel's code pointer. Clearing
    // without freeing is required: the pushed panel event owns that text, and a second copy of the
    // pointer would lead FreeEventTexts to free it twice.
    std::memset(event, 0, sizeof(*event));
    event->type = EVENT_OBJECT;
    EventItem* e = &event->item;
    e->id = EventId(f->uid, 0);
    e->parent_id = EventId(f->parent_uid, 0);
    PanelToCamera(panel, qx, qy, e->position);
    e->metric_width = e->metric_height = f->width;
    float turn[4];
    SetZQuaternion(a, turn);
    // The order matters: the turn within the panel plane applies first, then the panel's own
    // orientation.
    QuatMultiply(q, turn, e->spatial_orientation);
    const Morva_Point2f tip = Project(panel, qx, qy);
    const Morva_Point2f corner = Project(panel, qx + f->width, qy + f->width);
    e->x = tip.x / W;
    e->y = tip.y / H;
    e->z = 1;
    // The two points span the diagonal of a square with side f->width, so dividing by the root of
    // 2 gives back the side in pixels.
    const float d = Distance(tip, corner) / std::sqrt(2.0f);
    e->width = d / W;
    e->height = d / H;
    SetZQuaternion(-f->image_angle, e->orientation);
    // No clamp as for pose 33, because the inside test has already bounded the position. The
    // flipped y axis reverses the sense of rotation, hence the negated angle further down.
    e->relative[0] = (qx / sx - rx) / rw;
    e->relative[1] = ((sy - qy) / sy - ry) / rh;
    e->relative[2] = 0;
    e->relative[3] = e->metric_width / sx / rw;
    e->relative[4] = e->metric_height / sy / rh;
    SetZQuaternion(-a, e->relative + 5);
    e->pose = ORBEL_POSE_FINGERTIP;
    MarkSource(e, panel->timestamp);
    return 0;
}

int CopyToFFinger2Event(const Vob* vob, Event* event, const DepthFingerSource* d) {
    float W, H;
    ImageSize(vob, &W, &H);
    std::memset(event, 0, sizeof(*event));
    event->type = EVENT_OBJECT;
    EventItem* e = &event->item;
    e->id = EventId(d->uid, 0);
    e->position[0] = d->cam_x;
    e->position[1] = d->cam_y;
    e->position[2] = d->cam_z;
    e->metric_width = e->metric_height = d->length;
    SetZQuaternion(d->angle, e->spatial_orientation);
    SetZQuaternion(-d->angle, e->orientation);
    e->x = d->tip_x / W;
    e->y = d->tip_y / H;
    e->z = 1;
    // Length in mm times pixels per mm gives pixels, then a fraction of the image: 20 mm at 1.6
    // pixels per mm in a width of 640 gives 0.05.
    e->width = d->length * d->px_per_mm / W;
    e->height = d->length * d->px_per_mm / H;
    e->pose = ORBEL_POSE_FINGERTIP;
    MarkSource(e, d->timestamp);
    return 0;
}

void FreeEventTexts(CvSeq* events) {
    // A sequence with another element size is left alone, since its bytes cannot be read as
    // events.
    if (!events || events->elem_size != static_cast<int>(sizeof(Event))) return;
    for (int i = 0; i < events->total; ++i) {
        Event* ev = reinterpret_cast<Event*>(cvGetSeqElem(events, i));
        std::free(ev->item.code);
        // The elements stay in the sequence, so the pointer is reset to make a repeated call
        // harmless.
        ev->item.code = nullptr;
    }
}

Morva_Error Upload2Events(Vob* vob, CvSeq* objects) {
    if (!vob || !objects || objects->elem_size != static_cast<int>(sizeof(Event)))
        return MORVA_INVALID_ARGUMENT;
    Event ev;
    const bool best_only = (vob->flags & VOB_FLAG_BEST_IN_CLASS) != 0;
    if (best_only) MarkBestInClass(vob);
    for (uint32_t i = 0; i < vob->current.count; ++i) {
        VobItem* item = &vob->current.items[i];
        if (best_only && !(item->flags & ITEM_MARK)) continue;
        // The mark is a working flag that other steps use too, such as NoMotionIfPoseDetected, so
        // it is taken off once the item has been selected.
        item->flags &= ~ITEM_MARK;
        std::memset(&ev, 0, sizeof(ev));
        CopyVob2Event(vob, &ev, item, nullptr);
        ev.type = EVENT_OBJECT;
        if (!Push(objects, &ev)) return kOutOfMemory;
    }

    const bool panels = IsDetectorRegistered(vob, 38) != 0;
    const bool unknown_panels = IsDetectorRegistered(vob, 42) != 0;
    if (PanelResultsAreFresh() && (panels || unknown_panels)) {
        PanelSource panel;
        for (int32_t p = 0; sources->panel(vob, p, &panel) == 0; ++p) {
            const bool detected = (panel.flags & PANEL_DETECTED) != 0;
            const bool unknown = (panel.flags & PANEL_UNKNOWN_FORMAT) != 0;
            if (!((detected && panels) || (unknown && unknown_panels))) continue;
            // A panel flagged both ways is reported as a known panel.
            if (detected && panels) panel.flags &= ~PANEL_UNKNOWN_FORMAT;
            const Morva_Error rc = CopyPanel2Event(vob, &ev, &panel);
            if (rc < 0) return rc;
            if (!Push(objects, &ev)) {
                // The failed event is not in the sequence, so the caller's FreeEventTexts could
                // not reach this text.
                std::free(ev.item.code);
                return kOutOfMemory;
            }
            if (!(detected && panels)) continue;
            const Event* pushed =
                reinterpret_cast<const Event*>(cvGetSeqElem(objects, objects->total - 1));
            float q[4];
            // Copied out before the loop, so no pointer into the sequence is held while further
            // events are appended to it.
            std::memcpy(q, pushed->item.spatial_orientation, sizeof(q));
            for (int32_t k = 0; k < panel.finger_count && panel.fingers; ++k) {
                if (CopyPanelFinger2Event(vob, &ev, &panel.fingers[k], &panel, q) != 0) continue;
                if (!Push(objects, &ev)) return kOutOfMemory;
            }
        }
    }

    if (DepthResultsAreFresh() && IsDetectorRegistered(vob, 44)) {
        DepthFingerSource finger;
        for (int32_t k = 0; sources->depth_finger(vob, k, &finger) == 0; ++k) {
            // A rejected fingertip is passed over without ending the loop; the source's non-zero
            // return ends it.
            if (finger.rejected) continue;
            CopyToFFinger2Event(vob, &ev, &finger);
            if (!Push(objects, &ev)) return kOutOfMemory;
        }
    }
    return MORVA_OK;
}

CvSeq* PrepareEventSequence(CvSeq** out) {
    try {
        if (*out) {
            // Clearing drops the elements without visiting them, so code texts they still own must
            // have been freed or taken over before.
            cvClearSeq(*out);
        } else {
            // A new sequence lives inside bbstorage and must not be used once that storage is
            // cleared or released.
            if (!bbstorage) return nullptr;
            *out = cvCreateSeq(0, sizeof(CvSeq), sizeof(Event), bbstorage);
        }
    } catch (const cv::Exception&) {
        *out = nullptr;
    }
    return *out;
}

}  // namespace orbel
