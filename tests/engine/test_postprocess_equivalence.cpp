// The post-processing chain and its rewritten merge steps against a plain
// reference: those steps as first written (a full overlap matrix per merge
// round, rescanned for its largest entry after every merge; every pose and
// pair over the whole list). The steps that were never rewritten run as the
// library's own in the reference chain. Seeded raw lists of 0 to 1024 windows, clustered
// and scattered, with exact ties, several poses and sub-poses, over
// consecutive frames; the items must agree field by field, bit for bit.
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/kalman.h"
#include "engine/pose_tables.h"
#include "engine/rect_processor.h"
#include "engine/subposes.h"
#include "engine/tracking.h"
#include "test_rect_lists.h"

namespace {

using namespace orbel;
using orbel_test::Engine;

namespace plain {

// Runs the library's post-processing on one engine and a plain version on another, then compares
// the resulting lists byte by byte. Pair sets up both engines alike; for each of two frames the
// test draws raw windows into the first, alters some with Mutate and copies them to the second.
// The row's step then runs on both. The plain merges add scores into a surviving item, mark the
// other with ITEM_MARK and leave its removal to CleanupItems. History carries over between frames,
// and both engines draw from the one next_uid counter, which must be rewound between the two chain
// runs.
void RefMergeGVectors(Vob* vob, VobItem* into, const VobItem* from);

namespace {

// Both bits are tested together, so an item marked during a merge drops out of later pairings even
// before CleanupItems runs.
bool IsPoseItem(const VobItem* item) {
    return (item->flags & (ITEM_DETECTED | ITEM_MARK)) == ITEM_DETECTED;
}
// Reads through best_slot, so PickBestSlot must have run after any change of the scores, or this
// returns the score of an outdated slot.
float ItemScore(const VobItem* item) {
    return item->scores[item->best_slot];
}

// The distinct poses of the slots, in slot order.
std::vector<int32_t> SlotPoses(const Vob* vob) {
    // Slots {7, 8, 12, 7, 33} give 7, 8, 12, 33: a pose with two slots is still processed once.
    std::vector<int32_t> poses;
    for (int32_t s = 0; s < vob->slot_count; ++s) {
        bool seen = false;
        for (int32_t p : poses) seen = seen || p == vob->slots[s].pose;
        if (!seen) poses.push_back(vob->slots[s].pose);
    }
    return poses;
}

void PickBestSlot(const Vob* vob, VobItem* item) {
    int32_t best = 0;
    float value = 0.0f;
    // The strict comparison keeps the first of equal scores: {0.2, 0.5, 0.5} picks slot 1. If no
    // score is above 0, the item falls back to slot 0 and takes that slot's pose.
    for (int32_t s = 0; s < vob->slot_count; ++s) {
        if (item->scores[s] > value) value = item->scores[s], best = s;
    }
    item->best_slot = best;
    item->pose = vob->slots[best].pose;
}

// Weighted fields of a merge round.
struct Weighted {
    // RefMergeRound saves the values from before the weighting here, to put them back where the
    // total weight is not positive.
    float box_f[4], stages, level, angle, direction;
};

// Turns the fields into weighted terms that can simply be added up; dividing by the sum of the
// weights later gives the mean. The integer box is left alone and is rebuilt from box_f at the end
// of the round.
void Scale(VobItem* item, float w) {
    for (float& v : item->box_f) v *= w;
    item->stages *= w, item->level *= w, item->angle *= w, item->direction *= w;
}

// RefLargest entry of the upper triangle (first in (j, k) order on ties).
float RefLargest(const float* M, uint32_t n, uint32_t* b, uint32_t* a) {
    // Starting at 0 with a strict comparison means that, without a positive entry, *b and *a are
    // not written and 0 is returned. Otherwise *b < *a, so b is the earlier item in the list.
    float e = 0.0f;
    for (uint32_t j = 0; j < n; ++j) {
        for (uint32_t k = j + 1; k < n; ++k) {
            if (M[j * n + k] > e) e = M[j * n + k], *b = j, *a = k;
        }
    }
    return e;
}

// One merge round over the pose items of `pose`; the items removed, or -errno.
int RefMergeRound(Vob* vob, VobItemList* cur, int32_t pose) {
    // Rows and columns of the matrix are positions in idx, not in the list. They stay valid for
    // the whole round because nothing is removed before CleanupItems.
    std::vector<uint32_t> idx;
    for (uint32_t i = 0; i < cur->count; ++i) {
        if (IsPoseItem(&cur->items[i]) && cur->items[i].pose == pose) idx.push_back(i);
    }
    const uint32_t n = static_cast<uint32_t>(idx.size());
    if (n < 2) return 0;
    // Only the upper triangle is filled and read; the zeros elsewhere are never looked at. A full
    // list of 1024 items of one pose needs 4 MiB here.
    float* M = static_cast<float*>(std::calloc(static_cast<size_t>(n) * n, sizeof(float)));
    // The fixed -12 covers an errno of 0: returning 0 would tell the caller that there was nothing
    // to merge.
    if (!M) return errno ? -errno : -12;
    // All overlaps are measured before the loop below scales box_f. They are not measured again
    // after a merge; a survivor's new box is only seen by the next round.
    for (uint32_t j = 0; j < n; ++j) {
        for (uint32_t k = j + 1; k < n; ++k)
            M[j * n + k] = Overlap(&cur->items[idx[j]], &cur->items[idx[k]], 1);
    }
    uint32_t b = 0, a = 0;
    float e = RefLargest(M, n, &b, &a);

    // Items without weight keep their own fields unless something merges in.
    std::vector<Weighted> kept(n);
    for (uint32_t j = 0; j < n; ++j) {
        VobItem* it = &cur->items[idx[j]];
        kept[j] = Weighted{{it->box_f[0], it->box_f[1], it->box_f[2], it->box_f[3]},
                           it->stages,
                           it->level,
                           it->angle,
                           it->direction};
        const float w = ItemScore(it);
        // From here to the end of the round, area holds the item's weight, not its size.
        it->area = w;
        Scale(it, w);
    }
    uint32_t left = n;
    // An overlap of exactly 0.4 does not merge. RefLargest leaves b and a valid whenever e is
    // above 0, so they are safe to use as indices inside the loop.
    while (left > 1 && e > 0.4f) {
        VobItem* ib = &cur->items[idx[b]];
        VobItem* ia = &cur->items[idx[a]];
        // The older item survives and keeps its identity; at equal age it is b, the earlier one in
        // the list.
        const bool a_survives = ia->age > ib->age;
        VobItem* S = a_survives ? ia : ib;
        VobItem* D = a_survives ? ib : ia;
        const uint32_t d = a_survives ? b : a;
        // Both sides are already multiplied by their weights. Left edges 10 with score 3 and 14
        // with score 1 add up to 30 + 14 = 44, and dividing by 4 later gives 11.
        for (int c = 0; c < 4; ++c) S->box_f[c] += D->box_f[c];
        S->stages += D->stages, S->level += D->level;
        S->angle += D->angle, S->direction += D->direction;
        // The level range is a union, not a mean, so these two fields are neither weighted nor
        // divided.
        S->level_min = std::min(S->level_min, D->level_min);
        S->level_max = std::max(S->level_max, D->level_max);
        RefMergeGVectors(vob, S, D);
        // The weights' sum; equal to the new item score while a pose scores
        // into one entry, and still the mean's divisor when it does not.
        S->area += D->area;
        D->flags |= ITEM_MARK;
        --left;
        // Clears the dropped item's row and column so that it can't be chosen again. The survivor
        // keeps its old overlaps and can take in more items in this round.
        for (uint32_t t = 0; t < n; ++t) M[d * n + t] = M[t * n + d] = 0.0f;
        e = RefLargest(M, n, &b, &a);
    }
    std::free(M);
    for (uint32_t j = 0; j < n; ++j) {
        VobItem* it = &cur->items[idx[j]];
        if (it->flags & ITEM_MARK) continue;
        const float w = it->area;
        // A weight of 0 has wiped the scaled fields and dividing by it would give NaN, so such an
        // item gets its saved values back. A NaN weight also fails this test and takes the same
        // path.
        if (w > 0.0f) {
            for (float& v : it->box_f) v /= w;
            it->stages /= w, it->level /= w, it->angle /= w, it->direction /= w;
        } else {
            for (int c = 0; c < 4; ++c) it->box_f[c] = kept[j].box_f[c];
            it->stages = kept[j].stages, it->level = kept[j].level;
            it->angle = kept[j].angle, it->direction = kept[j].direction;
        }
        // std::round rounds halves away from zero: 10.5 becomes 11.
        for (int c = 0; c < 4; ++c) it->box[c] = static_cast<int32_t>(std::round(it->box_f[c]));
        // Replaces the weight with the real size again. The corners are inclusive, hence the + 1:
        // edges 10 and 19 are 10 pixels apart in width.
        it->area = (it->box_f[2] - it->box_f[0] + 1.0f) * (it->box_f[3] - it->box_f[1] + 1.0f);
    }
    const uint32_t before = cur->count;
    CleanupItems(cur);
    return static_cast<int>(before - cur->count);
}

}  // namespace

// Only the receiving item changes. Marking the other one is left to the caller, which must do so
// or its scores count twice.
void RefMergeGVectors(Vob* vob, VobItem* into, const VobItem* from) {
    AddScores(into, from);
    PickBestSlot(vob, into);
}

int RefIntraPoseMerge(Vob* vob, VobItemList* current) {
    for (int32_t pose : SlotPoses(vob)) {
        // Starts at 1 only to enter the loop. A merged box can newly overlap a neighbour, so
        // rounds repeat until one removes nothing. That last round matters too: it still
        // multiplies and divides by the weight, which can change a float's last bit, so the number
        // of rounds shows in the result.
        int removed = 1;
        while (removed > 0 && current->count > 1) {
            removed = RefMergeRound(vob, current, pose);
            if (removed < 0) return removed;
        }
    }
    return 0;
}

// Gathers the scores of all slots of a pose in the first of them. With slots {7, 8, 12, 7, 33},
// scores[3] is added to scores[0] and cleared.
void RefSamePoseMerge(Vob* vob, VobItemList* current) {
    for (int32_t i = 1; i < vob->slot_count; ++i) {
        for (int32_t j = 0; j < i; ++j) {
            if (vob->slots[j].pose != vob->slots[i].pose) continue;
            for (uint32_t n = 0; n < current->count; ++n) {
                VobItem* it = &current->items[n];
                if (!IsPoseItem(it)) continue;
                it->scores[j] += it->scores[i];
                // With three slots of one pose, i = 2 first meets j = 0 and then j = 1; the
                // cleared score makes the second addition add nothing.
                it->scores[i] = 0.0f;
            }
        }
    }
    // best_slot may still point to a slot that was just emptied, so it is chosen again before
    // anything calls ItemScore.
    for (uint32_t n = 0; n < current->count; ++n) {
        if (IsPoseItem(&current->items[n])) PickBestSlot(vob, &current->items[n]);
    }
}

void RefMergeInnerRects(Vob* vob, VobItemList* current) {
    for (int32_t pose : SlotPoses(vob)) {
        for (uint32_t j = 0; j < current->count; ++j) {
            VobItem* J = &current->items[j];
            if (!IsPoseItem(J) || J->pose != pose) continue;
            // Ends as soon as J itself has been absorbed, so a marked item takes in nothing more.
            for (uint32_t k = 0; k < current->count && !(J->flags & ITEM_MARK); ++k) {
                VobItem* K = &current->items[k];
                if (k == j || !IsPoseItem(K) || K->pose != pose) continue;
                // Equal edges count as inside, so two identical boxes also merge.
                if (J->box[0] <= K->box[0] && J->box[1] <= K->box[1] && J->box[2] >= K->box[2] &&
                    J->box[3] >= K->box[3]) {
                    // The higher score survives, not the outer box, and its box stays as it is. On
                    // a tie K wins. Each merge raises the survivor's scores, so the order of the
                    // pairs affects later comparisons.
                    if (ItemScore(J) > ItemScore(K)) {
                        RefMergeGVectors(vob, J, K);
                        K->flags |= ITEM_MARK;
                    } else {
                        RefMergeGVectors(vob, K, J);
                        J->flags |= ITEM_MARK;
                    }
                }
            }
        }
    }
    // Removal waits until all poses are done, because the loops above hold indices and pointers
    // into the list.
    CleanupItems(current);
}

void RefMarkBestInClass(Vob* vob) {
    VobItemList* cur = &vob->current;
    for (int32_t pose = kFirstPoseCode; pose <= kLastPoseCode; ++pose) {
        for (int k = 0; k < 6; ++k) {
            const uint32_t ori = ORI_0 << k;
            // Runs twice, for items without the child bit and for those with it, so a parent and a
            // child of the same pose and orientation don't compete.
            for (uint32_t c = 0; c <= ITEM_CHILD; c += ITEM_CHILD) {
                VobItem* best = nullptr;
                float value = 0.0f;
                for (uint32_t i = 0; i < cur->count; ++i) {
                    VobItem* it = &cur->items[i];
                    // Marked items are not skipped: one with several orientation bits can win in
                    // more than one class, and setting the bit again changes nothing.
                    if ((it->flags & ITEM_MOTION) || !(it->flags & ori) || it->pose != pose ||
                        (it->flags & ITEM_CHILD) != c)
                        continue;
                    // The first of equal scores wins, and an item without a positive score is
                    // never marked, which leaves best null for a class of such items.
                    if (ItemScore(it) > value) value = ItemScore(it), best = it;
                }
                if (best) best->flags |= ITEM_MARK;
            }
        }
    }
}

int RefRectProcessor(Vob* vob) {
    if (!vob) return MORVA_INVALID_ARGUMENT;
    VobItemList* cur = &vob->current;
    VobItemList* hist = &vob->history;
    const uint32_t flags = vob->flags;
    int r;
    if (flags & VOB_FLAG_INTRA_MERGE) {
        r = RefIntraPoseMerge(vob, cur);
        if (r < 0) return r;
    }
    // Must come before RefMergeInnerRects, which compares items by a single score: 0.4 and 0.6 in
    // two slots of one pose only count as 1.0 once they are gathered.
    RefSamePoseMerge(vob, cur);
    RefMergeInnerRects(vob, cur);
    if (flags & VOB_FLAG_TRACKING) {
        r = VobTracking(hist, cur, vob);
        if (r < 0) return r;
        VobBackTracking(hist, cur, vob);
    }
    if (flags & VOB_FLAG_INTER_POSE_MERGE) InterPoseMerge(vob, hist, cur);
    SetupNewItems(vob, cur, ITEM_DETECTED);
    if (flags & VOB_FLAG_INTER_FRAME_MERGE) InterFrameMerge(hist, cur, vob);
    // Asked once and reused further down, so both subpose blocks run or neither does.
    const bool subposes = SubposePresent(vob) != 0;
    if (subposes) {
        if (flags & VOB_FLAG_BEST_SUBPOSE) Pellan_BestSubpose(vob, cur, 0);
        KillOrphans(cur);
        ExtendRegionsWithSubposes(cur);
    }
    if ((flags & VOB_FLAG_TRACKING) && (flags & VOB_FLAG_PARENT_STABILIZATION)) {
        r = StabilizeParents(vob);
        if (r < 0) return r;
    }
    if ((flags & VOB_FLAG_TRACKING) && (flags & VOB_FLAG_FILTERING)) {
        r = KalmanFilter(vob, hist, cur, ITEM_DETECTED);
        if (r < 0) return r;
    }
    SmallRectCleanup(cur, vob);
    if (subposes) ForceSubposeIntoParent(vob, cur);
    ResetAgeOnPoseChange(vob);
    // Depths are assigned only if this succeeded; its result, negative on failure, is what the
    // whole chain returns.
    r = GetCamera3DPositions(cur);
    if (r >= 0) AssignDepthTo2DItems(vob);
    return r;
}

}  // namespace plain

// Name of the first field in which two items differ; empty when none does.
std::string FirstDifference(const VobItem& a, const VobItem& b) {
// Compares bytes, not values: NaNs with the same bits are equal, while 0.0 and -0.0 differ. Going
// field by field keeps padding out of the comparison and gives the field's name for the message.
#define ORBEL_FIELD(f) \
    if (std::memcmp(&a.f, &b.f, sizeof(a.f)) != 0) return #f;
    ORBEL_FIELD(uid) ORBEL_FIELD(sub_id) ORBEL_FIELD(box) ORBEL_FIELD(box_f) ORBEL_FIELD(area);
    ORBEL_FIELD(dx) ORBEL_FIELD(dy) ORBEL_FIELD(pos3d) ORBEL_FIELD(angle) ORBEL_FIELD(direction);
    ORBEL_FIELD(kalman_state) ORBEL_FIELD(kalman_cov) ORBEL_FIELD(weight) ORBEL_FIELD(stages);
    ORBEL_FIELD(level) ORBEL_FIELD(level_min) ORBEL_FIELD(level_max) ORBEL_FIELD(tip_depth);
    ORBEL_FIELD(depth) ORBEL_FIELD(scores) ORBEL_FIELD(best_slot) ORBEL_FIELD(pose);
    ORBEL_FIELD(age) ORBEL_FIELD(coast_time) ORBEL_FIELD(first_seen) ORBEL_FIELD(last_seen);
    ORBEL_FIELD(prev_seen) ORBEL_FIELD(parent_uid) ORBEL_FIELD(parent_sub_id);
    ORBEL_FIELD(flags) ORBEL_FIELD(inhibit);
#undef ORBEL_FIELD
    // A field added to VobItem must also be added to the list above, or a difference in it goes
    // unnoticed.
    return "";
}

void ExpectSameList(const VobItemList& got, const VobItemList& want, const char* list) {
    SCOPED_TRACE(list);
    // Must stop here on a mismatch, since the loop below indexes both lists by one count. ASSERT
    // leaves only this function, so the test checks HasFatalFailure afterwards.
    ASSERT_EQ(got.count, want.count);
    EXPECT_EQ(got.total, want.total);
    for (uint32_t i = 0; i < got.count; ++i) {
        const std::string field = FirstDifference(got.items[i], want.items[i]);
        ASSERT_EQ(field, "") << "item " << i << " of " << got.count;
    }
}

// Selects what a row runs: the whole chain, or one rewritten step alone so that a difference can
// be traced to it.
enum Step { kChain, kIntraMerge, kInnerRects, kBestInClass };

struct Row {
    // Also becomes the test's name in gtest, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    Step step;
    std::vector<int32_t> poses;  // slots
    bool subposes;               // registers pose 33 as a child of pose 7
    uint32_t flags;
    orbel_test::RawListShape shape;
    // If several of these apply to a window, Mutate uses the first that matches in the order zero,
    // odd, split. Index 0 is divisible by any of them, so the first window is always altered when
    // one is set.
    int zero_every;   // > 0: every n-th window has no score
    int split_every;  // > 0: every n-th window scores into its pose's other slot
    int odd_every;    // > 0: every n-th window is malformed (inverted box, area 0 or
                      // NaN, or a moving object's bit)
};

// Two engines fed the same frames: `lib` runs the library, `ref` the plain
// reference, and both must hold the same items afterwards.
struct Pair {
    Engine lib{640, 480}, ref{640, 480};

