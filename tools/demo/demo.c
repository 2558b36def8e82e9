/* The demo host: a plain C program that uses only the public interface, as an
   application on the glasses would. */
#include <stdio.h>

#include "engine/orbel.h"

int main(void) {
    printf("interface: %s\n", orbel_get_version());
    printf("engine:    %s\n", orbel_get_native_version());
    return 0;
}
