// The device-profile document behind orbel_get_product_profiles.
#pragma once

namespace orbel {

// A static UTF-8 JSON text; the same pointer on every call.
const char* ProductProfiles();

}  // namespace orbel
