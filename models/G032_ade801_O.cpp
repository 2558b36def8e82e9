// Built-in model G032_ade801_O: window 18 x 20 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G032_ade801_O, 18, 20, 0xade801u)
