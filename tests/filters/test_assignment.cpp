// Vogel assignment against a naive reference that recomputes every line's
// statistics from the current matrix at every step, plus worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "toolkit/base/error.h"
#include "toolkit/filters/assignment.h"

using namespace orbel;

namespace {

// Runs Morva_VogelMatch and the slow reference Naive on the same matrix and compares their pairs
// in order, the scores and the matrix left behind, with Result carrying all three. Matrices are
// row-major, and lines are numbered columns first, then rows. Naive and Match take the matrix by
// value, so the destructive matching in one run leaves the other's input intact. The remaining
// tests pin small hand-worked cases, empty sizes and refused arguments.
struct Result {
    std::vector<Morva_MatchPair> pairs;
    std::vector<float> scores;
    std::vector<float> matrix;
};

// Every step: all lines from scratch (best = first largest, second = the
// largest of the rest, -1 for none), the largest penalty best - second with
// the first line winning ties, then strike the pair's row and column.
Result Naive(std::vector<float> m, int cols, int rows) {
    Result out;
    const int lines = cols + rows;
    for (int step = 0; step < std::min(cols, rows); ++step) {
        // With top at 0 and a strict comparison, a line whose two best scores are equal can never
        // be chosen, however large those scores are.
        float top = 0.0f;
        int chosen = -1, chosen_at = 0;
        for (int line = 0; line < lines; ++line) {
            std::vector<float> v;
            if (line < cols)
                for (int r = 0; r < rows; ++r) v.push_back(m[r * cols + line]);
            else
                for (int c = 0; c < cols; ++c) v.push_back(m[(line - cols) * cols + c]);
            // Strict comparison keeps the first of equal scores, so {0.2, 0.7, 0.7} gives index 1.
            int best_at = 0;
            for (size_t i = 1; i < v.size(); ++i)
                if (v[i] > v[best_at]) best_at = static_cast<int>(i);
            // A line with one entry keeps second at -1, so its penalty is score + 1. A lone zero
            // therefore has penalty 1 and is still paired, with score 0.
            float second = -1.0f;
            for (size_t i = 0; i < v.size(); ++i)
                if (static_cast<int>(i) != best_at) second = std::max(second, v[i]);
            const float penalty = v[best_at] - second;
            if (penalty > top) {
                top = penalty;
                chosen = line;
                chosen_at = best_at;
            }
        }
        // No line has a positive penalty left, so matching ends early and may return fewer than
        // min(cols, rows) pairs.
        if (chosen < 0) break;
        const int col = chosen < cols ? chosen : chosen_at;
        const int row = chosen < cols ? chosen_at : chosen - cols;
        out.pairs.push_back({col, row});
        // The score must be read before the strike below zeroes its cell.
        out.scores.push_back(m[row * cols + col]);
        // Struck cells become zero but stay in their lines, so later penalties are measured
        // against 0. A row {0.2, 0.8} whose first column is struck has penalty 0.8, not 0.6.
        for (int c = 0; c < cols; ++c) m[row * cols + c] = 0.0f;
        for (int r = 0; r < rows; ++r) m[r * cols + col] = 0.0f;
    }
    out.matrix = m;
    return out;
}

// Calls the library with output arrays of min(cols, rows) entries, the most the reference can
// produce, and trims them to the returned count. The status uses EXPECT because gtest's ASSERT
// macros need a function returning void.
Result Match(std::vector<float> m, int cols, int rows) {
    Result out;
    const int room = std::max(1, std::min(cols, rows));
    std::vector<Morva_MatchPair> pairs(room, Morva_MatchPair{-7, -7});
    std::vector<float> scores(room, -7.0f);
    int32_t count = -1;
    EXPECT_EQ(Morva_VogelMatch(m.data(), cols, rows, pairs.data(), scores.data(), &count),
              MORVA_OK);
    out.pairs.assign(pairs.begin(), pairs.begin() + count);
    out.scores.assign(scores.begin(), scores.begin() + count);
    out.matrix = m;
    return out;
}

// The size check is fatal so that the loop never indexes past the shorter list. Scores and
// matrices are compared exactly, since the reference only copies or zeroes cells and no rounding
// arises.
void ExpectSame(const Result& got, const Result& want) {
    ASSERT_EQ(got.pairs.size(), want.pairs.size());
    for (size_t i = 0; i < got.pairs.size(); ++i) {
        EXPECT_EQ(got.pairs[i].col, want.pairs[i].col) << "pair " << i;
        EXPECT_EQ(got.pairs[i].row, want.pairs[i].row) << "pair " << i;
    }
    EXPECT_EQ(got.scores, want.scores);
    EXPECT_EQ(got.matrix, want.matrix);
}

}  // namespace

TEST(VogelMatch, EqualsTheNaiveReferenceOnRandomMatrices) {
    // A fixed seed makes a failing trial number reproducible.
    std::mt19937 rng(2024);
    // Few distinct values so that ties and zeros are common, and continuous
    // scores for the ordinary case.
    const float levels[] = {0.0f, 0.0f, 0.25f, 0.5f, 0.5f, 1.0f, 2.0f};
    for (int trial = 0; trial < 4000; ++trial) {
        // Sizes run from 1 to 8 each way, so single-row and single-column matrices, with their
        // score + 1 penalties, come up too.
        const int cols = 1 + static_cast<int>(rng() % 8);
        const int rows = 1 + static_cast<int>(rng() % 8);
        std::vector<float> m(cols * rows);
        // Even trials draw from the tie-heavy levels, odd ones from scores up to about 10.03 with
        // roughly a quarter set to zero.
        const bool discrete = trial % 2 == 0;
        for (float& v : m)
            v = discrete ? levels[rng() % 7]
                         : (rng() % 4 == 0 ? 0.0f : static_cast<float>(rng() % 10000) / 997.0f);
        SCOPED_TRACE(testing::Message()
                     << "trial " << trial << ": " << cols << " cols x " << rows << " rows");
        ExpectSame(Match(m, cols, rows), Naive(m, cols, rows));
        // A fatal failure inside ExpectSame only leaves that helper, so the loop has to stop
        // itself.
        if (HasFailure()) break;
    }
}

