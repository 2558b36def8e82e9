// Built-in model G141_d0691f_O: window 18 x 20 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G141_d0691f_O, 18, 20, 0xd0691fu)