    // Everything that could influence the result is set the same way in both engines, including
    // the seed of the texture.
    explicit Pair(const Row& row) {
        for (Engine* e : {&lib, &ref}) {
            orbel_test::SetSlots(*e, row.poses);
            if (row.subposes) e->RegisterChild(33, 7, 0.1f, 0.0f, 0.5f, 0.5f);
            e->vob->flags = row.flags;
            orbel_test::Texture(e->vob->image, 5);
        }
    }
    // The previous frame moves to history; the new image is the old one
    // shifted by (3, 2) so that block matching finds the motion.
    void NextFrame(uint64_t t) {
        for (Engine* e : {&lib, &ref}) {
            e->NextFrame(t);
            const cv::Mat prev = cv::cvarrToMat(e->vob->prev_image);
            cv::Mat image = cv::cvarrToMat(e->vob->image);
            // Moves the picture forward: the pixel at (10, 10) appears at (13, 12). The uncovered
            // strip on the left and top is filled from the border.
            const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 3, 0, 1, 2);
            // The output is a header on the engine's own image; with matching size and type OpenCV
            // writes into that buffer instead of allocating another.
            cv::warpAffine(prev, image, shift, prev.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        }
    }
};

void Mutate(Engine* e, const Row& row) {
    for (uint32_t i = 0; i < e->vob->current.count; ++i) {
        VobItem& it = e->current[i];
        if (row.zero_every > 0 && i % row.zero_every == 0) {
            it.scores[it.best_slot] = 0.0f;
            continue;
        }
        if (row.odd_every > 0 && i % row.odd_every == 0) {
            // Cycles through the four kinds: with odd_every 3, windows 0, 3, 6 and 9 get an
            // inverted box, area 0, a NaN area and the motion bit, and window 12 starts over.
            switch ((i / row.odd_every) % 4) {
                case 0:
                    std::swap(it.box[0], it.box[2]);
                    std::swap(it.box_f[0], it.box_f[2]);
                    break;
                case 1:
                    it.area = 0.0f;
                    break;
                case 2:
                    it.area = std::nanf("");
                    break;
                default:
                    it.flags |= ITEM_MOTION;
                    break;
            }
            continue;
        }
        if (row.split_every <= 0 || i % row.split_every != 0) continue;
        // Looks for another slot of the same pose; a pose with a single slot is left unchanged.
        for (int32_t s = 0; s < e->vob->slot_count; ++s) {
            if (s == it.best_slot || e->vob->slots[s].pose != it.pose) continue;
            const float v = it.scores[it.best_slot];
            // The larger share goes to the other slot while best_slot stays, so ItemScore reads
            // 0.4 v although 0.6 v is stored beside it. This makes the merge weight differ from
            // the best score.
            it.scores[s] = 0.6f * v;
            it.scores[it.best_slot] = 0.4f * v;
            break;
        }
    }
}

// gtest finds this overload by the type of its argument and prints the row's name instead of its
// raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class ChainEquivalence : public ::testing::TestWithParam<Row> {};

TEST_P(ChainEquivalence, SameItemsAsThePlainReference) {
    const Row& row = GetParam();
    Pair pair(row);
    std::mt19937 rng(row.shape.seed);
    std::vector<orbel_test::Place> places =
        orbel_test::MakePlaces(pair.lib, row.shape.places, &rng);
    uint64_t t = 1000000;
    // The counter is global, so it is reset to make the uids independent of the tests that ran
    // before.
    next_uid = 1;
    // The first frame has an empty history; the second gives the tracking and inter-frame steps
    // something to match.
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        if (frame > 0) {
            t += 33333;
            pair.NextFrame(t);
            orbel_test::MovePlaces(&places, 4.0f, &rng);
        }
        pair.lib.vob->current.timestamp = pair.ref.vob->current.timestamp = t;
        // The windows are drawn once and copied, because a second draw from the same generator
        // would give different ones.
        orbel_test::AddRawItems(pair.lib, places, row.shape, &rng);
        Mutate(&pair.lib, row);
        ASSERT_EQ(pair.lib.vob->current.count, std::min(row.shape.count, kCurrentItemCapacity));
        for (uint32_t i = 0; i < pair.lib.vob->current.count; ++i)
            pair.ref.Add(pair.lib.current[i]);

        Vob* a = pair.lib.vob;
        Vob* b = pair.ref.vob;
        // The library run advances the counter. The chain puts it back before the reference run,
        // so that both hand out the same uids, and then checks that both used equally many.
        const int32_t uid = next_uid;
        switch (row.step) {
            case kChain: {
                const int ra = RectProcessor(a);
                const int32_t uid_a = next_uid;
                next_uid = uid;
                EXPECT_EQ(ra, plain::RefRectProcessor(b));
                EXPECT_EQ(uid_a, next_uid);
                break;
            }
            case kIntraMerge:
                EXPECT_EQ(IntraPoseMerge(a, &a->current), plain::RefIntraPoseMerge(b, &b->current));
                break;
            case kInnerRects:
                MergeInnerRects(a, &a->current);
                plain::RefMergeInnerRects(b, &b->current);
                break;
            case kBestInClass:
                MarkBestInClass(a);
                plain::RefMarkBestInClass(b);
                break;
        }
        ExpectSameList(a->current, b->current, "current");
        ExpectSameList(a->history, b->history, "history");
        if (HasFatalFailure()) return;
        if (row.step == kBestInClass) {
            // The marks are the upload's; the next frame starts from clean items.
            for (Engine* e : {&pair.lib, &pair.ref}) {
                for (uint32_t i = 0; i < e->vob->current.count; ++i)
                    e->current[i].flags &= ~ITEM_MARK;
            }
        }
    }
}

