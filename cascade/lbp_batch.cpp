// Eight-window AVX2 evaluation of an LBP cascade's first stages.
#include "cascade/lbp_batch.h"

#include <immintrin.h>

#include <atomic>
#include <cstdint>

namespace orbel {

namespace {

typedef CascadeClassifier::Data Data;

// Atomic because it may be switched while other threads are planning. It is read only when a plan
// is made, so a batch already planned still runs.
std::atomic<bool> batch_enabled{true};

bool ProcessorHasAvx2() {
    // The processor is queried once, on the first call; later calls reuse the answer.
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

// Enables AVX2 for the marked functions alone, so the rest of the source runs on any processor.
// They may be entered only after ProcessorHasAvx2 has said yes, which PlanLbpBatch ensures by
// returning an empty plan otherwise.
#define ORBEL_AVX2 __attribute__((target("avx2")))
#define ORBEL_AVX2_HOT __attribute__((target("avx2"), always_inline)) inline

// Eight consecutive elements, or every second of sixteen (the element after
// the last one read too).
template <int Step>
ORBEL_AVX2_HOT __m256i Load8(const int* p) {
    // From here on the load is for step 2: sixteen elements are read and those at even positions
    // kept.
    if (Step == 1) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    const __m256 b =
        _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8)));
    // a0 a2 b0 b2 | a4 a6 b4 b6, then the 64-bit pairs into order.
    const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    // The shuffle works within 128-bit halves and leaves the pairs as a0a2, b0b2, a4a6, b4b6;
    // taking pairs 0, 2, 1, 3 restores window order, so lane k belongs to window k.
    return _mm256_permute4x64_epi64(_mm256_castps_si256(even), _MM_SHUFFLE(3, 1, 2, 0));
}

// The node's test for the eight windows: bit k set when window k goes left.
template <int Step>
ORBEL_AVX2_HOT unsigned NodeMask(const LBPEvaluator::Placement& f, const int* window,
                                 const int* subset) {
    // The feature is a 3 x 3 grid of equal blocks, so its sixteen corners follow from one origin
    // and two strides. Neighbouring blocks share corners, and each is loaded once.
    const int* r0 = window + f.origin;
    const int* r1 = r0 + f.down;
    const int* r2 = r1 + f.down;
    const int* r3 = r2 + f.down;
    const int a = f.across, b = 2 * f.across, c = 3 * f.across;
    // Corner (r, k): element k * across of row r, for the eight windows.
    const __m256i c00 = Load8<Step>(r0), c01 = Load8<Step>(r0 + a), c02 = Load8<Step>(r0 + b),
                  c03 = Load8<Step>(r0 + c);
    const __m256i c10 = Load8<Step>(r1), c11 = Load8<Step>(r1 + a), c12 = Load8<Step>(r1 + b),
                  c13 = Load8<Step>(r1 + c);
    const __m256i c20 = Load8<Step>(r2), c21 = Load8<Step>(r2 + a), c22 = Load8<Step>(r2 + b),
                  c23 = Load8<Step>(r2 + c);
    const __m256i c30 = Load8<Step>(r3), c31 = Load8<Step>(r3 + a), c32 = Load8<Step>(r3 + b),
                  c33 = Load8<Step>(r3 + c);
#define ORBEL_BLOCK(tl, tr, bl, br) \
    _mm256_add_epi32(_mm256_sub_epi32(_mm256_sub_epi32(tl, tr), bl), br)
    const __m256i centre = ORBEL_BLOCK(c11, c12, c21, c22);
    // Bit set when the block's sum >= the centre's: not (centre > block).
#define ORBEL_BIT(block, value) \
    _mm256_andnot_si256(_mm256_cmpgt_epi32(centre, block), _mm256_set1_epi32(value))
    // The neighbours run clockwise from the top left, 128 down to 1, exactly as in LbpCode. The
    // subset words are indexed by this code, so a changed order would send windows down wrong
    // branches.
    __m256i code = ORBEL_BIT(ORBEL_BLOCK(c00, c01, c10, c11), 128);
    code = _mm256_or_si256(code, ORBEL_BIT(ORBEL_BLOCK(c01, c02, c11, c12), 64));
    code = _mm256_or_si256(code, ORBEL_BIT(ORBEL_BLOCK(c02, c03, c12, c13), 32));
    code = _mm256_or_si256(code, ORBEL_BIT(ORBEL_BLOCK(c12, c13, c22, c23), 16));
    code = _mm256_or_si256(code, ORBEL_BIT(ORBEL_BLOCK(c22, c23, c32, c33), 8));
    code = _mm256_or_si256(code, ORBEL_BIT(ORBEL_BLOCK(c21, c22, c31, c32), 4));
    code = _mm256_or_si256(code, ORBEL_BIT(ORBEL_BLOCK(c20, c21, c30, c31), 2));
    code = _mm256_or_si256(code, ORBEL_BIT(ORBEL_BLOCK(c10, c11, c20, c21), 1));
#undef ORBEL_BIT
#undef ORBEL_BLOCK
    // Word code / 32 of the node's eight subset words, bit code % 32.
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(subset));
    // Codes lie in 0 .. 255, so code / 32 is a valid index into the eight words. Code 200 selects
    // word 6 and then bit 8, as 6 * 32 + 8 = 200.
    const __m256i word = _mm256_permutevar8x32_epi32(words, _mm256_srli_epi32(code, 5));
    const __m256i bit = _mm256_srlv_epi32(word, _mm256_and_si256(code, _mm256_set1_epi32(31)));
    // The movemask reads only sign bits, so the other bits left in the word do no harm.
    const __m256i left = _mm256_slli_epi32(bit, 31);  // the bit into the sign
    return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(left)));
}

