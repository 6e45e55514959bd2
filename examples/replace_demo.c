/* Maps a built-in colour test pattern onto a small palette and prints what
 * came out: how many pixels each palette colour received. */
#include <stdio.h>
#include <stdlib.h>

#include "vesk.h"

enum { WIDTH = 256, HEIGHT = 192 };

int main(void) {
    static VeskPixel pixels[WIDTH * HEIGHT];
    const VeskPaletteEntry palette[] = {
        {255, 255, 255, VESK_ROLE_BACKGROUND}, /* white, the background */
        {0, 0, 0, VESK_ROLE_NORMAL},           /* black */
        {40, 40, 220, VESK_ROLE_NORMAL},       /* red (entries are blue, green, red) */
        {40, 200, 40, VESK_ROLE_NORMAL},       /* green */
        {220, 60, 40, VESK_ROLE_NORMAL},       /* blue */
        {40, 220, 240, VESK_ROLE_TO_BACKGROUND} /* yellow, folded into the background */
    };
    const int count = (int)(sizeof palette / sizeof palette[0]);
    long hits[sizeof palette / sizeof palette[0]] = {0};
    int x, y, i;

    /* A red-to-green ramp across, blue rising downwards. */
    for (y = 0; y < HEIGHT; ++y)
        for (x = 0; x < WIDTH; ++x) {
            VeskPixel *p = &pixels[y * WIDTH + x];
            p->red = (uint8_t)(255 - x);
            p->green = (uint8_t)x;
            p->blue = (uint8_t)(y * 255 / (HEIGHT - 1));
            p->mark = 0;
        }

    if (!vesk_colorReplaceFBm(pixels, WIDTH * HEIGHT, palette, count)) {
        fprintf(stderr, "replace_demo: out of memory\n");
        return EXIT_FAILURE;
    }

    /* The mark byte holds the role of the entry each pixel was mapped to;
     * a folded pixel has the background colour but keeps role 2. */
    for (i = 0; i < WIDTH * HEIGHT; ++i) {
        int j;
        for (j = 0; j < count; ++j)
            if (pixels[i].blue == palette[j].blue && pixels[i].green == palette[j].green &&
                pixels[i].red == palette[j].red && pixels[i].mark == palette[j].role) {
                ++hits[j];
                break;
            }
        if (j == count && pixels[i].mark == VESK_ROLE_TO_BACKGROUND) ++hits[count - 1];
    }
    printf("Mapped a %d x %d test pattern onto %d palette colours:\n", WIDTH, HEIGHT, count);
    for (i = 0; i < count; ++i)
        printf("  #%02X%02X%02X %-13s %6ld pixels\n", palette[i].red, palette[i].green,
               palette[i].blue,
               palette[i].role == VESK_ROLE_BACKGROUND     ? "background"
               : palette[i].role == VESK_ROLE_TO_BACKGROUND ? "folded away"
                                                 : "",
               hits[i]);
    return EXIT_SUCCESS;
}
