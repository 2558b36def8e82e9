// A region's metric position, kept in caller words 2, 3 and 4 of its
// Morva_Region once the region belongs to a panel or marker (x, y, z in the
// object's units, floats stored bit for bit).
#pragma once

#include <cstring>

#include "toolkit/base/types.h"
#include "toolkit/regions/region_params.h"

namespace orbel {

inline Morva_Point3f RegionMetric(const Morva_Region& r) {
    Morva_Point3f p;
    std::memcpy(&p.x, &r.user[2], sizeof(float));
    std::memcpy(&p.y, &r.user[3], sizeof(float));
    std::memcpy(&p.z, &r.user[4], sizeof(float));
    return p;
}

inline void SetRegionMetric(Morva_Region* r, float x, float y, float z) {
    std::memcpy(&r->user[2], &x, sizeof(float));
    std::memcpy(&r->user[3], &y, sizeof(float));
    std::memcpy(&r->user[4], &z, sizeof(float));
}

}  // namespace orbel
