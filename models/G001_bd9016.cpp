// Built-in model G001_bd9016: window 24 x 20 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G001_bd9016, 24, 20, 0xbd9016u)
