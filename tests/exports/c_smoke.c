/* Built as C99: the public header must stay plain C and the library must
   link into a C program. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/orbel.h"

static int check(int ok, const char* what) {
    if (!ok) fprintf(stderr, "failed: %s\n", what);
    return ok ? 0 : 1;
}

int main(void) {
    int failures = 0;
    const char* version = orbel_get_version();
    const char* native = orbel_get_native_version();
    char* pose;
    EventList list;

    failures += check(version && strcmp(version, "ZQV-SDK:v3.0.0-HL1") == 0, "version");
    failures += check(native && strcmp(native, "PELLAN:11.1.1:87ca722#1017") == 0, "native");

    /* The records as a C compiler lays them out. */
    failures += check(sizeof(FrameInput) == 208 && sizeof(EventList) == 24 &&
                          sizeof(EventItem) == 168 && sizeof(Event) == 360,
                      "record sizes");

    /* Pose names need no engine. */
    failures += check(strcmp(orbel_pose_code2str(11), "P016") == 0, "code2str");
    failures += check(orbel_pose_str2code("D501") == 44, "str2code");
    pose = orbel_pose_path2str("G229_6aa37b_O");
    failures += check(pose && strcmp(pose, "P229") == 0, "path2str");
    free(pose);

    /* Without an engine: unload and frames report "not initialised". */
    memset(&list, 0, sizeof(list));
    failures += check(orbel_unload() == 1, "unload without engine");
    failures += check(orbel_register(11, ORI_0, 1) == 1, "register without engine");

    /* A full start with the built-in models, a reset, and shut-down. */
    failures += check(orbel_init() == 0, "init");
    failures += check(orbel_init() == 0, "reset");
    failures += check(orbel_unload() == 0, "unload");
    failures += check(orbel_unload() == 1, "second unload");
    failures += check(strncmp(orbel_get_lib_version(), "NOCTIL:4.3.1:", 13) == 0, "lib version");

    printf("%s %s\n", version, native);
    return failures == 0 ? 0 : 1;
}
