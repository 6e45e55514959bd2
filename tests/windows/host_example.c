/* A Windows host: an image in a 32-bit DIB section reduced in place to its
 * eight leading colours. Linked against the import library of vesk.dll. */
#include <stdio.h>
#include <windows.h>

#include "vesk.h"

enum { WIDTH = 320, HEIGHT = 240 };

int main(void) {
    BITMAPINFO info;
    ZeroMemory(&info, sizeof info);
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = WIDTH;
    info.bmiHeader.biHeight = -HEIGHT; /* top-down; bottom-up works the same */
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32; /* vesk works on 32-bit DIB sections only */
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = NULL;
    HBITMAP bitmap = CreateDIBSection(NULL, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    if (!bitmap) return 1;

    /* Some picture: a colour ramp written straight into the pixels. (After
     * drawing with GDI calls instead, call GdiFlush() first.) */
    VeskPixel *pixels = (VeskPixel *)bits;
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            VeskPixel *p = &pixels[y * WIDTH + x];
            p->red = (uint8_t)(x * 255 / (WIDTH - 1));
            p->green = (uint8_t)(y * 255 / (HEIGHT - 1));
            p->blue = 96;
            p->mark = 0;
        }
    }

    int32_t count = 8;
    if (!vesk_reduceColors(bitmap, &count)) {
        fprintf(stderr, "vesk_reduceColors failed\n");
        DeleteObject(bitmap);
        return 1;
    }

    /* Every pixel now holds one of at most 8 palette colours, byte 3 its role. */
    uint32_t seen[8];
    int distinct = 0;
    for (int i = 0; i < WIDTH * HEIGHT; ++i) {
        const uint32_t color = *(const uint32_t *)&pixels[i] & 0x00FFFFFFu;
        int known = 0;
        for (int k = 0; k < distinct && !known; ++k) known = seen[k] == color;
        if (known) continue;
        if (distinct == 8) {
            fprintf(stderr, "more than 8 colours after the reduction\n");
            DeleteObject(bitmap);
            return 1;
        }
        seen[distinct++] = color;
    }
    printf("reduced to %d colours\n", distinct);
    DeleteObject(bitmap);
    return 0;
}
