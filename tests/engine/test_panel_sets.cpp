// The panel-set exports over the panel library's format cache: the range
// of codes a set covers (running-number bytes, at most seven, and the last
// code that still fits), look-ups of what was added, removals, and the
// refusals that leave the cache as it was.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/orbel.h"
#include "engine/panel_sets.h"
#include "planar/format_cache.h"
#include "planar/formats.h"

namespace {

using namespace orbel;

// The format text of an explicit format: module size, dot size and dots.
std::string FormatText(float module, float dot, const std::vector<std::pair<float, float>>& dots) {
    // Bytes 0 to 3 stay zero, then come module size, dot size and dot count at 4, 8 and 12, and
    // one x, y pair per 8 bytes from 16. Three dots give 16 + 24 = 40 bytes, or 80 hex digits.
    std::vector<uint8_t> bytes(16 + 8 * dots.size(), 0);
    // Each value passed in must be exactly 4 bytes wide, as the floats and the int32_t count are.
    // They are stored in the machine's own byte order.
    const auto put = [&](size_t at, const void* value) { std::memcpy(&bytes[at], value, 4); };
    const int32_t n = static_cast<int32_t>(dots.size());
    put(4, &module);
    put(8, &dot);
    put(12, &n);
    for (size_t i = 0; i < dots.size(); ++i) {
        put(16 + 8 * i, &dots[i].first);
        put(20 + 8 * i, &dots[i].second);
    }
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof(pair), "%02X", b);
        text += pair;
    }
    return text;
}

// The two formats differ in module size, 5 against 7, so the number Lookup returns tells which set
// supplied the format.
const std::string kFormat5 = FormatText(5, 10, {{-120, -80}, {120, -80}, {0, -160}});
const std::string kFormat7 = FormatText(7, 14, {{-100, -60}});

// The module size of the format the cache holds for a code text; 0 when
// none.
float Lookup(const char* code_text) {
    uint8_t code[PANEL_CODE_MAX_BYTES];
    int32_t length = 0;
    // A code text that cannot be decoded gives -1, which differs from "not found" and from both
    // module sizes, so a typing error in a table cannot pass as a missing code.
    if (PayloadString2CodeString(code_text, code, &length) != 0) return -1;
    PanelFormat format;
    if (FindFormat(code, static_cast<uint8_t>(length), &format) != 1) return 0;
    return format.module_size;
}

class PanelSets : public ::testing::Test {
  protected:
    // The cache is shared by the whole process, so it is emptied on both sides of a test to keep
    // sets from leaking into the next.
    void SetUp() override { Brenn_ClearFormatCache(); }
    void TearDown() override { Brenn_ClearFormatCache(); }
};

