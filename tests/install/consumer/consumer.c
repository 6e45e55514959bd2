/* A program of the library's users: built against an installed vesk, once
   through pkg-config and once through find_package(vesk CONFIG). It reduces
   a two-colour picture with a little noise to two colours. */
#include <stdio.h>

#include <vesk.h>

int main(void) {
    enum { W = 64, H = 64 };
    static VeskPixel pixels[W * H];
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint8_t v = (uint8_t)((x < W / 2 ? 40 : 210) + (x * 7 + y * 13) % 5);
            VeskPixel *p = &pixels[y * W + x];
            p->blue = v;
            p->green = v;
            p->red = v;
            p->mark = 0;
        }
    const int32_t count = 2;
    if (!vesk_reduceColorsBm(pixels, W, H, &count)) {
        fprintf(stderr, "consumer: vesk_reduceColorsBm failed\n");
        return 1;
    }
    int colors = 0;
    VeskPixel seen[3];
    for (int i = 0; i < W * H && colors < 3; ++i) {
        int known = 0;
        for (int k = 0; k < colors; ++k)
            known |= seen[k].blue == pixels[i].blue && seen[k].green == pixels[i].green &&
                     seen[k].red == pixels[i].red;
        if (!known) seen[colors++] = pixels[i];
    }
    if (colors != 2) {
        fprintf(stderr, "consumer: %d colours after reducing to 2\n", colors);
        return 1;
    }
    puts("consumer: reduced to 2 colours");
    return 0;
}
