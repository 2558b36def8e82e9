// Post-processing of one frame's items (see rect_processor.h).
#include "engine/rect_processor.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/kalman.h"
#include "engine/pose_tables.h"
#include "engine/subposes.h"
#include "engine/tracking.h"

namespace orbel {

namespace {

// Two boxes are one object above this overlap (a share of the smaller box
// within a frame; across frames a share of the larger box, the earlier one
// moved by its predicted motion).
constexpr float kMergeOverlap = 0.4f;
// Items of two poses on one object: the weaker one takes over only when the
// other scores at least this many times its score.
constexpr float kDominantScoreRatio = 2.0f;
// The share of an earlier frame's scores an overlapping item inherits.
constexpr float kHistoryScoreShare = 0.5f;
// Items of different poses this much on top of each other are one.
constexpr float kCrossPoseOverlap = 0.8f;

bool IsPoseItem(const VobItem* item) {
    return (item->flags & (ITEM_DETECTED | ITEM_MARK)) == ITEM_DETECTED;
}
float ItemScore(const VobItem* item) {
    return item->scores[item->best_slot];
}

// The distinct poses of the slots, in slot order.
std::vector<int32_t> SlotPoses(const Vob* vob) {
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
    for (int32_t s = 0; s < vob->slot_count; ++s) {
        if (item->scores[s] > value) value = item->scores[s], best = s;
    }
    item->best_slot = best;
    item->pose = vob->slots[best].pose;
}

// Weighted fields of a merge round.
struct Weighted {
    float box_f[4], stages, level, angle, direction;
};

void Scale(VobItem* item, float w) {
    for (float& v : item->box_f) v *= w;
    item->stages *= w, item->level *= w, item->angle *= w, item->direction *= w;
}

constexpr uint32_t kNone = UINT32_MAX;

// The box of a pose item as Overlap reads it, copied at the start of a
// round (the round reuses `area` for the weights).
struct SweepBox {
    int32_t x0, y0, x1, y1;
    float area;
    uint32_t group;  // equal only for items Overlap may pair: the child bit, or
                     // 2 + the item's index for a moving object (pairs with none)
};

// Overlap(a, b, 1) of two round items: the intersection over the smaller
// area, 0 for disjoint boxes or different groups. The same tests and float
// operations, so the same value to the bit.
inline float SmallerAreaOverlap(const SweepBox& a, const SweepBox& b) {
    if (a.group != b.group) return 0.0f;
    if (b.x0 > a.x1 || b.x1 < a.x0 || b.y0 > a.y1 || b.y1 < a.y0) return 0.0f;
    const float w = static_cast<float>(std::min(a.x1, b.x1) - std::max(a.x0, b.x0) + 1);
    const float h = static_cast<float>(std::min(a.y1, b.y1) - std::max(a.y0, b.y0) + 1);
    return w * h / std::min(a.area, b.area);
}

// The greedy order of a round: repeatedly the pair (j < k) of largest
// overlap above 0.4 among the unmerged items, first in (j, k) order on ties,
// which is the pair a rescan of the full overlap matrix after every merge
// would find. Each row j keeps its best partner k > j; a tournament tree
// over the rows yields the best row. A row whose partner has gone keeps its
// stale value, which is never below its live best, and is rescanned only
// when it comes to the top.
class MergeOrder {
  public:
    // The boxes of the round's items in list order; the caller keeps them
    // unchanged until the round ends.
    void Start(const std::vector<SweepBox>& boxes) {
        boxes_ = boxes.data();
        n_ = static_cast<uint32_t>(boxes.size());
        dead_.assign(n_, 0);
        best_k_.assign(n_, kNone);
        best_v_.assign(n_, kMergeOverlap);
        InitialRows();
        leaves_ = 1;
        while (leaves_ < n_) leaves_ *= 2;
        tree_.assign(2 * leaves_, kNone);
        for (uint32_t r = 0; r < n_; ++r) tree_[leaves_ + r] = best_k_[r] != kNone ? r : kNone;
        for (uint32_t node = leaves_ - 1; node >= 1; --node)
            tree_[node] = Better(tree_[2 * node], tree_[2 * node + 1]);
    }
    // The next pair to merge; false when no pair above 0.4 is left.
    bool Next(uint32_t* j, uint32_t* k) {
        for (;;) {
            const uint32_t r = tree_[1];
            if (r == kNone) return false;
            if (!dead_[best_k_[r]]) {
                *j = r, *k = best_k_[r];
                return true;
            }
            ScanRow(r);
            Update(r);
        }
    }
    // Item d has been merged into another.
    void Remove(uint32_t d) {
        dead_[d] = 1;
        Update(d);
    }

