// Built-in model G501_9c1739: window 19 x 19 (placeholder cascade until the
// trained data is generated).
#include "models/placeholder_model.h"

ORBEL_PLACEHOLDER_MODEL(G501_9c1739, 19, 19, 0x9c1739u)
