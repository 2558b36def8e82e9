// Post-processing of one frame's items (see rect_processor.h).
#include "engine/rect_processor.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/kalman.h"
#include "engine/pose_tables.h"
#include "engine/subposes.h"
#include "engine/tracking.h"

namespace orbel {

namespace {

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

void AddScores(VobItem* into, const VobItem* from) {
    for (int s = 0; s < kMaxDetectorSlots; ++s) into->scores[s] += from->scores[s];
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

// Largest entry of the upper triangle (first in (j, k) order on ties).
float Largest(const float* M, uint32_t n, uint32_t* b, uint32_t* a) {
    float e = 0.0f;
    for (uint32_t j = 0; j < n; ++j) {
        for (uint32_t k = j + 1; k < n; ++k) {
            if (M[j * n + k] > e) e = M[j * n + k], *b = j, *a = k;
        }
    }
    return e;
}

// One merge round over the pose items of `pose`; the items removed, or -errno.
int MergeRound(Vob* vob, VobItemList* cur, int32_t pose) {
    std::vector<uint32_t> idx;
    for (uint32_t i = 0; i < cur->count; ++i) {
        if (IsPoseItem(&cur->items[i]) && cur->items[i].pose == pose) idx.push_back(i);
    }
    const uint32_t n = static_cast<uint32_t>(idx.size());
    if (n < 2) return 0;
    float* M = static_cast<float*>(std::calloc(static_cast<size_t>(n) * n, sizeof(float)));
    if (!M) return errno ? -errno : -12;
    for (uint32_t j = 0; j < n; ++j) {
        for (uint32_t k = j + 1; k < n; ++k)
            M[j * n + k] = Overlap(&cur->items[idx[j]], &cur->items[idx[k]], 1);
    }
    uint32_t b = 0, a = 0;
    float e = Largest(M, n, &b, &a);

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
    while (left > 1 && e > 0.4f) {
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
        for (uint32_t t = 0; t < n; ++t) M[d * n + t] = M[t * n + d] = 0.0f;
        e = Largest(M, n, &b, &a);
    }
    std::free(M);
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
    for (int32_t pose : SlotPoses(vob)) {
        int removed = 1;
        while (removed > 0 && current->count > 1) {
            removed = MergeRound(vob, current, pose);
            if (removed < 0) return removed;
        }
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
    for (int32_t pose : SlotPoses(vob)) {
        for (uint32_t j = 0; j < current->count; ++j) {
            VobItem* J = &current->items[j];
            if (!IsPoseItem(J) || J->pose != pose) continue;
            for (uint32_t k = 0; k < current->count && !(J->flags & ITEM_MARK); ++k) {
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
                if (Overlap(A, B, 1) <= 0.4f) continue;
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
            if (ItemScore(X) >= 2.0f * ItemScore(Y)) {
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
            if (!(Overlap(P, Q, 2) > 0.4f || Q->uid == P->uid)) continue;
            if (!MinRectCondition(vob, P) || !MinRectCondition(vob, Q)) continue;
            if (Q->flags & ITEM_TRACKED) continue;
            for (int s = 0; s < kMaxDetectorSlots; ++s) Q->scores[s] += 0.5f * P->scores[s];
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
    VobItemList* cur = &vob->current;
    for (int32_t pose = kFirstPoseCode; pose <= kLastPoseCode; ++pose) {
        for (int k = 0; k < 6; ++k) {
            const uint32_t ori = ORI_0 << k;
            for (uint32_t c = 0; c <= ITEM_CHILD; c += ITEM_CHILD) {
                VobItem* best = nullptr;
                float value = 0.0f;
                for (uint32_t i = 0; i < cur->count; ++i) {
                    VobItem* it = &cur->items[i];
                    if ((it->flags & ITEM_MOTION) || !(it->flags & ori) || it->pose != pose ||
                        (it->flags & ITEM_CHILD) != c)
                        continue;
                    if (ItemScore(it) > value) value = ItemScore(it), best = it;
                }
                if (best) best->flags |= ITEM_MARK;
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
            if (Overlap(I, J, 1) <= 0.8f) continue;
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
