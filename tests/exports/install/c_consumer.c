/* A C host built against the installed package with pkg-config: it runs
   the library on one grey frame (binary PGM) and prints the result. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <orbel/orbel.h>

/* Drives the library through one full cycle from a file on disk: start, register codes 7 to 44,
   detect on a single frame, free the events, unload. It exits with 2 for bad usage or unreadable
   input, 1 if the start fails or the result is not positive, and 0 otherwise. */
int main(int argc, char** argv) {
    FILE* f;
    int width = 0, height = 0, maxval = 0, code;
    unsigned char* pixels;
    FrameInput frame;
    EventList list;
    int32_t rc;

    if (argc != 2 || !(f = fopen(argv[1], "rb"))) {
        fprintf(stderr, "usage: c_consumer FRAME.pgm\n");
        return 2;
    }
    /* The sizes stop at 65535 because they are later narrowed to uint16_t. The fgetc consumes the
       single whitespace byte after maxval, so fread starts exactly on the first pixel. */
    if (fscanf(f, "P5 %d %d %d", &width, &height, &maxval) != 3 || maxval != 255 ||
        width <= 0 || height <= 0 || width > 65535 || height > 65535 || fgetc(f) == EOF) {
        fprintf(stderr, "c_consumer: not an 8-bit binary PGM\n");
        return 2;
    }
    pixels = malloc((size_t)width * height);
    if (!pixels || fread(pixels, 1, (size_t)width * height, f) != (size_t)width * height) {
        fprintf(stderr, "c_consumer: short frame\n");
        return 2;
    }
    fclose(f);

    if (orbel_init() != 0) return 1;
    for (code = 7; code <= 44; ++code) orbel_register(code, ORI_0 | ORI_0_MIRRORED, 1);
    memset(&frame, 0, sizeof(frame));
    memset(&list, 0, sizeof(list));
    frame.timestamp = 1000000;
    frame.width = (uint16_t)width;
    frame.height = (uint16_t)height;
    frame.format = ORBEL_FORMAT_GREY;
    frame.pixels = pixels;
    rc = orbel_detect(&frame, &list);
    printf("c_consumer: %s, result %d, %u events\n", orbel_get_version(), rc, list.count);
    orbel_free_events(&list);
    orbel_unload();
    free(pixels);
    return rc > 0 ? 0 : 1;
}
