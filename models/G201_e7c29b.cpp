// Built-in model G201_e7c29b: window 21 x 17 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G201_e7c29b, 21, 17, 0xe7c29bu)
