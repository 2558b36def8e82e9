// Built-in model G001_fa4266_O: window 24 x 20 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G001_fa4266_O, 24, 20, 0xfa4266u)
