// Built-in model G032_86a3c4: window 18 x 20 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G032_86a3c4, 18, 20, 0x86a3c4u)
