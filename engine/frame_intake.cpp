// orbel_detect and orbel_free_events. Engine images always have packed rows
// (row step = width x bytes per pixel): wrapped host frames are packed by
// contract, and converted or transformed frames are allocated as packed
// buffers behind an image header, never as row-padded images.
#include "engine/frame_intake.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <opencv2/core/core_c.h>

#include "engine/driver.h"
#include "engine/events.h"
#include "engine/export_guard.h"
#include "engine/hooks.h"
#include "engine/orbel.h"
#include "engine/vob.h"
#include "toolkit/geometry/pixel_convert.h"

namespace orbel {
namespace {

const EventDetectors kEngineEventDetectors = {SwipeDetect, TransitionDetect};
// Never null, because the setter falls back to the engine's table; DetectLocked calls through it
// without a check.
const EventDetectors* event_detectors = &kEngineEventDetectors;

// The flips act on source coordinates, and the transpose comes after them. In a 3 x 2 image with
// code 4, the pixel x = 2, y = 1 goes to dst[2 * 2 + 1] = dst[5]; with code 5 its row is flipped
// to 0 first and it goes to dst[4].
template <typename T>
void Transform(const T* src, T* dst, uint16_t width, uint16_t height, int code) {
    if (!src || !dst) return;
    if (code < 0 || code > 7) code = 0;
    // Widened first, since a product of two 16-bit sizes can exceed int.
    const size_t W = width, H = height;
    for (size_t y = 0; y < H; ++y) {
        const size_t Y = (code & TRANSFORM_FLIP_ROWS) ? H - 1 - y : y;
        const T* row = src + y * W;
        for (size_t x = 0; x < W; ++x) {
            const size_t X = (code & TRANSFORM_FLIP_COLUMNS) ? W - 1 - x : x;
            if (code & TRANSFORM_TRANSPOSE)
                dst[X * H + Y] = row[x];
            else
                dst[Y * W + X] = row[x];
        }
    }
}

// The frame's images; everything is released by Release().
struct FrameImages {
    IplImage* header = nullptr;  // the engine image (over one of the buffers or the host's)
    uint8_t* grey = nullptr;     // converted RGB/RGBA
    uint8_t* transformed = nullptr;

    FrameImages() = default;
    FrameImages(const FrameImages&) = delete;
    FrameImages& operator=(const FrameImages&) = delete;
    ~FrameImages() { Release(); }  // also when an exception leaves the frame
    // Only the header is released through OpenCV, since its pixels belong to the host or to one of
    // the two malloc buffers. The pointers end up null, so the destructor may run after an
    // explicit call.
    void Release() {
        if (header) cvReleaseImageHeader(&header);
        std::free(grey);
        std::free(transformed);
        grey = transformed = nullptr;
    }
};

// A header over packed pixels; null when it cannot be made.
IplImage* WrapPacked(void* pixels, int width, int height, int depth) {
    const int bytes = depth == IPL_DEPTH_16U ? 2 : 1;
    try {
        IplImage* image = cvCreateImageHeader(cvSize(width, height), depth, 1);
        // The row step is set explicitly because a new header may pad rows to a multiple of four:
        // a 641-pixel row of 8-bit values would otherwise count as 644 bytes.
        cvSetData(image, pixels, width * bytes);
        return image;
    } catch (const cv::Exception&) {
        return nullptr;
    }
}

// On success the header is set and 0 is returned. On failure, buffers made so far stay in out, and
// the caller's Release frees them.
int32_t BuildImage(const FrameInput* frame, FrameImages* out) {
    const uint16_t w = frame->width, h = frame->height;
    const bool depth16 = frame->format == ORBEL_FORMAT_DEPTH16;
    const size_t bytes = depth16 ? 2 : 1;
    // Image headers count bytes in int: a larger record is refused as an
    // argument, not reported as a lack of memory.
    if (static_cast<size_t>(w) * h * bytes > static_cast<size_t>(INT_MAX)) return kBadFrame;
    // With neither conversion nor transform the header points straight at the host's pixels, so
    // they must stay valid and unchanged until the engine is done with the frame.
    void* pixels = const_cast<void*>(frame->pixels);
    if (frame->format == ORBEL_FORMAT_RGB || frame->format == ORBEL_FORMAT_RGBA) {
        // The grey copy is packed whatever the host's stride is. Only the colour conversions use
        // the stride; the other formats are read as packed rows.
        out->grey = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h));
        if (!out->grey) return kOutOfMemory;
        const uint8_t* src = static_cast<const uint8_t*>(frame->pixels);
        if (frame->format == ORBEL_FORMAT_RGB)
            Morva_RGB2gray(src, out->grey, w, h, frame->stride, 0);
        else
            Morva_RGBA2gray(src, out->grey, w, h, frame->stride, 0);
        pixels = out->grey;
    }
    const int depth = depth16 ? IPL_DEPTH_16U : IPL_DEPTH_8U;
    // Codes above 7 count as 0, as in Transform, which here also saves the extra copy.
    const int code = frame->transform <= 7 ? frame->transform : 0;
    if (code == 0) {
        out->header = WrapPacked(pixels, w, h, depth);
        return out->header ? 0 : kOutOfMemory;
    }
    out->transformed = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h * bytes));
    if (!out->transformed) return kOutOfMemory;
    if (depth16)
        RawImgTransform16(static_cast<const uint16_t*>(pixels),
                          reinterpret_cast<uint16_t*>(out->transformed), w, h, code);
    else
        RawImgTransform(static_cast<const uint8_t*>(pixels), out->transformed, w, h, code);
    const bool transpose = (code & TRANSFORM_TRANSPOSE) != 0;
    // A transposed 640 x 480 frame becomes 480 wide and 640 high, and the packed row step follows
    // the new width.
    out->header = WrapPacked(out->transformed, transpose ? h : w, transpose ? w : h, depth);
    if (!out->header) return kOutOfMemory;
    if (code & TRANSFORM_FLIP_ROWS) out->header->origin = IPL_ORIGIN_BL;
    return 0;
}

