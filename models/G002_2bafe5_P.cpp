// Built-in model G002_2bafe5_P: window 30 x 18 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G002_2bafe5_P, 30, 18, 0x2bafe5u)
