// Tracking figures: matching per frame, identity switches by uid (the
// sub-id byte ignored), false positives, on hand-made sequences.
#include <gtest/gtest.h>

#include "tools/harness/sequences.h"

using namespace orbel::harness;

namespace {

// Box size and y equal those of the hand box, so x alone sets the overlap: an offset of d pixels,
// up to 40, gives an IoU of (40 - d) / (40 + d).
Detection D(float x, int32_t uid, int32_t sub = 1) {
    Detection d;
    d.box = cv::Rect2f(x, 10, 40, 40);
    // The uid sits above the low byte, so D(100, 3, 2) has id 0x302; sub must stay within 0..255
    // or it would alter the uid.
    d.id = uid << 8 | sub;
    return d;
}

}  // namespace

TEST(HarnessSequences, CountsMatchesSwitchesAndFalsePositives) {
    const cv::Rect2f hand(100, 10, 40, 40);
    using Frames = std::vector<std::vector<Detection>>;
    const struct {
        const char* what;
        Frames frames;
        int matched, false_pos, switches, uids;
    } cases[] = {
        {"one uid throughout", {{D(100, 3)}, {D(102, 3)}, {D(98, 3)}}, 3, 0, 0, 1},
        {"a sub-id change is no switch", {{D(100, 3, 1)}, {D(100, 3, 2)}, {D(100, 3, 2)}}, 3, 0, 0,
         1},
        {"away and back: two switches", {{D(100, 3)}, {D(100, 4)}, {D(100, 3)}}, 3, 0, 2, 2},
        {"a miss between keeps the uid", {{D(100, 3)}, {}, {D(100, 3)}}, 2, 0, 0, 1},
        {"a box off the hand is a false positive, not a match",
         {{D(100, 3)}, {D(200, 5)}, {D(100, 3)}}, 2, 1, 0, 1},
        // IoU 0.6 against 0.82: the better overlap is the match, the other a false positive.
        {"the best overlap is the match", {{D(110, 7), D(104, 8)}, {D(100, 8)}}, 2, 1, 0, 1},
        {"nothing found", {{}, {}, {}}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // CountSequence adds to what it is given, so a fresh object per case keeps earlier cases
        // out of the sums.
        SequenceCounts counts;
        CountSequence(std::vector<cv::Rect2f>(c.frames.size(), hand), c.frames, &counts);
        EXPECT_EQ(counts.sequences, 1);
        EXPECT_EQ(counts.frames, static_cast<int>(c.frames.size()));
        EXPECT_EQ(counts.matched, c.matched);
        EXPECT_EQ(counts.false_pos, c.false_pos);
        EXPECT_EQ(counts.id_switches, c.switches);
        EXPECT_EQ(counts.uids, c.uids);
    }
}

TEST(HarnessSequences, CountsAddUpOverSequences) {
    const cv::Rect2f hand(100, 10, 40, 40);
    SequenceCounts counts;
    // Uid 1 to uid 2 is the one switch. The next call starts again at uid 1, which counts neither
    // as a switch from 2 nor as a uid already seen, hence 2 + 1 = 3 uids; 3 matches in 4 frames
    // give 0.75.
    CountSequence({hand, hand}, {{D(100, 1)}, {D(100, 2)}}, &counts);
    CountSequence({hand, hand}, {{D(100, 1)}, {}}, &counts);
    EXPECT_EQ(counts.sequences, 2);
    EXPECT_EQ(counts.frames, 4);
    EXPECT_EQ(counts.matched, 3);
    EXPECT_EQ(counts.id_switches, 1);
    EXPECT_EQ(counts.uids, 3);
    EXPECT_DOUBLE_EQ(counts.SwitchesPerSequence(), 0.5);
    EXPECT_DOUBLE_EQ(counts.MatchedRate(), 0.75);
}