// The old events pointer is dropped, not freed. A host that reuses a list must call
// orbel_free_events on it before the next frame.
void ClearList(EventList* list) {
    list->count = list->object_events = list->transition_events = list->swipe_events = 0;
    list->events = nullptr;
}

CvSeq* NewEventSequence() {
    try {
        return cvCreateSeq(0, sizeof(CvSeq), sizeof(Event), bbstorage);
    } catch (const cv::Exception&) {
        return nullptr;
    }
}

uint32_t Total(const CvSeq* seq) {
    // The element size is checked because the elements are later copied as raw bytes into an Event
    // array; a sequence of another type counts as empty.
    if (!seq || seq->elem_size != static_cast<int>(sizeof(Event))) return 0;
    return seq->total > 0 ? static_cast<uint32_t>(seq->total) : 0;
}

// The texts are allocated apart from the sequences. This is only for exits that deliver nothing:
// once the events are copied into the host's array, orbel_free_events releases the texts.
void FreeAllTexts(CvSeq* objects, CvSeq* transitions, CvSeq* swipes) {
    FreeEventTexts(objects);
    FreeEventTexts(transitions);
    FreeEventTexts(swipes);
}

}  // namespace

void SetEventDetectorsForTesting(const EventDetectors* detectors) {
    event_detectors = detectors ? detectors : &kEngineEventDetectors;
}

void RawImgTransform(const uint8_t* source, uint8_t* destination, uint16_t width, uint16_t height,
                     int code) {
    Transform(source, destination, width, height, code);
}

void RawImgTransform16(const uint16_t* source, uint16_t* destination, uint16_t width,
                       uint16_t height, int code) {
    Transform(source, destination, width, height, code);
}

}  // namespace orbel

using namespace orbel;