TEST_F(PanelSets, RangeOfCodes) {
    // A set runs from the payload to payload + count - 1. The first byte never counts, and with
    // its bit 0 set the second does not either: 0101FFFE counts in FFFE, so two codes end at FFFF
    // and a third does not fit. A refused row lists its own start as outside, since not even the
    // codes that would fit may be added.
    struct Row {
        const char* name;
        const char* payload;
        int32_t count;
        int32_t result;
        std::vector<const char*> inside, outside;
    } rows[] = {
        {"three running bytes up to FFFFFF",
         "00FFFFFE",
         2,
         0,
         {"00FFFFFE", "00FFFFFF"},
         {"00FFFFFD", "01FFFFFF", "00FFFFFE00"}},
        {"past FFFFFF", "00FFFFFE", 3, 1, {}, {"00FFFFFE"}},
        {"type bit 0 set: two running bytes",
         "0101FFFE",
         2,
         0,
         {"0101FFFE", "0101FFFF"},
         {"0102FFFF", "0101FFFD"}},
        {"type bit 0 set: past FFFF", "0101FFFE", 3, 1, {}, {"0101FFFE"}},
        {"a carry into the next byte", "0000FF", 2, 0, {"0000FF", "000100"}, {"000101"}},
        {"one byte: a single code", "00", 1, 0, {"00"}, {"01"}},
        {"one byte: no room for two", "00", 2, 1, {}, {"00"}},
        {"type byte and one more, bit 0 set: a single code", "01AB", 1, 0, {"01AB"}, {"01AC"}},
        {"type byte and one more, bit 0 set: no room for two", "01AB", 2, 1, {}, {"01AB"}},
        {"ten bytes: seven running bytes at most",
         "00000000000000000000",
         0x7FFFFFFF,
         0,
         {"00000000000000000000", "0000000000007FFFFFFE"},
         {"0000000000007FFFFFFF", "00000100000000000000"}},
        {"seven running bytes full", "0000FFFFFFFFFFFFFF", 1, 0, {"0000FFFFFFFFFFFFFF"}, {}},
        {"seven running bytes overflow", "0000FFFFFFFFFFFFFF", 2, 1, {}, {"0000FFFFFFFFFFFFFF"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Several rows share codes, so a set left by an earlier row would answer for a later one.
        Brenn_ClearFormatCache();
        EXPECT_EQ(orbel_add_panel_set(38, kFormat5.c_str(), r.payload, r.count), r.result);
        for (const char* code : r.inside) EXPECT_EQ(Lookup(code), 5.0f) << code;
        for (const char* code : r.outside) EXPECT_EQ(Lookup(code), 0.0f) << code;
    }
}

TEST_F(PanelSets, HighCodeAgreesWithACountedReference) {
    // Adding count - 1 one at a time to the running number, byte by byte
    // with carries, gives the same last code.
    const std::vector<std::vector<uint8_t>> starts = {
        {0x00, 0x12, 0xFF, 0xF0}, {0x01, 0x07, 0x00, 0xFE}, {0x02, 0xFF}, {0x00, 0xAB, 0xCD}};
    for (const auto& start : starts) {
        for (int32_t count : {1, 2, 16, 17, 300, 4097}) {
            const int32_t L = static_cast<int32_t>(start.size());
            // The reference takes its byte count from the library, so this test checks the
            // addition and the carry; the number of running bytes is covered by the table above.
            const int32_t n = RunningNumberBytes(start.data(), L);
            std::vector<uint8_t> want = start;
            bool overflow = false;
            for (int32_t k = 1; k < count && !overflow; ++k) {
                // A byte that wraps to 0 passes the carry to its left. From 0012FFF0, count 17
                // adds 16 and gives 00130000.
                int32_t i = L - 1;
                while (i >= L - n && ++want[i] == 0) --i;
                // The index leaves the running bytes only when every one of them wrapped. 02FF has
                // a single running byte, so count 2 already overflows.
                overflow = i < L - n;
            }
            // The filler shows up any byte that is not written, including the leading ones that
            // the addition never changes.
            std::vector<uint8_t> high(L, 0xAA);
            const int32_t result = PanelSetHighCode(start.data(), L, count, high.data());
            EXPECT_EQ(result, overflow ? 1 : 0) << count;
            if (!overflow) {
                EXPECT_EQ(high, want) << count;
            }
        }
    }
}

TEST_F(PanelSets, FirstAddedWinsAndRemovalTakesEveryHolder) {
    ASSERT_EQ(orbel_add_panel_set(38, kFormat5.c_str(), "000010", 0x11), 0);  // 10..20
    ASSERT_EQ(orbel_add_panel_set(38, kFormat7.c_str(), "000015", 0x1C), 0);  // 15..30
    EXPECT_EQ(Lookup("000012"), 5.0f);
    EXPECT_EQ(Lookup("000018"), 5.0f);  // both hold it: the first added
    EXPECT_EQ(Lookup("000025"), 7.0f);
    EXPECT_EQ(Lookup("000031"), 0.0f);
    EXPECT_EQ(orbel_remove_panel_set(38, "000031"), 1);  // held by none
    EXPECT_EQ(orbel_remove_panel_set(38, "000018"), 0);  // removes both
    // 000012 lay only in the first set and 000025 only in the second, so both failing shows that
    // whole sets went, not just the code named.
    EXPECT_EQ(Lookup("000012"), 0.0f);
    EXPECT_EQ(Lookup("000025"), 0.0f);
    EXPECT_EQ(orbel_remove_panel_set(38, "000018"), 1);
    // Codes of another length never match.
    ASSERT_EQ(orbel_add_panel_set(38, kFormat5.c_str(), "00F1", 1), 0);
    // 0000F1 and 00F1 have the same running value but three and two bytes. The removal that
    // follows proves the refused one left the set in place.
    EXPECT_EQ(orbel_remove_panel_set(38, "0000F1"), 1);
    EXPECT_EQ(orbel_remove_panel_set(38, "00F1"), 0);
}

TEST_F(PanelSets, RefusalsChangeNothing) {
    // This set covers 00AA00 to 00AA03 and stays in the cache during all the refusals; its first
    // and last codes are looked up at the end to show it is intact.
    ASSERT_EQ(orbel_add_panel_set(38, kFormat7.c_str(), "00AA00", 4), 0);
    // Sixteen hex digits are 8 bytes, one dot, so the text holds two dots while its count still
    // says three.
    const std::string missing_dot = kFormat5.substr(0, kFormat5.size() - 16);
    struct Row {
        const char* name;
        int32_t type;
        const char* format;
        const char* payload;
        int32_t count;
    } adds[] = {
        {"type 37", 37, kFormat5.c_str(), "000001", 1},
        {"type 0", 0, kFormat5.c_str(), "000001", 1},
        {"no format", 38, nullptr, "000001", 1},
        {"no payload", 38, kFormat5.c_str(), nullptr, 1},
        {"count 0", 38, kFormat5.c_str(), "000001", 0},
        {"count -5", 38, kFormat5.c_str(), "000001", -5},
        {"odd payload", 38, kFormat5.c_str(), "00001", 1},
        {"payload not hex", 38, kFormat5.c_str(), "0000G1", 1},
        {"empty payload", 38, kFormat5.c_str(), "", 1},
        {"odd format", 38, "0", "000001", 1},
        {"format shorter than its dots", 38, missing_dot.c_str(), "000001", 1},
        {"empty format", 38, "", "000001", 1},
        {"standard format", 38, "01002000", "000001", 1},
    };
    for (const Row& r : adds) {
        EXPECT_EQ(orbel_add_panel_set(r.type, r.format, r.payload, r.count), 1) << r.name;
        EXPECT_EQ(Lookup("000001"), 0.0f) << r.name;
    }
    EXPECT_EQ(orbel_remove_panel_set(38, nullptr), 1);
    // The code is in the cache, so only the type can be the reason for this refusal.
    EXPECT_EQ(orbel_remove_panel_set(37, "00AA01"), 1);
    EXPECT_EQ(orbel_remove_panel_set(38, "00AA0"), 1);
    EXPECT_EQ(orbel_remove_panel_set(38, "00AAG1"), 1);
    EXPECT_EQ(orbel_remove_panel_set(38, ""), 1);
    for (const char* code : {"00AA00", "00AA03"}) EXPECT_EQ(Lookup(code), 7.0f) << code;
    EXPECT_EQ(orbel_remove_panel_set(38, "00AA03"), 0);
}

TEST_F(PanelSets, AFullCacheRefuses) {
    char payload[16];
    // Each pass adds a set of one code with a different number, so every entry of the cache is
    // taken. The code tried next, 00FFFF, must not be among them.
    for (int i = 0; i < FORMAT_CACHE_MAX_ENTRIES; ++i) {
        std::snprintf(payload, sizeof(payload), "00%04X", i);
        ASSERT_EQ(orbel_add_panel_set(38, kFormat5.c_str(), payload, 1), 0) << i;
    }
    EXPECT_EQ(orbel_add_panel_set(38, kFormat5.c_str(), "00FFFF", 1), 1);
    EXPECT_EQ(Lookup("00FFFF"), 0.0f);
    // Removing one set frees one entry, and the very call that was refused above then succeeds.
    EXPECT_EQ(orbel_remove_panel_set(38, "000005"), 0);
    EXPECT_EQ(orbel_add_panel_set(38, kFormat5.c_str(), "00FFFF", 1), 0);
}

}  // namespace
