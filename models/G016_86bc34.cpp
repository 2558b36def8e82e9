// Built-in model G016_86bc34: window 17 x 25 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G016_86bc34, 17, 25, 0x86bc34u)
