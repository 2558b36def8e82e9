/* Built as C99: the public header must stay plain C and the library must
   link into a C program. */
#include <stdio.h>
#include <string.h>

#include "engine/orbel.h"

int main(void) {
    const char* version = orbel_get_version();
    const char* native = orbel_get_native_version();
    if (!version || strcmp(version, "ZQV-SDK:v3.0.0-HL1") != 0) return 1;
    if (!native || strcmp(native, "PELLAN:11.1.1:87ca722#1017") != 0) return 1;
    printf("%s %s\n", version, native);
    return 0;
}
