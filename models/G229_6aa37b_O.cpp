// Built-in model G229_6aa37b_O: window 24 x 20 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G229_6aa37b_O, 24, 20, 0x6aa37bu)
