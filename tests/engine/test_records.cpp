// The host records' binary layout (LP64): sizes and every field's offset.
#include <cstddef>

#include <gtest/gtest.h>

#include "engine/orbel.h"

namespace {

// Sets what the compiler laid out beside what the host expects; the name only labels a failure.
struct FieldRow {
    const char* name;
    size_t offset;
    size_t size;
    size_t expected_offset;
    size_t expected_size;
};

// clang-format off
#define ROW(T, f, off, sz) {#T "." #f, offsetof(T, f), sizeof(T::f), off, sz}

// Each row is measured by offsetof and sizeof, so moving or resizing a field shows up against the
// literals. Gaps between rows are padding or bytes without a row: height ends at 12 while fx
// starts at 16 for its 8-byte alignment.
const FieldRow kFields[] = {
    ROW(FrameInput, timestamp, 0, 8),      ROW(FrameInput, width, 8, 2),
    ROW(FrameInput, height, 10, 2),        ROW(FrameInput, fx, 16, 8),
    ROW(FrameInput, fy, 24, 8),            ROW(FrameInput, cx, 32, 8),
    ROW(FrameInput, cy, 40, 8),            ROW(FrameInput, lens, 48, 128),
    ROW(FrameInput, hfov, 176, 8),         ROW(FrameInput, vfov, 184, 8),
    ROW(FrameInput, format, 194, 1),       ROW(FrameInput, transform, 195, 1),
    ROW(FrameInput, stride, 196, 2),       ROW(FrameInput, pixels, 200, 8),
    ROW(EventList, count, 0, 4),           ROW(EventList, object_events, 4, 4),
    ROW(EventList, transition_events, 8, 4), ROW(EventList, swipe_events, 12, 4),
    ROW(EventList, events, 16, 8),
    ROW(EventItem, id, 0, 4),              ROW(EventItem, parent_id, 4, 4),
    ROW(EventItem, x, 8, 4),               ROW(EventItem, y, 12, 4),
    ROW(EventItem, z, 16, 4),              ROW(EventItem, width, 20, 4),
    ROW(EventItem, height, 24, 4),         ROW(EventItem, orientation, 28, 16),
    ROW(EventItem, position, 44, 12),      ROW(EventItem, metric_width, 56, 4),
    ROW(EventItem, metric_height, 60, 4),  ROW(EventItem, spatial_orientation, 64, 16),
    ROW(EventItem, relative, 80, 36),      ROW(EventItem, code, 120, 8),
    ROW(EventItem, distinctness, 128, 4),  ROW(EventItem, score, 132, 4),
    ROW(EventItem, pose, 136, 4),          ROW(EventItem, orientation_bits, 140, 4),
    ROW(EventItem, age, 144, 4),           ROW(EventItem, first_seen, 152, 8),
    ROW(EventItem, last_seen, 160, 8),
    ROW(Event, type, 0, 4),                ROW(Event, item, 8, 168),
    ROW(Event, from_item, 176, 168),       ROW(Event, swipe_kind, 344, 4),
    ROW(Event, dx, 348, 4),                ROW(Event, dy, 352, 4),
    ROW(Event, size_ratio, 356, 4),
};
#undef ROW
// clang-format on

TEST(Records, EveryFieldAtItsOffset) {
    // Non-fatal checks let one run report every field that moved, not just the first.
    for (const FieldRow& row : kFields) {
        EXPECT_EQ(row.offset, row.expected_offset) << row.name;
        EXPECT_EQ(row.size, row.expected_size) << row.name;
    }
}

// Catches what the offset table cannot, such as a new field at the end. Each total is the last
// field's end: pixels at 200 plus 8 gives 208, and size_ratio at 356 plus 4 gives 360.
TEST(Records, Sizes) {
    EXPECT_EQ(sizeof(FrameInput), 208u);
    EXPECT_EQ(sizeof(EventList), 24u);
    EXPECT_EQ(sizeof(EventItem), 168u);
    EXPECT_EQ(sizeof(Event), 360u);
    // Arrays of events are packed: the host indexes them by sizeof(Event).
    EXPECT_EQ(alignof(Event), 8u);
    // 360 is 45 times 8, so each following event in an array starts aligned.
    EXPECT_EQ(sizeof(Event) % alignof(Event), 0u);
}

}  // namespace