  private:
    // Every row's best partner from one sweep over the boxes sorted by left
    // edge: only pairs whose x ranges meet can overlap.
    void InitialRows() {
        order_.resize(n_);
        for (uint32_t j = 0; j < n_; ++j) order_[j] = j;
        const SweepBox* B = boxes_;
        std::sort(order_.begin(), order_.end(),
                  [B](uint32_t x, uint32_t y) { return B[x].x0 < B[y].x0; });
        sorted_.resize(n_);
        for (uint32_t p = 0; p < n_; ++p) sorted_[p] = B[order_[p]];
        const SweepBox* S = sorted_.data();
        for (uint32_t p = 0; p < n_; ++p) {
            const uint32_t x = order_[p];
            const int32_t right = S[p].x1;
            for (uint32_t q = p + 1; q < n_ && S[q].x0 <= right; ++q) {
                // No later box meets x once one starts right of it.
                const uint32_t y = order_[q];
                const bool x_first = x < y;
                const float v =
                    x_first ? SmallerAreaOverlap(S[p], S[q]) : SmallerAreaOverlap(S[q], S[p]);
                if (!(v > kMergeOverlap)) continue;
                const uint32_t j = x_first ? x : y, k = x_first ? y : x;
                if (v > best_v_[j] || (v == best_v_[j] && k < best_k_[j]))
                    best_v_[j] = v, best_k_[j] = k;
            }
        }
    }
    void ScanRow(uint32_t j) {
        float bv = kMergeOverlap;
        uint32_t bk = kNone;
        for (uint32_t k = j + 1; k < n_; ++k) {
            if (dead_[k]) continue;
            const float v = SmallerAreaOverlap(boxes_[j], boxes_[k]);
            if (v > bv) bv = v, bk = k;
        }
        best_v_[j] = bv, best_k_[j] = bk;
    }
    uint32_t Better(uint32_t r, uint32_t s) const {
        if (r == kNone) return s;
        if (s == kNone) return r;
        if (best_v_[r] != best_v_[s]) return best_v_[r] > best_v_[s] ? r : s;
        return r < s ? r : s;
    }
    void Update(uint32_t r) {
        uint32_t node = leaves_ + r;
        tree_[node] = (!dead_[r] && best_k_[r] != kNone) ? r : kNone;
        for (node /= 2; node >= 1; node /= 2)
            tree_[node] = Better(tree_[2 * node], tree_[2 * node + 1]);
    }

