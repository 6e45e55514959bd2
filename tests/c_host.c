/* A C host without GDI, as a new user writes one: its own names Normal,
 * Background, Pixel and PaletteEntry beside vesk.h, and its own
 * VeskBitmapData for the handle exports of the shared library. Each handle
 * export must give what its Bm twin gives on a copy of the same pixels. */
#include <stdio.h>
#include <string.h>

enum { Normal, Background, ToBackground };
typedef struct { int x, y; } Pixel;
typedef int PaletteEntry;

#include "vesk.h"

#ifdef WIN32_LEAN_AND_MEAN
#error "vesk.h must define no macro for its host"
#endif

enum { W = 48, H = 32, N = W * H };

static VeskPixel image[N], twin[N];

static void paint(void) {
    for (int i = 0; i < N; ++i) {
        const int x = i % W, y = i / W;
        image[i].red = (uint8_t)(x * 5 + ((x * y) % 7) * 9);
        image[i].green = (uint8_t)(y * 7 + (x % 3) * 20);
        image[i].blue = (uint8_t)((x + y) % 2 ? 200 : 40);
        image[i].mark = 0;
    }
    memcpy(twin, image, sizeof image);
}

static int same(const char *what, long a, long b) {
    if (a == b && a > 0 && memcmp(image, twin, sizeof image) == 0) return 1;
    fprintf(stderr, "%s: handle gave %ld, buffer %ld, or the pixels differ\n", what, a, b);
    return 0;
}

int main(void) {
    const VeskBitmapData bitmap = {W, H, 32, image};
    VeskPaletteEntry palette[256], twinPalette[256];
    const int32_t count = 5;
    int ok = 1;

    paint();
    const uint8_t entries = vesk_palleteCreate(palette, 110, &bitmap);
    ok &= same("vesk_palleteCreate", entries, vesk_palleteCreateBm(twinPalette, 110, twin, W, H)) &&
          memcmp(palette, twinPalette, sizeof palette[0] * entries) == 0;
    ok &= same("vesk_colorReplaceF", vesk_colorReplaceF(&bitmap, palette, 3),
               vesk_colorReplaceFBm(twin, N, palette, 3));
    paint();
    ok &= same("vesk_reduceColors", vesk_reduceColors(&bitmap, &count),
               vesk_reduceColorsBm(twin, W, H, &count));
    paint();
    ok &= same("vesk_dellSmallSpots", vesk_dellSmallSpots(&bitmap, 3, 12),
               vesk_dellSmallSpotsBm(twin, W, H, 3, 12));
    paint();
    ok &= same("vesk_filterSEP2", vesk_filterSEP2(&bitmap, 16), vesk_filterSEP2Bm(twin, W, H, 0, 16));
    paint();
    ok &= same("vesk_paletteFine", vesk_paletteFine(palette, 6, &bitmap),
               vesk_paletteFineBm(twinPalette, 6, twin, W, H));
    ok &= same("vesk_reduceFine", vesk_reduceFine(&bitmap, 6), vesk_reduceFineBm(twin, W, H, 6));
    /* The host's names are its own still. */
    const Pixel p = {Normal, Background};
    const PaletteEntry e = ToBackground;
    return ok && p.y == 1 && e == 2 ? 0 : 1;
}
