// Built-in model G101_cdf68c: window 19 x 18 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G101_cdf68c, 19, 18, 0xcdf68cu)
