// Built-in model G229_124f60: window 24 x 20 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G229_124f60, 24, 20, 0x124f60u)
