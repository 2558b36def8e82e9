// Seeded raw item lists for the post-processing chain, shaped like one
// frame's detector windows: many overlapping windows around a few places
// (one dominant pose per place, some windows of other poses, upright and
// mirrored, over several pyramid levels) plus windows scattered over the
// frame. Shared by the chain's equivalence test and its benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/hits_to_items.h"
#include "engine/pose_tables.h"
#include "test_tracking_fixture.h"

namespace orbel_test {

struct RawListShape {
    uint32_t count;   // windows to add (the list holds at most 1024)
    int places;       // clusters of overlapping windows
    float scattered;  // fraction of windows placed anywhere in the frame
    int child_slot;   // slot whose windows are sub-poses (ITEM_CHILD); -1: none
    unsigned seed;
    int snap = 0;  // > 0: box corners on a grid of this many pixels (exact ties)
};

// A place of the frame: centre and window size in pixels, its dominant slot.
struct Place {
    float cx, cy, size;
    int32_t slot;
};

inline std::vector<Place> MakePlaces(const Engine& e, int n, std::mt19937* rng) {
    const float W = static_cast<float>(e.vob->image->width);
    const float H = static_cast<float>(e.vob->image->height);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Place> places;
    for (int i = 0; i < n; ++i) {
        Place p;
        p.size = 50.0f + u(*rng) * std::min(W, H) * 0.4f;
        p.cx = p.size / 2 + u(*rng) * (W - p.size);
        p.cy = p.size / 2 + u(*rng) * (H - p.size);
        p.slot = static_cast<int32_t>(u(*rng) * e.vob->slot_count) % e.vob->slot_count;
        places.push_back(p);
    }
    return places;
}

// Moves every place by up to `step` pixels (the next frame of the scene).
inline void MovePlaces(std::vector<Place>* places, float step, std::mt19937* rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (Place& p : *places) p.cx += step * u(*rng), p.cy += step * u(*rng);
}

// Appends shape.count raw windows (fewer when the list fills) to e's current list the way the
// detector's hits become items (one score entry per pose, the pose's balancing factor).
inline void AddRawItems(Engine& e, const std::vector<Place>& places, const RawListShape& shape,
                        std::mt19937* rng) {
    Vob* vob = e.vob;
    const int32_t W = vob->image->width, H = vob->image->height;
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const uint32_t goal = std::min(kCurrentItemCapacity, vob->current.count + shape.count);
    for (uint32_t tries = 0; vob->current.count < goal && tries < 4 * shape.count; ++tries) {
        int32_t slot = static_cast<int32_t>(u(*rng) * vob->slot_count) % vob->slot_count;
        float cx, cy, size;
        if (places.empty() || u(*rng) < shape.scattered) {
            size = 30.0f + u(*rng) * std::min(W, H) * 0.5f;
            cx = u(*rng) * W, cy = u(*rng) * H;
        } else {
            const Place& p = places[static_cast<size_t>(u(*rng) * places.size()) % places.size()];
            if (u(*rng) < 0.7f) slot = p.slot;
            size = p.size * (0.85f + 0.35f * u(*rng));
            cx = p.cx + p.size * 0.24f * (u(*rng) - 0.5f);
            cy = p.cy + p.size * 0.24f * (u(*rng) - 0.5f);
        }
        const float aspect = 0.9f + 0.3f * u(*rng);
        VobItem item;
        std::memset(&item, 0, sizeof(item));
        item.box[0] = std::max(0, static_cast<int32_t>(cx - size / 2));
        item.box[1] = std::max(0, static_cast<int32_t>(cy - size * aspect / 2));
        item.box[2] = std::min(W - 1, static_cast<int32_t>(cx + size / 2));
        item.box[3] = std::min(H - 1, static_cast<int32_t>(cy + size * aspect / 2));
        if (shape.snap > 0) {
            for (int k = 0; k < 4; ++k) item.box[k] -= item.box[k] % shape.snap;
        }
        if (item.box[2] <= item.box[0] || item.box[3] <= item.box[1]) continue;
        for (int k = 0; k < 4; ++k) item.box_f[k] = static_cast<float>(item.box[k]);
        item.area = static_cast<float>(item.box[2] - item.box[0] + 1) *
                    static_cast<float>(item.box[3] - item.box[1] + 1);
        const int32_t level = static_cast<int32_t>(u(*rng) * 9);
        item.stages = static_cast<float>(8 + static_cast<int>(u(*rng) * 12));
        item.level = static_cast<float>(level);
        item.level_min = item.level_max = level;
        item.weight = 5.0f * u(*rng);
        const int32_t score_slot = ScoreSlotOf(vob, slot);
        item.best_slot = score_slot;
        item.pose = vob->slots[slot].pose;
        item.scores[score_slot] = GetBalancingFactor(item.pose);
        const bool mirrored = u(*rng) < 0.3f;
        item.flags = ITEM_DETECTED | (mirrored ? ORI_0_MIRRORED : ORI_0);
        item.angle = mirrored ? 3.14159265358979f : 0.0f;
        item.direction = mirrored ? -1.0f : 1.0f;
        if (slot == shape.child_slot) {
            item.flags |= ITEM_CHILD;
            item.parent_uid = 1 + static_cast<uint32_t>(u(*rng) * 6);
        }
        e.Add(item);
    }
}

// Sets the slots of e to `poses` (cascade slots, default limits).
inline void SetSlots(Engine& e, const std::vector<int32_t>& poses) {
    e.vob->slot_count = static_cast<int32_t>(poses.size());
    for (size_t s = 0; s < poses.size(); ++s) {
        Detector& d = e.vob->slots[s];
        d.pose = poses[s];
        d.flags = DET_CASCADE;
        d.min_score = kDefaultMinScore;
        d.min_size = kFixedMinSize;
        d.max_size = kDefaultMaxSize;
    }
}

}  // namespace orbel_test
