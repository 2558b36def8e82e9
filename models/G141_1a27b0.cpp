// Built-in model G141_1a27b0: window 18 x 20 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G141_1a27b0, 18, 20, 0x1a27b0u)
