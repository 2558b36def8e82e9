// The square-marker reader on arbitrary input: a small grey and 0/1 image and
// four arbitrary corner centroids (NaN, huge, coincident) through every
// marker format. Every result must be a documented code; a read marker has a
// code of its format's length and its detected bit; a refusal leaves no
// detected bit.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "planar/formats.h"
#include "planar/header_code.h"
#include "toolkit/base/error.h"

#include "fuzz/fuzz_input.h"

using namespace orbel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool formats = false;
    if (!formats) {
        CreateMarkerFormats();
        formats = true;
    }
    Input in{data, size};
    const int32_t w = 8 + in.Next() % 57, h = 8 + in.Next() % 57;
    std::vector<uint8_t> grey(static_cast<size_t>(w) * h), binary(grey.size());
    for (size_t i = 0; i < grey.size(); ++i) {
        grey[i] = in.Next();
        binary[i] = grey[i] & 1;
    }
    std::unique_ptr<PlanarRecord> record(new PlanarRecord);
    std::memset(record.get(), 0, sizeof(PlanarRecord));
    std::vector<Morva_Region> regions(4);
    record->regions.items = regions.data();
    record->regions.count = 4;
    for (Morva_Region& r : regions) {
        r.gcx = in.NextFloat();
        r.gcy = in.NextFloat();
        r.span_area = in.Next();
    }
    const float K[9] = {60, 0, w / 2.0f, 0, 60, h / 2.0f, 0, 0, 1};
    std::memcpy(record->pose.cal.K, K, sizeof K);
    CodeBuffers buffers;
    const int32_t rc = ReadMarkerCode(&buffers, record.get(), grey.data(), binary.data(), w, h);
    Check(rc == MORVA_OK || rc == MORVA_READ_FAILURE || rc < 0);
    if (rc == MORVA_OK) {
        Check(record->flags & PLANAR_DETECTED);
        Check(record->code_length >= 2 && record->code_length <= 6);
    } else {
        Check(!(record->flags & PLANAR_DETECTED));
    }
    return 0;
}