template <int Step>
ORBEL_AVX2 void RunBatch(const Data& d, const LbpBatchPlan& plan,
                         const LBPEvaluator::Placement* placements, const int* window, int fewLeft,
                         int* stageOut, double* sumOut, unsigned* visitedOut,
                         unsigned* rejectedOut) {
    const Data::Stage* stages = d.stages.data();
    const Data::DTree* trees = d.classifiers.data();
    const Data::DTreeNode* nodes = d.nodes.data();
    const float* leaves = d.leaves.data();
    const int* subsets = d.subsets.data();
    constexpr int kWords = 8;
    constexpr int kMaxTreeNodes = 32;
    // All eight windows start alive because the scan's skip depends on stage 0's results, which do
    // not exist yet.
    unsigned alive = 0xFFu, visited = 0xFFu, rejected = 0;
    // Nodes and leaves are found by running totals, not per-tree offsets, so every tree must
    // advance both, in storage order from the first stage.
    int nodeOfs = 0, leafOfs = 0;
    for (int s = 0; s < plan.stages; ++s) {
        const Data::Stage& stage = stages[s];
        double sum[kLbpBatchWindows] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int t = 0; t < stage.ntrees; ++t) {
            const int count = trees[stage.first + t].nodeCount;
            unsigned goesLeft[kMaxTreeNodes];
            // Every node of a small tree for all eight windows; the walk
            // below then only reads bits. Larger trees are walked per window.
            const bool whole = count <= kMaxTreeNodes;
            if (whole) {
                for (int i = 0; i < count; ++i) {
                    const int n = nodeOfs + i;
                    goesLeft[i] = NodeMask<Step>(placements[nodes[n].featureIdx], window,
                                                 subsets + ptrdiff_t(n) * kWords);
                }
            }
            for (int k = 0; k < kLbpBatchWindows; ++k) {
                // Windows out of the batch skip the walk and the sum; their bits in the node masks
                // are simply ignored.
                if (!(alive >> k & 1u)) continue;
                int idx = 0;
                // The root is index 0 and is never a child, so a child index above 0 is a node and
                // one of 0 or below ends the walk at a leaf. The test comes last because the walk
                // itself starts at 0.
                do {
                    const Data::DTreeNode& node = nodes[nodeOfs + idx];
                    unsigned mask;
                    if (whole) {
                        mask = goesLeft[idx];
                    } else {
                        const int n = nodeOfs + idx;
                        mask = NodeMask<Step>(placements[node.featureIdx], window,
                                              subsets + ptrdiff_t(n) * kWords);
                    }
                    idx = (mask >> k & 1u) ? node.left : node.right;
                } while (idx > 0);
                // The leaf number is the negated index: idx = -2 reads the tree's third leaf, at
                // leafOfs + 2.
                sum[k] += leaves[leafOfs - idx];
            }
            nodeOfs += count;
            // A binary tree has one leaf more than it has nodes: 3 nodes take 4 leaves.
            leafOfs += count + 1;
        }
        unsigned failed = 0;
        for (int k = 0; k < kLbpBatchWindows; ++k) {
            if (!(alive >> k & 1u)) continue;
            sumOut[k] = sum[k];
            // Assumes a pass, so a survivor points at the next stage to evaluate; a failure below
            // puts the current stage back.
            stageOut[k] = s + 1;
            if (sum[k] < stage.threshold) {
                failed |= 1u << k;
                stageOut[k] = s;
            }
        }
        if (s == 0) {
            // The scan steps over the window after one that stage 0 rejects.
            visited = 1u;
            // Must go upwards, since each step reads the visited bit the previous one settled. If
            // windows 0 and 1 both fail, 1 is skipped, and because it was not visited its failure
            // does not skip 2: the mask becomes 0xFD.
            for (int k = 0; k + 1 < kLbpBatchWindows; ++k) {
                if ((visited >> k & 1u) && (failed >> k & 1u)) continue;
                visited |= 1u << (k + 1);
            }
            alive = visited;
        }
        // Masked by alive, just narrowed to the visited windows, so a skipped window is not
        // reported as rejected. This has to precede the removal of the failed ones.
        rejected |= failed & alive;
        alive &= ~failed;
        // Eight windows cost about as much as one: a few are walked alone.
        if (__builtin_popcount(alive) <= fewLeft) break;
    }
    *visitedOut = visited;
    *rejectedOut = rejected;
}

}  // namespace