TEST(VogelMatch, WorkedExamples) {
    // Penalties: columns 0.7 and 0.7, rows 0.8 and 0.6: row 0 goes first.
    {
        // After row 0 and column 0 are struck only 0.8 remains. Column 1 and row 1 then tie at
        // penalty 0.8 and give pair (1, 1), which clears the matrix.
        const std::vector<float> m = {0.9f, 0.1f, 0.2f, 0.8f};
        const Result r = Match(m, 2, 2);
        ASSERT_EQ(r.pairs.size(), 2u);
        EXPECT_EQ(r.pairs[0].col, 0);
        EXPECT_EQ(r.pairs[0].row, 0);
        EXPECT_EQ(r.pairs[1].col, 1);
        EXPECT_EQ(r.pairs[1].row, 1);
        EXPECT_EQ(r.scores, (std::vector<float>{0.9f, 0.8f}));
        EXPECT_EQ(r.matrix, std::vector<float>(4, 0.0f));
    }
    struct Case {
        const char* name;
        int cols, rows;
        std::vector<float> m;
        std::vector<Morva_MatchPair> want;
    };
    // Equal scores yield no pair in the 2 x 2 case because all penalties are 0. In "one column"
    // the column itself has penalty 0, while rows 0, 1 and 2 have 1.0, 1.3 and 1.3, so row 1 wins
    // as the first of the tie.
    const Case cases[] = {
        {"all zero", 3, 2, std::vector<float>(6, 0.0f), {}},
        {"all equal", 2, 2, {0.5f, 0.5f, 0.5f, 0.5f}, {}},
        // One row: each column holds a single score, penalty score + 1.
        {"one row", 4, 1, {0.2f, 0.7f, 0.7f, 0.1f}, {{1, 0}}},
        {"one column", 1, 3, {0.0f, 0.3f, 0.3f}, {{0, 1}}},
        // Column 1 and row 0 both have penalty 0.5: the column wins; the
        // refreshed column 0 then pairs with row 1.
        {"column before row", 2, 2, {0.5f, 1.0f, 0.5f, 0.5f}, {{1, 0}, {0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Match(c.m, c.cols, c.rows);
        ASSERT_EQ(r.pairs.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(r.pairs[i].col, c.want[i].col);
            EXPECT_EQ(r.pairs[i].row, c.want[i].row);
        }
    }
}

TEST(VogelMatch, EmptyMatricesAreNotFailures) {
    // With no cells, null buffers are accepted, but count must still be written; starting it at -1
    // shows that it was.
    for (auto [cols, rows] : {std::pair{0, 0}, std::pair{0, 3}, std::pair{4, 0}}) {
        int32_t count = -1;
        EXPECT_EQ(Morva_VogelMatch(nullptr, cols, rows, nullptr, nullptr, &count), MORVA_OK);
        EXPECT_EQ(count, 0);
    }
}

TEST(VogelMatch, RefusedInputChangesNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The bad value sits in column 0 of row 1, after two good cells, so a call that wrote results
    // before checking the whole matrix would disturb the -7 markers.
    for (float bad : {nan, inf, -inf}) {
        std::vector<float> m = {0.9f, 0.1f, bad, 0.8f};
        const std::vector<float> before = m;
        Morva_MatchPair pairs[2] = {{-7, -7}, {-7, -7}};
        float scores[2] = {-7.0f, -7.0f};
        int32_t count = -7;
        EXPECT_EQ(Morva_VogelMatch(m.data(), 2, 2, pairs, scores, &count), MORVA_INVALID_ARGUMENT);
        EXPECT_EQ(count, -7);
        EXPECT_EQ(pairs[0].col, -7);
        EXPECT_EQ(scores[0], -7.0f);
        // NaN never equals itself, so an untouched NaN cell needs the isnan test.
        for (size_t i = 0; i < m.size(); ++i)
            EXPECT_TRUE(m[i] == before[i] || (std::isnan(m[i]) && std::isnan(before[i])));
    }
    std::vector<float> m(4, 1.0f);
    Morva_MatchPair pairs[2];
    float scores[2];
    int32_t count = -7;
    // Each call spoils one thing and keeps the other arguments usable, so a refusal can be traced
    // to it.
    EXPECT_EQ(Morva_VogelMatch(m.data(), -1, 2, pairs, scores, &count), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_VogelMatch(m.data(), 2, 2, nullptr, scores, &count), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_VogelMatch(m.data(), 2, 2, pairs, nullptr, &count), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_VogelMatch(nullptr, 2, 2, pairs, scores, &count), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_VogelMatch(m.data(), 2, 2, pairs, scores, nullptr), MORVA_INVALID_ARGUMENT);
    // 70000 x 70000 is 4.9 billion cells, beyond a 32-bit int, while m holds four. The refusal has
    // to come from the sizes, before any cell is read.
    EXPECT_EQ(Morva_VogelMatch(m.data(), 70000, 70000, pairs, scores, &count),
              MORVA_INVALID_ARGUMENT);
    // One check after the whole series is enough, because a write by any of the calls that
    // received count would show here.
    EXPECT_EQ(count, -7);
    EXPECT_EQ(m, std::vector<float>(4, 1.0f));
}