constexpr uint32_t kFlags = kDefaultEngineFlags;
// Pose 7 has two slots, which the split scores and RefSamePoseMerge need; 33 is the child pose
// that some rows register under it.
const std::vector<int32_t> kPoses = {7, 8, 12, 7, 33};

// clang-format off
const Row kRows[] = {
    {"empty", kChain, kPoses, true, kFlags, {0, 4, 0.1f, 4, 1u}, 0, 0, 0},
    {"one", kChain, kPoses, true, kFlags, {1, 1, 0.0f, -1, 2u}, 0, 0, 0},
    {"few", kChain, kPoses, false, kFlags, {6, 1, 0.0f, -1, 3u}, 0, 0, 0},
    {"clustered", kChain, kPoses, true, kFlags, {1024, 8, 0.1f, 4, 4u}, 0, 0, 0},
    {"scattered", kChain, kPoses, true, kFlags, {1024, 0, 1.0f, 4, 5u}, 0, 0, 0},
    {"ties", kChain, kPoses, false, kFlags, {1024, 6, 0.1f, -1, 6u, 8}, 0, 0, 0},
    {"one_pose", kChain, {7}, false, kFlags, {600, 5, 0.05f, -1, 7u}, 0, 0, 0},
    {"subposes_stabilised", kChain, {7, 8, 33}, true,
     kFlags | VOB_FLAG_PARENT_STABILIZATION, {600, 4, 0.1f, 2, 8u}, 0, 0, 0},
    {"no_intra_merge", kChain, kPoses, false, kFlags & ~VOB_FLAG_INTRA_MERGE,
     {300, 4, 0.2f, -1, 9u}, 0, 0, 0},
    {"zero_and_split_scores", kChain, kPoses, false, kFlags, {700, 6, 0.1f, -1, 10u, 4}, 7, 3, 0},
    {"intra_merge", kIntraMerge, kPoses, false, kFlags, {1024, 10, 0.1f, 4, 11u, 4}, 9, 5, 0},
    {"malformed", kIntraMerge, kPoses, false, kFlags, {1024, 6, 0.1f, 4, 15u, 4}, 0, 0, 3},
    {"inner_rects", kInnerRects, kPoses, false, kFlags, {1024, 8, 0.2f, 4, 12u, 16}, 0, 0, 0},
    {"best_in_class", kBestInClass, kPoses, false, kFlags, {1024, 8, 0.2f, 4, 14u}, 0, 0, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Lists, ChainEquivalence, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
