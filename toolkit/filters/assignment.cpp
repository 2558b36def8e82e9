// Vogel's approximation, maximising. Lines 0 .. cols-1 are the columns,
// lines cols .. cols+rows-1 the rows. Each line keeps its best and second-best
// score with their positions and its penalty (best - second). A step refreshes
// only the lines whose best or second-best entry was struck; the others keep
// statistics that zeroing a lower entry cannot change.
#include "toolkit/filters/assignment.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "toolkit/base/error.h"

namespace orbel {

namespace {

struct Lines {
    float* best;
    float* second;
    int32_t* best_at;
    int32_t* second_at;
    float* penalty;
};

// Walks line `line` in order: a column from row 0 down, a row from column 0
// on. Equal scores land in second place, so equal best scores give penalty 0;
// a single entry ends with second = -1.
void Refresh(const float* scores, int32_t cols, int32_t rows, const Lines& l, int32_t line) {
    const bool is_col = line < cols;
    const int32_t n = is_col ? rows : cols;
    const size_t stride = is_col ? static_cast<size_t>(cols) : 1;
    const float* v = is_col ? scores + line : scores + static_cast<size_t>(line - cols) * cols;
    float best = -1.0f, second = -1.0f;
    int32_t best_at = 0, second_at = 0;
    float penalty = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        const float s = v[i * stride];
        if (s > best) {
            second = best;
            second_at = best_at;
            penalty = s - best;
            best = s;
            best_at = i;
        } else if (s > second) {
            second = s;
            second_at = i;
            penalty = best - s;
        }
    }
    l.best[line] = best;
    l.second[line] = second;
    l.best_at[line] = best_at;
    l.second_at[line] = second_at;
    l.penalty[line] = penalty;
}

}  // namespace

int32_t Morva_VogelMatch(float* scores, int32_t cols, int32_t rows, Morva_MatchPair* pairs,
                         float* pair_scores, int32_t* count) {
    if (!count || cols < 0 || rows < 0) return MORVA_INVALID_ARGUMENT;
    if (cols == 0 || rows == 0) {
        *count = 0;
        return MORVA_OK;
    }
    const int64_t cells = int64_t{rows} * cols;
    if (!scores || !pairs || !pair_scores || cells > INT32_MAX) return MORVA_INVALID_ARGUMENT;
    for (int64_t i = 0; i < cells; ++i)
        if (!std::isfinite(scores[i])) return MORVA_INVALID_ARGUMENT;

    const size_t lines = static_cast<size_t>(cols) + static_cast<size_t>(rows);
    Lines l = {static_cast<float*>(std::calloc(lines, sizeof(float))),
               static_cast<float*>(std::calloc(lines, sizeof(float))),
               static_cast<int32_t*>(std::calloc(lines, sizeof(int32_t))),
               static_cast<int32_t*>(std::calloc(lines, sizeof(int32_t))),
               static_cast<float*>(std::calloc(lines, sizeof(float)))};
    const int err = errno;
    auto release = [&] {
        std::free(l.best);
        std::free(l.second);
        std::free(l.best_at);
        std::free(l.second_at);
        std::free(l.penalty);
    };
    if (!l.best || !l.second || !l.best_at || !l.second_at || !l.penalty) {
        release();
        return Morva_SystemError(err);
    }
    for (size_t line = 0; line < lines; ++line)
        Refresh(scores, cols, rows, l, static_cast<int32_t>(line));

    const int32_t steps = cols < rows ? cols : rows;
    const size_t w = static_cast<size_t>(cols);
    int32_t j = 0;
    for (; j < steps; ++j) {
        // Largest penalty, first on ties: columns before rows, lower first.
        float top = 0.0f;
        int32_t chosen = -1;
        for (size_t line = 0; line < lines; ++line)
            if (l.penalty[line] > top) {
                top = l.penalty[line];
                chosen = static_cast<int32_t>(line);
            }
        if (chosen < 0) break;
        const int32_t col = chosen < cols ? chosen : l.best_at[chosen];
        const int32_t row = chosen < cols ? l.best_at[chosen] : chosen - cols;
        pairs[j].col = col;
        pairs[j].row = row;
        pair_scores[j] = scores[row * w + col];

        for (int32_t c = 0; c < cols; ++c) scores[row * w + c] = 0.0f;
        for (int32_t r = 0; r < rows; ++r) scores[r * w + col] = 0.0f;
        l.penalty[col] = 0.0f;
        l.penalty[cols + row] = 0.0f;
        for (int32_t c = 0; c < cols; ++c)
            if (l.best_at[c] == row || l.second_at[c] == row) Refresh(scores, cols, rows, l, c);
        for (int32_t r = 0; r < rows; ++r)
            if (l.best_at[cols + r] == col || l.second_at[cols + r] == col)
                Refresh(scores, cols, rows, l, cols + r);
    }
    release();
    *count = j;
    return MORVA_OK;
}

}  // namespace orbel
