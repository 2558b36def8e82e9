// The cascade runtime's version string.
#include "cascade/version.h"

namespace orbel {

const char* const _NOCTIL_V =
    "NOCTIL:4.3.1:7c83f7d+bd9016_fa4266_2bafe5_ac55fd_15b53e_86bc34_86a3c4_ade801_cdf68c_"
    "564c4d_1a27b0_d0691f_e7c29b_124f60_6aa37b_9c1739";

const char* vantiroLibVersion() {
    return _NOCTIL_V;
}

}  // namespace orbel
