// Built-in model G002_ac55fd: window 30 x 18 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G002_ac55fd, 30, 18, 0xac55fdu)
