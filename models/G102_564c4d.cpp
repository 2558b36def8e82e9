// Built-in model G102_564c4d: window 26 x 17 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G102_564c4d, 26, 17, 0x564c4du)