    const SweepBox* boxes_ = nullptr;
    uint32_t n_ = 0, leaves_ = 0;
    std::vector<uint8_t> dead_;
    std::vector<uint32_t> best_k_, order_;
    std::vector<SweepBox> sorted_;  // the boxes in order_
    std::vector<float> best_v_;
    std::vector<uint32_t> tree_;  // 2 * leaves_; the best row of each subtree
};

// One merge round over the pose items of `pose`; the items removed. The
// greedy order: repeatedly the pair of largest overlap (first in (j, k)
// order on ties) among the items still unmerged; the survivor keeps the
// overlaps of its original box for the rest of the round.
int MergeRound(Vob* vob, VobItemList* cur, int32_t pose, MergeOrder* order,
               std::vector<SweepBox>* boxes) {
    std::vector<uint32_t> idx;
    for (uint32_t i = 0; i < cur->count; ++i) {
        if (IsPoseItem(&cur->items[i]) && cur->items[i].pose == pose) idx.push_back(i);
    }
    const uint32_t n = static_cast<uint32_t>(idx.size());
    if (n < 2) return 0;
    boxes->resize(n);
    for (uint32_t j = 0; j < n; ++j) {
        const VobItem* it = &cur->items[idx[j]];
        const uint32_t group = (it->flags & ITEM_MOTION) ? 2 + j : (it->flags & ITEM_CHILD);
        (*boxes)[j] = SweepBox{it->box[0], it->box[1], it->box[2], it->box[3], it->area, group};
    }
    order->Start(*boxes);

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
        it->area = w;
        Scale(it, w);
    }
    uint32_t left = n;
    uint32_t b = 0, a = 0;
    while (left > 1 && order->Next(&b, &a)) {
        VobItem* ib = &cur->items[idx[b]];
        VobItem* ia = &cur->items[idx[a]];
        const bool a_survives = ia->age > ib->age;
        VobItem* S = a_survives ? ia : ib;
        VobItem* D = a_survives ? ib : ia;
        const uint32_t d = a_survives ? b : a;
        for (int c = 0; c < 4; ++c) S->box_f[c] += D->box_f[c];
        S->stages += D->stages, S->level += D->level;
        S->angle += D->angle, S->direction += D->direction;
        S->level_min = std::min(S->level_min, D->level_min);
        S->level_max = std::max(S->level_max, D->level_max);
        MergeGVectors(vob, S, D);
        // The weights' sum; equal to the new item score while a pose scores
        // into one entry, and still the mean's divisor when it does not.
        S->area += D->area;
        D->flags |= ITEM_MARK;
        --left;
        order->Remove(d);
    }
    for (uint32_t j = 0; j < n; ++j) {
        VobItem* it = &cur->items[idx[j]];
        if (it->flags & ITEM_MARK) continue;
        const float w = it->area;
        if (w > 0.0f) {
            for (float& v : it->box_f) v /= w;
            it->stages /= w, it->level /= w, it->angle /= w, it->direction /= w;
        } else {
            for (int c = 0; c < 4; ++c) it->box_f[c] = kept[j].box_f[c];
            it->stages = kept[j].stages, it->level = kept[j].level;
            it->angle = kept[j].angle, it->direction = kept[j].direction;
        }
        for (int c = 0; c < 4; ++c) it->box[c] = static_cast<int32_t>(std::round(it->box_f[c]));
        it->area = (it->box_f[2] - it->box_f[0] + 1.0f) * (it->box_f[3] - it->box_f[1] + 1.0f);
    }
    const uint32_t before = cur->count;
    CleanupItems(cur);
    return static_cast<int>(before - cur->count);
}

}  // namespace

void MergeGVectors(Vob* vob, VobItem* into, const VobItem* from) {
    AddScores(into, from);
    PickBestSlot(vob, into);
}

