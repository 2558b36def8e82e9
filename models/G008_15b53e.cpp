// Built-in model G008_15b53e: window 17 x 19 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G008_15b53e, 17, 19, 0x15b53eu)