namespace orbel {
namespace {

// Runs with both locks held by orbel_detect, which also deals with exceptions. A non-negative
// result with a filled list is the normal end; negative results leave the list empty.
int32_t DetectLocked(const FrameInput* frame, EventList* list) {
    Vob* vob = global_vob;
    if (!vob) return 1;
    // The result is kept and not acted on yet, so that the list is cleared first and an unknown
    // format is reported ahead of a lack of memory.
    const bool storage = ResetStorage() == 0;
    ClearList(list);
    if (frame->format > ORBEL_FORMAT_DEPTH16) return -1;
    if (!storage) return kOutOfMemory;

    FrameImages images;
    const int32_t built = BuildImage(frame, &images);
    if (built != 0) {
        images.Release();
        return built;
    }

    // The vob outlives the frame, so both format flags are cleared first; otherwise a grey frame
    // after a depth frame would still be handled as depth.
    vob->flags &= ~(VOB_FLAG_DEPTH_FINGER | VOB_FLAG_TOF);
    if (frame->format == ORBEL_FORMAT_FINGER3D) vob->flags |= VOB_FLAG_DEPTH_FINGER;
    if (frame->format == ORBEL_FORMAT_DEPTH16) vob->flags |= VOB_FLAG_TOF;
    vob->hfov = static_cast<float>(frame->hfov);
    vob->vfov = static_cast<float>(frame->vfov);
    vob->fx = static_cast<float>(frame->fx);
    vob->fy = static_cast<float>(frame->fy);
    vob->cx = static_cast<float>(frame->cx);
    vob->cy = static_cast<float>(frame->cy);
    for (int k = 0; k < 16; ++k) vob->lens[k] = static_cast<float>(frame->lens[k]);

    const int32_t rc = Pellan_Detect(images.header, vob, frame->timestamp);
    // Released before the result is checked, so a failed frame and a good one give the buffers
    // back at the same point.
    images.Release();
    if (rc < 0) return rc;

    CvSeq* swipes = nullptr;
    CvSeq* transitions = nullptr;
    event_detectors->swipes(vob, &vob->current, &swipes);
    event_detectors->transitions(vob, &vob->current, &transitions);
    CvSeq* objects = NewEventSequence();
    const Morva_Error uploaded = Upload2Events(vob, objects);
    if (uploaded < 0) {
        FreeAllTexts(objects, transitions, swipes);
        return uploaded;
    }

    const uint32_t n_objects = Total(objects), n_transitions = Total(transitions),
                   n_swipes = Total(swipes);
    const uint32_t count = n_objects + n_transitions + n_swipes;
    // Leaves before the allocation, because calloc of zero elements may return null and would then
    // be taken for a lack of memory.
    if (count == 0) return vob->slot_count;
    Event* events = static_cast<Event*>(std::calloc(count, sizeof(Event)));
    if (!events) {
        FreeAllTexts(objects, transitions, swipes);
        return kOutOfMemory;
    }
    // The groups lie one after another, and the three counts tell the host where each begins. Two
    // objects, one transition and one swipe fill entries 0 and 1, then 2, then 3.
    Event* at = events;
    for (CvSeq* seq : {objects, transitions, swipes}) {
        const uint32_t n = Total(seq);
        if (n == 0) continue;
        // The copy includes the text pointers, so from here on the array refers to the texts and
        // they must not be freed through the sequences.
        cvCvtSeqToArray(seq, at);
        at += n;
    }
    // The list is filled only after all copying is done, so the host never gets a partly written
    // array.
    list->events = events;
    list->count = count;
    list->object_events = n_objects;
    list->transition_events = n_transitions;
    list->swipe_events = n_swipes;
    // The number of detector slots, not of events; the event counts are in the list.
    return vob->slot_count;
}

}  // namespace
}  // namespace orbel

extern "C" {

int32_t orbel_detect(const FrameInput* frame, EventList* list) {
    if (!frame || !frame->pixels || !list || frame->width == 0 || frame->height == 0)
        return kBadFrame;
    // The order of nesting matters: the inner catch cleans up while the locks are still held,
    // rethrowing then unlocks through the guard, and only after that does GuardedCall turn the
    // exception into a code.
    return GuardedCall(MORVA_DEPENDENCY_FAILURE, [&] {
        ExportGuard guard;
        try {
            return DetectLocked(frame, list);
        } catch (...) {
            // The frame is given up whole: no half-merged items reach the
            // next frame's history, and the host's list stays empty.
            if (global_vob) global_vob->current.count = 0;
            ClearList(list);
            throw;
        }
    });
}

void orbel_free_events(EventList* list) {
    // The host's list only: no engine state, so no lock (a frame on another
    // thread need not end first).
    if (!list || !list->events) return;
    // The texts are found through the count, so read it before zeroing.
    const uint32_t count = list->count;
    for (uint32_t i = 0; i < count; ++i) std::free(list->events[i].item.code);
    std::free(list->events);
    // Zeroing the list makes a second call on it do nothing.
    list->events = nullptr;
    list->count = list->object_events = list->transition_events = list->swipe_events = 0;
}

}  // extern "C"
