// One-to-one assignment of a score matrix by Vogel's approximation in its
// maximising form: repeatedly the row or column whose best score stands
// furthest above its second best gets its best pair, and that pair's row and
// column are struck. The trackers pair previous and current objects with it
// by a likeness score (0 where a pair is ruled out).
#pragma once

#include <cstdint>

namespace orbel {

// One assignment: the column index, then the row index.
struct Morva_MatchPair {
    int32_t col;
    int32_t row;
};
static_assert(sizeof(Morva_MatchPair) == 8, "two int32");

// scores: rows x cols floats, row after row (row r, column c at r * cols + c),
// 0 or greater; overwritten (struck rows and columns become 0), so a caller
// that needs it afterwards passes a copy. pairs and pair_scores have room for
// min(rows, cols) entries; *count receives the number of pairs made, which may
// be fewer (lines whose two best scores are equal are never chosen).
//
// 0; 0 with no pair when rows or cols is 0 (the arrays may then be null);
// MORVA_INVALID_ARGUMENT for a negative size, a null pointer, a score that is
// not finite or a matrix beyond INT32_MAX entries; -errno (-12) when the work
// arrays cannot be had. On every failure nothing is written and the matrix is
// unchanged.
int32_t Morva_VogelMatch(float* scores, int32_t cols, int32_t rows, Morva_MatchPair* pairs,
                         float* pair_scores, int32_t* count);

}  // namespace orbel