int IntraPoseMerge(Vob* vob, VobItemList* current) {
    // The round buffers are reused over every round and pose.
    try {
        MergeOrder order;
        std::vector<SweepBox> boxes;
        for (int32_t pose : SlotPoses(vob)) {
            int removed = 1;
            while (removed > 0 && current->count > 1)
                removed = MergeRound(vob, current, pose, &order, &boxes);
        }
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    return 0;
}

void SamePoseMerge(Vob* vob, VobItemList* current) {
    for (int32_t i = 1; i < vob->slot_count; ++i) {
        for (int32_t j = 0; j < i; ++j) {
            if (vob->slots[j].pose != vob->slots[i].pose) continue;
            for (uint32_t n = 0; n < current->count; ++n) {
                VobItem* it = &current->items[n];
                if (!IsPoseItem(it)) continue;
                it->scores[j] += it->scores[i];
                it->scores[i] = 0.0f;
            }
        }
    }
    for (uint32_t n = 0; n < current->count; ++n) {
        if (IsPoseItem(&current->items[n])) PickBestSlot(vob, &current->items[n]);
    }
}

void MergeInnerRects(Vob* vob, VobItemList* current) {
    // Only items of the pose when its pass starts can take part in it: a
    // merge changes the pose of an item that passed the pose test, never of
    // another one.
    std::vector<uint32_t> idx;
    for (int32_t pose : SlotPoses(vob)) {
        idx.clear();
        for (uint32_t i = 0; i < current->count; ++i) {
            if (IsPoseItem(&current->items[i]) && current->items[i].pose == pose) idx.push_back(i);
        }
        for (uint32_t j : idx) {
            VobItem* J = &current->items[j];
            if (!IsPoseItem(J) || J->pose != pose) continue;
            for (size_t t = 0; t < idx.size() && !(J->flags & ITEM_MARK); ++t) {
                const uint32_t k = idx[t];
                VobItem* K = &current->items[k];
                if (k == j || !IsPoseItem(K) || K->pose != pose) continue;
                if (J->box[0] <= K->box[0] && J->box[1] <= K->box[1] && J->box[2] >= K->box[2] &&
                    J->box[3] >= K->box[3]) {
                    if (ItemScore(J) > ItemScore(K)) {
                        MergeGVectors(vob, J, K);
                        K->flags |= ITEM_MARK;
                    } else {
                        MergeGVectors(vob, K, J);
                        J->flags |= ITEM_MARK;
                    }
                }
            }
        }
    }
    CleanupItems(current);
}

void InterPoseMerge(Vob* vob, VobItemList* history, VobItemList* current) {
    (void)vob;
    for (uint32_t i = 0; i < current->count; ++i) {
        VobItem* A = &current->items[i];
        if (!IsPoseItem(A)) continue;
        for (uint32_t k = i + 1; k < current->count && !(A->flags & ITEM_MARK); ++k) {
            VobItem* B = &current->items[k];
            if (!IsPoseItem(B) || !SubClassMatch(A->flags, B->flags) || A->pose == B->pose)
                continue;
            VobItem *X = nullptr, *Y = nullptr;
            if (A->uid != 0 && A->uid == B->uid) {
                const VobItem* H = nullptr;
                for (uint32_t h = 0; h < history->count && !H; ++h) {
                    if (history->items[h].uid == A->uid) H = &history->items[h];
                }
                if (!H) continue;
                if (H->pose == A->pose)
                    X = B, Y = A;
                else
                    X = A, Y = B;
            } else {
                if (Overlap(A, B, 1) <= kMergeOverlap) continue;
                if ((A->uid != 0) == (B->uid != 0)) {
                    if (A->age == B->age) {
                        VobItem* winner = ItemScore(A) > ItemScore(B) ? A : B;
                        VobItem* loser = winner == A ? B : A;
                        AddScores(winner, loser);
                        loser->flags |= ITEM_MARK;
                        continue;
                    }
                    Y = A->age > B->age ? A : B;
                    X = Y == A ? B : A;
                } else {
                    Y = A->uid != 0 ? A : B;
                    X = Y == A ? B : A;
                }
            }
            if (ItemScore(X) >= kDominantScoreRatio * ItemScore(Y)) {
                AddScores(X, Y);
                Y->flags |= ITEM_MARK;
            } else {
                AddScores(Y, X);
                X->flags |= ITEM_MARK;
            }
        }
    }
    CleanupItems(current);
}

void InterFrameMerge(VobItemList* history, VobItemList* current, Vob* vob) {
    for (uint32_t p = 0; p < history->count; ++p) {
        const VobItem* P = &history->items[p];
        if (!IsPoseItem(P)) continue;
        for (uint32_t q = 0; q < current->count; ++q) {
            VobItem* Q = &current->items[q];
            if (!IsPoseItem(Q) || !SubClassMatch(P->flags, Q->flags)) continue;
            if (!(Overlap(P, Q, 2) > kMergeOverlap || Q->uid == P->uid)) continue;
            if (!MinRectCondition(vob, P) || !MinRectCondition(vob, Q)) continue;
            if (Q->flags & ITEM_TRACKED) continue;
            for (int s = 0; s < kMaxDetectorSlots; ++s)
                Q->scores[s] += kHistoryScoreShare * P->scores[s];
        }
    }
}

void SmallRectCleanup(VobItemList* current, Vob* vob) {
    for (uint32_t i = 0; i < current->count; ++i) {
        VobItem* it = &current->items[i];
        if (IsPoseItem(it) && !MinRectCondition(vob, it)) it->flags |= ITEM_MARK;
    }
    CleanupItems(current);
}

void AssignDepthTo2DItems(Vob* vob) {
    for (uint32_t i = 0; i < vob->current.count; ++i) {
        VobItem* it = &vob->current.items[i];
        if (!IsPoseItem(it)) continue;
        const float f = GetPoseSizeFactor(it->pose);
        if (std::fabs(f - 1.0f) <= 0.0001f) continue;
        it->depth = 1.0f / (f * (it->box_f[3] - it->box_f[1] + 1.0f));
    }
}

void MarkBestInClass(Vob* vob) {
    // One pass in list order: the first item of the largest score of each
    // class (pose, orientation bit, child bit); moving objects never count.
    VobItemList* cur = &vob->current;
    constexpr int kOrientations = 6;
    VobItem* best[kPoseCodeCount][kOrientations][2] = {};
    float value[kPoseCodeCount][kOrientations][2] = {};
    for (uint32_t i = 0; i < cur->count; ++i) {
        VobItem* it = &cur->items[i];
        if ((it->flags & ITEM_MOTION) || it->pose < kFirstPoseCode || it->pose > kLastPoseCode)
            continue;
        const int p = it->pose - kFirstPoseCode;
        const int c = (it->flags & ITEM_CHILD) ? 1 : 0;
        const float score = ItemScore(it);
        for (int k = 0; k < kOrientations; ++k) {
            if (!(it->flags & Index2Ori(k)) || !(score > value[p][k][c])) continue;
            value[p][k][c] = score;
            best[p][k][c] = it;
        }
    }
    for (auto& pose : best) {
        for (auto& ori : pose) {
            for (VobItem* it : ori) {
                if (it) it->flags |= ITEM_MARK;
            }
        }
    }
}

void MergeOverlapRects(Vob* vob, VobItemList* current) {
    for (uint32_t i = 0; i < current->count; ++i) {
        VobItem* I = &current->items[i];
        if (!IsPoseItem(I)) continue;
        for (uint32_t j = 0; j < current->count && !(I->flags & ITEM_MARK); ++j) {
            VobItem* J = &current->items[j];
            if (j == i || !IsPoseItem(J) || J->pose == I->pose) continue;
            if (Overlap(I, J, 1) <= kCrossPoseOverlap) continue;
            if (ItemScore(I) > ItemScore(J)) {
                MergeGVectors(vob, I, J);
                J->flags |= ITEM_MARK;
            } else {
                MergeGVectors(vob, J, I);
                I->flags |= ITEM_MARK;
            }
        }
    }
    CleanupItems(current);
}

int RectProcessor(Vob* vob) {
    if (!vob) return MORVA_INVALID_ARGUMENT;
    VobItemList* cur = &vob->current;
    VobItemList* hist = &vob->history;
    const uint32_t flags = vob->flags;
    int r;
    if (flags & VOB_FLAG_INTRA_MERGE) {
        r = IntraPoseMerge(vob, cur);
        if (r < 0) return r;
    }
    SamePoseMerge(vob, cur);
    MergeInnerRects(vob, cur);
    if (flags & VOB_FLAG_TRACKING) {
        r = VobTracking(hist, cur, vob);
        if (r < 0) return r;
        VobBackTracking(hist, cur, vob);
    }
    if (flags & VOB_FLAG_INTER_POSE_MERGE) InterPoseMerge(vob, hist, cur);
    SetupNewItems(vob, cur, ITEM_DETECTED);
    if (flags & VOB_FLAG_INTER_FRAME_MERGE) InterFrameMerge(hist, cur, vob);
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
    r = GetCamera3DPositions(cur);
    if (r >= 0) AssignDepthTo2DItems(vob);
    return r;
}

}  // namespace orbel
