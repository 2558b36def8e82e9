// The panel format cache: a singly linked list in insertion order under one
// statically initialised lock.
#include "planar/format_cache.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace orbel {

namespace {

// The process-wide state behind the functions below: the head of a singly linked list of
// heap-allocated entries, owned by the list, and their number. An update changes both under
// format_mutex, so count equals the number of linked entries whenever the lock is free. Adding
// relies on count for the capacity test, while look-ups and removals follow the links and never
// read it before the walk.
struct FormatCache {
    int32_t count;
    FormatCacheEntry* head;
};

// Not recursive: a function that holds it must not call another one here that locks it, or the
// thread blocks on itself.
std::mutex format_mutex;
FormatCache panel_format_cache = {0, nullptr};

// Both sizes must be positive finite numbers; the dot count may be 0 but must fit the fixed dots
// array, because later loops trust it as a bound.
bool StoredFormatValid(const PanelFormat& f) {
    if (!std::isfinite(f.module_size) || !(f.module_size > 0.0f)) return false;
    if (!std::isfinite(f.dot_size) || !(f.dot_size > 0.0f)) return false;
    return f.dot_count >= 0 && f.dot_count <= PANEL_MAX_DOTS;
}

// The equal-length test comes first, so the byte comparison stays within both codes. memcmp
// compares unsigned bytes from the front, which is numeric order for big-endian codes: 0101DF7B06
// lies in 0101DF7B05 to 0101DF7B07, as do both ends. A range whose low end is above its high end
// holds nothing.
bool RangeHolds(const FormatCacheEntry& e, const uint8_t* code, uint8_t length) {
    return e.code_length == length && std::memcmp(e.low_code, code, length) <= 0 &&
           std::memcmp(code, e.high_code, length) <= 0;
}

}  // namespace

int32_t Brenn_AddFormatToCache(const PanelFormat* format, const uint8_t* low, const uint8_t* high,
                               uint8_t length) {
    if (length < 1 || length > PANEL_CODE_MAX_BYTES || !format || !low || !high) return -1;
    // Standard formats are derived from their own code and need no entry, so the flag alone
    // refuses them, before the sizes are looked at.
    if ((format->flags & PANEL_FORMAT_STANDARD) || !StoredFormatValid(*format)) return -1;
    std::lock_guard<std::mutex> lock(format_mutex);
    if (panel_format_cache.count >= FORMAT_CACHE_MAX_ENTRIES) return -1;
    // The parentheses zero the whole entry, so the code bytes beyond length, which the copies
    // below leave alone, are defined. A failed allocation gives null here instead of an exception.
    FormatCacheEntry* entry = new (std::nothrow) FormatCacheEntry();
    if (!entry) return -1;
    std::memcpy(entry->low_code, low, length);
    std::memcpy(entry->high_code, high, length);
    entry->code_length = length;
    entry->format = *format;
    entry->next = nullptr;
    // Walks to the last link rather than the last entry, so an empty list needs no special case:
    // tail then still points at head. Appending keeps insertion order, on which the first-match
    // rule of FindFormat depends.
    FormatCacheEntry** tail = &panel_format_cache.head;
    while (*tail) tail = &(*tail)->next;
    *tail = entry;
    panel_format_cache.count++;
    return 1;
}

int32_t Brenn_RemoveFormatFromCache(const uint8_t* code, uint8_t length) {
    if (length > PANEL_CODE_MAX_BYTES || !code) return -1;
    std::lock_guard<std::mutex> lock(format_mutex);
    // Only an empty list gives -1 here; a list without a matching set gives 0, so callers can tell
    // the two apart.
    if (!panel_format_cache.head) return -1;
    int32_t removed = 0;
    // link is the pointer that leads to the current entry, either head or the next field of the
    // last entry kept. Overwriting it unlinks an entry at any position.
    FormatCacheEntry** link = &panel_format_cache.head;
    while (*link) {
        FormatCacheEntry* entry = *link;
        if (RangeHolds(*entry, code, length)) {
            *link = entry->next;
            delete entry;
            removed++;
        } else {
            // Advance only past an entry that is kept. After a removal link already leads to the
            // successor, and moving on would skip it.
            link = &entry->next;
        }
    }
    panel_format_cache.count -= removed;
    return removed;
}

void Brenn_ClearFormatCache() {
    std::lock_guard<std::mutex> lock(format_mutex);
    FormatCacheEntry* entry = panel_format_cache.head;
    while (entry) {
        // Read before the delete, since the entry's memory must not be touched afterwards.
        FormatCacheEntry* next = entry->next;
        delete entry;
        entry = next;
    }
    panel_format_cache.head = nullptr;
    panel_format_cache.count = 0;
}

// On any -1 *out keeps its old content. A zero length passes the first test but finds nothing,
// because stored lengths are at least 1.
int32_t FindFormat(const uint8_t* code, uint8_t length, PanelFormat* out) {
    if (length > PANEL_CODE_MAX_BYTES || !code || !out) return -1;
    std::lock_guard<std::mutex> lock(format_mutex);
    for (const FormatCacheEntry* e = panel_format_cache.head; e; e = e->next) {
        if (RangeHolds(*e, code, length)) {
            *out = e->format;
            return 1;
        }
    }
    return -1;
}

// Takes no lock, as it reads only the entry handed in and not the list; the caller must keep that
// entry alive and unchanged during the call.
int32_t MatchFormatCodeRange(const FormatCacheEntry* entry, const uint8_t* code, uint8_t length) {
    if (length > PANEL_CODE_MAX_BYTES || !entry || !code) return -1;
    return RangeHolds(*entry, code, length) ? 1 : 0;
}