void SetLbpBatchEnabled(bool enabled) {
    batch_enabled = enabled;
}

LbpBatchPlan PlanLbpBatch(const Data& d, int wanted) {
    LbpBatchPlan plan = {};
    if (!batch_enabled || !ProcessorHasAvx2()) return plan;
    // 256 categories fill exactly the eight 32-bit subset words per node that the node test loads.
    if (d.isStumpBased || d.ncategories != 256 || d.stages.empty() || wanted < 1) return plan;
    const int nstages = int(d.stages.size());
    int k = wanted < nstages ? wanted : nstages;
    // Keeps index k, written after the loop, within the offset arrays of kLbpBatchMaxStages + 1
    // entries.
    if (k > kLbpBatchMaxStages) k = kLbpBatchMaxStages;
    int nodeOfs = 0, leafOfs = 0;
    for (int s = 0; s < k; ++s) {
        // Recorded before the stage's trees are added, so entry s is where stage s begins. If
        // stage 0 has two trees of 3 nodes, stage 1 begins at node 6 and leaf 8.
        plan.nodeOfs[s] = nodeOfs;
        plan.leafOfs[s] = leafOfs;
        const Data::Stage& stage = d.stages[s];
        for (int t = 0; t < stage.ntrees; ++t) {
            const int count = d.classifiers[stage.first + t].nodeCount;
            nodeOfs += count;
            leafOfs += count + 1;
        }
    }
    plan.stages = k;
    // The extra entry lets a walk resume at the first stage after the batch without recounting
    // trees.
    plan.nodeOfs[k] = nodeOfs;
    plan.leafOfs[k] = leafOfs;
    return plan;
}

void RunLbpBatch(const Data& d, const LbpBatchPlan& plan, const LBPEvaluator::Placement* placements,
                 const int* window, int step, int few_left, int* stage, double* sum,
                 unsigned* visited, unsigned* rejected) {
    // Turns the step into a template constant, so the loads carry no run-time choice. Any step
    // other than 1 is handled as 2.
    if (step == 1)
        RunBatch<1>(d, plan, placements, window, few_left, stage, sum, visited, rejected);
    else
        RunBatch<2>(d, plan, placements, window, few_left, stage, sum, visited, rejected);
}

}  // namespace orbel
