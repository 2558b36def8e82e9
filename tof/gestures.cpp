/*
 * Derives clicks, touches and swipes by comparing the current frame with earlier ones. Fingers are
 * paired with the previous frame by uid, and their marks are carried over for a short hold time.
 * UpdateHandCOG fills the hand's centre, depth and scale, which DetectSwipes then needs to measure
 * travel against the SwipeHistory, so it has to run first. Hallik_UpdateHistory puts the hand at
 * index 0, and the swipe scan relies on that newest-first order.
 */
#include "tof/gestures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tof/depth_tools.h"
#include "toolkit/algebra/rotation.h"

namespace orbel {

namespace {

constexpr float kCentreRadiusMm = 120;  // the hand centre's passes
constexpr float kSwipeMm = 400;         // travel of a swipe
constexpr float kSwipeMaxDepthMm = 500;
constexpr uint64_t kSwipeMinAgeUs = 100000, kSwipeMaxAgeUs = 500000;

constexpr float kClickMm = 30;       // push and return of a click
constexpr double kClickSpanS = 1.0;  // the whole movement within about a second
constexpr double kHoldS = 0.2;       // a click or touch mark stays this long
constexpr float kTouchMm = 25;       // tip this close to the surface behind it

// Timestamps are in microseconds. If earlier is in fact the later one, the difference wraps to a
// huge value, so hold tests fail and no click is found.
double Seconds(uint64_t later, uint64_t earlier) {
    return double(later - earlier) / 1e6;  // unsigned difference
}

// Whether the newest-first history holds a push away and back.
bool PushAndReturn(const float* h, int32_t n, double dt) {
    // Walks back in time twice: to the first sample 30 mm deeper than now, then on to one 30 mm
    // nearer than the deepest sample met. For 500, 515, 532, 535, 520, 503 the first walk stops at
    // index 2 and the second at 5, as 535 - 503 = 32. Ages are index times dt, so the newest frame
    // interval stands for all of them.
    if (n <= 2) return false;
    int32_t k = 1;
    while (k < n && !(h[k] - h[0] >= kClickMm)) ++k;
    if (k >= n || k * dt > kClickSpanS) return false;
    float peak = h[k];
    int32_t idx = k;
    while (idx < n && !(peak - h[idx] >= kClickMm)) {
        peak = std::max(peak, h[idx]);
        ++idx;
    }
    return idx < n && idx * dt <= kClickSpanS;
}

}  // namespace

void ClickDetect(const TofFrame* previous, TofFrame* current) {
    const double dt = Seconds(current->timestamp, previous->timestamp);
    for (int32_t i = 0; i < current->finger_count; ++i) {
        TofFinger& c = current->fingers[i];
        if (c.flags & TOF_FINGER_REJECTED) continue;
        for (int32_t j = 0; j < previous->finger_count; ++j) {
            const TofFinger& p = previous->fingers[j];
            if (p.uid != c.uid) continue;
            // The original click_time is kept, so the 0.2 s hold counts from the detection and is
            // not renewed by each frame. In the frame where the mark lapses, no new click is
            // searched for.
            if (p.flags & TOF_FINGER_CLICK) {
                if (Seconds(current->timestamp, p.click_time) < kHoldS) {
                    c.flags |= TOF_FINGER_CLICK;
                    c.click_time = p.click_time;
                }
                continue;
            }
            const int32_t n = std::clamp(c.depth_history_count, 0, kTofDepthHistory);
            if (!PushAndReturn(c.depth_history, n, dt)) continue;
            c.flags |= TOF_FINGER_CLICK;
            c.click_time = current->timestamp;
            c.depth_history_count = 0;  // the same movement is not found again
        }
    }
}

void TouchDetect(const TofFrame* previous, TofFrame* current) {
    for (int32_t i = 0; i < current->finger_count; ++i) {
        TofFinger& c = current->fingers[i];
        if (c.flags & TOF_FINGER_REJECTED) continue;
        for (int32_t j = 0; j < previous->finger_count; ++j) {
            const TofFinger& p = previous->fingers[j];
            if (p.uid != c.uid) continue;
            if ((p.flags & TOF_FINGER_TOUCH) &&
                Seconds(current->timestamp, p.touch_time) < kHoldS) {
                c.flags |= TOF_FINGER_TOUCH;
                c.touch_time = p.touch_time;
            } else {
                // A fresh touch needs the tip less than 25 mm in front of its surroundings and
                // still moving away from the camera: surround 600, tip 580, previous tip 575
                // qualifies. Unlike a click, this is also tried in the frame where an old mark
                // lapses.
                const float gap = c.surround_depth - c.tip_depth;
                if (gap > 0 && gap < kTouchMm && c.surround_depth > 0 &&
                    c.tip_depth > p.tip_depth) {
                    c.flags |= TOF_FINGER_TOUCH;
                    c.touch_time = current->timestamp;
                }
            }
        }
    }
}

bool HandPresent(const Morva_Region& hand) {
    return hand.box_min.x != 0 || hand.box_max.x != 0;
}

void UpdateHandCOG(const Morva_Point* outline, int32_t n, TofFrame* frame, Morva_Point entry) {
    if (n <= 0) return;
    int32_t far = 0;
    int64_t far_d2 = -1;
    for (int32_t i = 0; i < n; ++i) {
        const int64_t dx = outline[i].x - entry.x, dy = outline[i].y - entry.y;
        if (dx * dx + dy * dy > far_d2) far_d2 = dx * dx + dy * dy, far = i;
    }
    // The hand's depth where its far end meets the outline.
    frame->hand_depth =
        GetLocalDepth(outline[far], frame->depth, frame->labels, frame->width, frame->height, 3, 0);
    frame->mm_per_pixel = Morva_PixelSizeAtDistancef(frame->hand_depth, frame->calibration.K);
    // Without a usable scale the radius is infinite, and the centre becomes the mean of the whole
    // outline.
    const double radius = frame->mm_per_pixel > 0 ? kCentreRadiusMm / frame->mm_per_pixel
                                                  : std::numeric_limits<double>::infinity();
    const double r2 = radius * radius;
    double cx = outline[far].x, cy = outline[far].y, mx = cx, my = cy;
    Morva_Region& hand = frame->hand;
    for (int pass = 0; pass < 5; ++pass) {
        // The box starts inverted, so the first point accepted sets all four bounds. It is rebuilt
        // in each pass and thus belongs to the last window.
        hand.box_min = {frame->width - 1, frame->height - 1};
        hand.box_max = {0, 0};
        double sx = 0, sy = 0;
        int64_t count = 0;
        for (int32_t i = 0; i < n; ++i) {
            const double dx = outline[i].x - cx, dy = outline[i].y - cy;
            if (!(dx * dx + dy * dy < r2)) continue;
            hand.box_min.x = std::min(hand.box_min.x, outline[i].x);
            hand.box_min.y = std::min(hand.box_min.y, outline[i].y);
            hand.box_max.x = std::max(hand.box_max.x, outline[i].x);
            hand.box_max.y = std::max(hand.box_max.y, outline[i].y);
            sx += outline[i].x;
            sy += outline[i].y;
            ++count;
        }
        if (count == 0) break;
        mx = sx / count, my = sy / count;
        // The next window is centred on whole pixels, while mx and my keep the fraction for the
        // reported centroid.
        cx = std::trunc(mx), cy = std::trunc(my);
    }
    hand.cx = float(mx);
    hand.cy = float(my);
}

int32_t Hallik_HitCondition(const Morva_Region* record, uint32_t consumed, uint32_t bit) {
    if (!HandPresent(*record)) return 0;
    return (consumed & bit) == 0;
}

void DisableInRange(SwipeHistory* history, uint32_t bit) {
    // Marks every entry, not just the one that matched; otherwise the next older record would
    // report the same movement again. Hands pushed later start with no bits consumed.
    for (int32_t i = 0; i < history->count; ++i) history->consumed[i] |= bit;
}

void DetectSwipes(SwipeHistory* history, TofFrame* frame, uint64_t t) {
    if (!history || !HandPresent(frame->hand) || history->count == 0 ||
        frame->hand_depth > kSwipeMaxDepthMm || !(frame->mm_per_pixel > 0))
        return;
    const float thr = kSwipeMm / frame->mm_per_pixel;
    const float x = frame->hand.cx, y = frame->hand.cy;
    const float area = float(frame->hand.area);
    for (int32_t i = 0; i < history->count; ++i) {
        const Morva_Region& old = history->hands[i];
        const float ai = float(old.area);
        // Areas must be alike for both records to count as the same hand: 1000 against 1400 passes
        // (400 <= 480), 1000 against 1600 does not (600 > 520).
        if (std::fabs(ai - area) > 0.2f * std::fabs(ai + area)) continue;
        const uint64_t age = t - history->times[i];  // unsigned: a later entry ends the scan
        // Entries run from new to old, so one that is too recent is skipped, while one that is too
        // old ends the scan.
        if (age < kSwipeMinAgeUs) continue;
        if (age > kSwipeMaxAgeUs) break;
        const struct {
            uint32_t bit;
            bool moved;
        } tests[4] = {{SWIPE_X_NEG, old.cx - x > thr},
                      {SWIPE_X_POS, x - old.cx > thr},
                      {SWIPE_Y_NEG, old.cy - y > thr},
                      {SWIPE_Y_POS, y - old.cy > thr}};
        for (const auto& s : tests) {
            // Bits are consumed per direction, so a diagonal movement can set both an x and a y
            // swipe.
            if (!s.moved || !Hallik_HitCondition(&old, history->consumed[i], s.bit)) continue;
            frame->hand.flags |= s.bit;
            DisableInRange(history, s.bit);
        }
    }
}

int32_t Hallik_UpdateHistory(SwipeHistory* history, const TofFrame* frame, uint64_t t) {
    if (!history || !HandPresent(frame->hand)) return 0;
    // A full history drops its oldest entry. The three arrays must shift together, since one index
    // addresses the hand, its time and its consumed bits.
    const int32_t keep = std::min(history->count, kTofSwipeHistory - 1);
    std::memmove(history->hands + 1, history->hands, sizeof(Morva_Region) * size_t(keep));
    std::memmove(history->times + 1, history->times, sizeof(uint64_t) * size_t(keep));
    std::memmove(history->consumed + 1, history->consumed, sizeof(uint32_t) * size_t(keep));
    history->hands[0] = frame->hand;
    history->times[0] = t;
    history->consumed[0] = 0;
    history->count = keep + 1;
    return 1;
}

}  // namespace orbel