void PopulateInitialFormatCache() {
    {
        // The lock is confined to this block because Brenn_AddFormatToCache takes the same mutex
        // for every set added below.
        std::lock_guard<std::mutex> lock(format_mutex);
        if (panel_format_cache.head) return;
    }
    // Rows 0 and 1 carry their own dot grids; the others the standard
    // pattern of their dot extent W x H (H from the header line down).
    struct Set {
        const char* low;
        const char* high;  // null: a single code
        float module;
        float width;
        float height;
    };
    // The loop picks the dot grid by row index, so the first two rows must stay in place. Row
    // order is also the order of insertion, which decides between overlapping ranges.
    static const Set sets[] = {
        {"0101CA71B0", nullptr, 5.0f, 249.0f, 162.0f},
        {"0101CA71B1", nullptr, 4.0f, 198.0f, 130.0f},
        {"0075", nullptr, 5.0f, 251.0f, 164.0f},
        {"002C8C", nullptr, 5.0f, 251.0f, 164.0f},
        {"0101ABCD", nullptr, 5.0f, 251.0f, 164.0f},
        {"0101DF7A0000", "0101DF7AFFFF", 5.0f, 251.0f, 164.0f},
        {"0101180084", nullptr, 1.5f, 80.0f, 40.0f},
        {"010184", nullptr, 2.0f, 80.0f, 40.0f},
        {"0101180085", nullptr, 1.5f, 80.0f, 50.0f},
        {"010185", nullptr, 2.0f, 80.0f, 50.0f},
        {"010194", nullptr, 2.5f, 90.0f, 40.0f},
        {"010195", nullptr, 2.5f, 90.0f, 50.0f},
        {"010171", nullptr, 2.0f, 70.0f, 100.0f},
        {"0101112233445566778899AA", nullptr, 3.5f, 253.4f, 166.4f},
        {"0101112233445566778899AABBCCDDEE", nullptr, 3.0f, 258.2f, 171.2f},
        {"0101112233445566778899AABBCCDDEEFF001122", nullptr, 2.5f, 263.0f, 176.0f},
        {"0101112233445566778899AABBCCDDEEFF00112233445566778899", nullptr, 2.0f, 267.8f, 180.8f},
        {"0101112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF001122334455", nullptr,
         1.5f, 272.6f, 85.6f},
        {"0101DEADBEEF", nullptr, 4.0f, 266.6f, 179.6f},
        {"0101DF7B01", nullptr, 5.0f, 249.0f, 162.0f},
        {"0101DF7B02", nullptr, 4.5f, 253.8f, 166.8f},
        {"0101DF7B05", "0101DF7B07", 4.5f, 253.8f, 166.8f},
        {"0101DF7B03", nullptr, 4.0f, 258.6f, 171.6f},
        {"0101DF7B04", nullptr, 3.5f, 263.4f, 176.4f},
        {"0101A3DF7C6201", nullptr, 5.0f, 362.0f, 239.0f},
        {"01016601", nullptr, 3.0f, 121.2f, 121.2f},
        {"0101DF5501", nullptr, 3.5f, 166.4f, 116.4f},
        {"0101CAFEBABE", nullptr, 4.5f, 311.8f, 186.8f},
        {"00A1B2C3D4", nullptr, 4.5f, 246.8f, 156.8f},
        {"00F1", nullptr, 5.0f, 212.0f, 152.0f},
    };
    for (size_t i = 0; i < sizeof sets / sizeof sets[0]; ++i) {
        const Set& s = sets[i];
        PanelFormat f;
        // Clears flags too, so that the format counts as non-standard and is accepted by the
        // cache, and starts dot_count at 0 for the hand-written grids.
        std::memset(&f, 0, sizeof f);
        f.module_size = s.module;
        f.dot_size = 2.0f * s.module;
        if (i == 0) {
            // Four rows of seven.
            static const float xs[7] = {-124.5f, 124.5f, -83.0f, 83.0f, -41.5f, 41.5f, 0.0f};
            static const float ys[4] = {-40.5f, -81.0f, -121.5f, -162.0f};
            for (float y : ys)
                for (float x : xs) f.dots[f.dot_count++] = {x, y};
        } else if (i == 1) {
            // Full rows of seven at the top and the bottom two, four dots between.
            static const float xs[7] = {-99.0f, 99.0f, -66.0f, 66.0f, -33.0f, 33.0f, 0.0f};
            // With r 1 and 2 cut to four dots, the grid has 7 + 4 + 4 + 7 + 7 = 29 dots, exactly
            // the most a format can hold. The x values run in pairs from the outside in, so the
            // first four are the two outermost columns on each side.
            static const float ys[5] = {-26.0f, -52.0f, -78.0f, -104.0f, -130.0f};
            for (int r = 0; r < 5; ++r) {
                const int n = (r == 1 || r == 2) ? 4 : 7;
                for (int c = 0; c < n; ++c) f.dots[f.dot_count++] = {xs[c], ys[r]};
            }
        } else if (CreateDefaultDotPattern(&f, s.width, s.height) < 0) {
            continue;
        }
        uint8_t low[PANEL_CODE_MAX_BYTES], high[PANEL_CODE_MAX_BYTES];
        int32_t low_length = 0, high_length = 0;
        if (PayloadString2CodeString(s.low, low, &low_length) != 0) continue;
        // A row without a high end uses its low code for both, giving a range of one code. Ends of
        // different lengths cannot form a range, so such a row is skipped.
        if (PayloadString2CodeString(s.high ? s.high : s.low, high, &high_length) != 0 ||
            high_length != low_length) {
            continue;
        }
        Brenn_AddFormatToCache(&f, low, high, static_cast<uint8_t>(low_length));
    }
}

}  // namespace orbel
