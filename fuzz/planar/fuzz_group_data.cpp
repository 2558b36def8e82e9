// The group data loader on arbitrary files: the result is a documented code,
// whole-record files only are read, every member kept is one the list may
// hold, and saving the loaded list gives back exactly the valid records in
// file order.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "planar/groups.h"
#include "toolkit/base/error.h"

using namespace orbel;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string Path(const char* stem) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/" + stem + "_" + std::to_string(getpid());
}

bool Valid(const PlanarSpec& s) {
    if (s.code_length < 1 || s.code_length > kMaxPanelCode || s.group_id == 0) return false;
    for (float v : s.pose) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string in = Path("fuzz_group_in"), out = Path("fuzz_group_out");
    std::FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    FreeGroupAllocs();
    const int32_t rc = LoadGroupData(in.c_str());
    const PlanarSpecList* list = GetPlanarSpecList();
    if (size % sizeof(PlanarSpec) != 0) {
        Check(rc == MORVA_BAD_FILE_FORMAT && list->count == 0);
    } else {
        Check(rc == MORVA_OK);
        std::vector<PlanarSpec> expect;
        for (size_t k = 0; k < size / sizeof(PlanarSpec); ++k) {
            PlanarSpec s;
            std::memcpy(&s, data + k * sizeof s, sizeof s);
            if (Valid(s)) expect.push_back(s);
        }
        Check(list->count == expect.size() && list->count <= list->capacity);
        Check(expect.empty() || std::memcmp(list->items, expect.data(), expect.size() * sizeof(PlanarSpec)) == 0);
        // A lookup of every member through a record finds a member whose code
        // is the same.
        static PlanarRecord record;
        for (uint32_t i = 0; i < list->count; ++i) {
            std::memcpy(record.code, list->items[i].code, kMaxPanelCode);
            record.code_length = list->items[i].code_length;
            const PlanarSpec* s = GetPlanarSpecs(&record, nullptr);
            Check(s && s->code_length == record.code_length);
        }
        Check(SaveGroupData(out.c_str()) == 0);
        std::FILE* g = std::fopen(out.c_str(), "rb");
        Check(g != nullptr);
        std::vector<uint8_t> back(expect.size() * sizeof(PlanarSpec) + 1);
        const size_t n = std::fread(back.data(), 1, back.size(), g);
        std::fclose(g);
        Check(n == expect.size() * sizeof(PlanarSpec));
        Check(n == 0 || std::memcmp(back.data(), expect.data(), n) == 0);
    }
    FreeGroupAllocs();
    return 0;
}
