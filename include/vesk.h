/*
 * vesk: turn colour photos into images of few flat colours.
 *
 * Every operation works in place on 32-bit pixels in the caller's memory and
 * comes twice: on a bitmap, and with the suffix Bm on a raw pixel buffer.
 * Calls keep no state, take no locks and never throw. Rows are stored one
 * after another without gaps; pixel (x, y) is element y * width + x. Pixel
 * and palette buffers may start at any byte address. Where a call fails it
 * leaves the caller's memory as it was, unless its comment says otherwise.
 *
 * This header includes only <stdint.h> and defines no macro outside VESK_.
 */
#ifndef VESK_H
#define VESK_H

#include <stdint.h>

#if defined(_WIN32)
#  define VESK_CALL __cdecl
#  if defined(VESK_STATIC)
#    define VESK_API
#  elif defined(VESK_BUILDING_DLL)
#    define VESK_API __declspec(dllexport)
#  else
#    define VESK_API __declspec(dllimport)
#  endif
#else
#  define VESK_CALL
#  if defined(__GNUC__)
#    define VESK_API __attribute__((visibility("default")))
#  else
#    define VESK_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* HBITMAP of a 32-bit DIB section (the type <windows.h> declares under
 * STRICT, its default), declared here so that this header needs no
 * <windows.h>. */
typedef struct HBITMAP__ *VeskBitmap;
#else
/* Without GDI the bitmap is a struct the caller fills and keeps alive for
 * the call; the library only reads it. */
typedef struct VeskBitmapData {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel; /* only 32 carries pixels for vesk */
    void *bits;           /* width x height VeskPixel values */
} VeskBitmapData;
typedef const VeskBitmapData *VeskBitmap;
#endif

/* One pixel; as a little-endian 32-bit word it reads 0xMMRRGGBB. */
typedef struct VeskPixel {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t mark; /* meaning set by the operation that writes it */
} VeskPixel;

/* What byte 3 of a palette entry says about the entry. */
typedef enum VeskPaletteRole {
    VESK_ROLE_NORMAL = 0,        /* an ordinary colour */
    VESK_ROLE_BACKGROUND = 1,    /* the background (entry 0 of a generated palette) */
    VESK_ROLE_TO_BACKGROUND = 2  /* replacement folds this colour into the background */
} VeskPaletteRole;

/* One palette entry, laid out like a VeskPixel with its role in byte 3. */
typedef struct VeskPaletteEntry {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t role; /* a VeskPaletteRole value */
} VeskPaletteEntry;

#ifdef __cplusplus
static_assert(sizeof(VeskPixel) == 4 && sizeof(VeskPaletteEntry) == 4, "4-byte pixels and entries");
#else
_Static_assert(sizeof(VeskPixel) == 4 && sizeof(VeskPaletteEntry) == 4, "4-byte pixels and entries");
#endif

/*
 * Every handle export gives 0, touching nothing, for a bitmap without 32-bit
 * pixels (null, no bitmap at all, device-dependent, another depth, a width or
 * height below 1); otherwise it is its Bm twin on the bitmap's pixels.
 */

/* Palette mapping: every pixel takes the whole nearest entry (mark = role),
 * then VESK_ROLE_TO_BACKGROUND colours take the colour of the one
 * VESK_ROLE_BACKGROUND entry (no fold unless there is exactly one).
 *   1  success; also for paletteCount < 1 or pixelCount < 1
 *   0  null pixels while both counts are positive; null palette with
 *      paletteCount > 0; memory ran out */
VESK_API uint8_t VESK_CALL vesk_colorReplaceFBm(VeskPixel *pixels, int32_t pixelCount,
                                                const VeskPaletteEntry *palette,
                                                int32_t paletteCount);
/*   0  also when width x height exceeds INT32_MAX */
VESK_API uint8_t VESK_CALL vesk_colorReplaceF(VeskBitmap bitmap, const VeskPaletteEntry *palette,
                                              int32_t paletteCount);

/* Palette generation: the image's dominant colours into palette (room for
 * 256 entries), background first (VESK_ROLE_BACKGROUND), the others
 * VESK_ROLE_NORMAL; threshold sets how far colours merge (110 usual). The
 * pixels are only read.
 *   n  entries written, 1 to 255
 *   0  palette untouched: null palette or pixels, width or height below 1,
 *      width x height above INT32_MAX, memory ran out
 *   0  no colour common enough: only entry 0's role byte is written */
VESK_API uint8_t VESK_CALL vesk_palleteCreateBm(VeskPaletteEntry *palette, int32_t threshold,
                                                const VeskPixel *pixels, int32_t width,
                                                int32_t height);
VESK_API uint8_t VESK_CALL vesk_palleteCreate(VeskPaletteEntry *palette, int32_t threshold,
                                              VeskBitmap bitmap);

/* Colour reduction: the image mapped onto the first *count entries of its
 * own palette (threshold 110; a count above the palette's size is lowered to
 * it). *count is only read. The image changes only on success. In order:
 *   1  null pixels (nothing read)
 *   0  null count
 *   0  *count == 0
 *   *count & 0xFF  width x height, as 64 bits, is 0 or below
 *   1  *count < 0
 *   0  width x height above INT32_MAX; no palette could be made; memory
 *      ran out
 *   1  success */
VESK_API uint8_t VESK_CALL vesk_reduceColorsBm(VeskPixel *pixels, int32_t width, int32_t height,
                                               const int32_t *count);
VESK_API uint8_t VESK_CALL vesk_reduceColors(VeskBitmap bitmap, const int32_t *count);

/* Small-spot removal: small or near-coloured areas join their neighbours,
 * one-pixel notches are squared off; every mark byte ends 0.
 *   1  success
 *   0  untouched: null pixels, width or height below 1, width x height above
 *      INT32_MAX
 *   0  memory ran out: colours unchanged, mark bytes 0 */
VESK_API uint8_t VESK_CALL vesk_dellSmallSpotsBm(VeskPixel *pixels, int32_t width, int32_t height,
                                                 int32_t spotFactor, int32_t colorThreshold);
VESK_API uint8_t VESK_CALL vesk_dellSmallSpots(VeskBitmap bitmap, int32_t spotFactor,
                                               int32_t colorThreshold);

/* Edge-preserving smoothing; mark byte 1 where a pixel was kept, 0 where it
 * was rebuilt. reserved is never read.
 *   1  success
 *   0  null pixels, width or height below 5, width x height above
 *      INT32_MAX / 4, memory ran out */
VESK_API uint8_t VESK_CALL vesk_filterSEP2Bm(VeskPixel *pixels, int32_t width, int32_t height,
                                             int32_t reserved, int32_t gradientFloor);
VESK_API uint8_t VESK_CALL vesk_filterSEP2(VeskBitmap bitmap, int32_t gradientFloor);

/* The fine method: a palette of exactly count entries (1 to 256), fewer only
 * when the image has fewer distinct colours, chosen so that the image mapped
 * by vesk_reduceFineBm stays close to it, small distinct colours included.
 * Entry 0 is the background (by a vote of the border pixels), the others
 * VESK_ROLE_NORMAL; the first m entries are a good m-colour palette.
 *   n  entries written
 *   0  palette untouched: a null pointer, width or height below 1, width x
 *      height above INT32_MAX, count outside 1 to 256, memory ran out */
VESK_API int32_t VESK_CALL vesk_paletteFineBm(VeskPaletteEntry *palette, int32_t count,
                                              const VeskPixel *pixels, int32_t width,
                                              int32_t height);
VESK_API int32_t VESK_CALL vesk_paletteFine(VeskPaletteEntry *palette, int32_t count,
                                            VeskBitmap bitmap);

/* The image mapped onto vesk_paletteFineBm's palette for count: each pixel
 * takes the entry nearest by squared Euclidean distance in whole numbers
 * (the lowest index of equally near ones), mark = role, then folds as in
 * vesk_colorReplaceFBm. Unlike that lattice mapping every entry stays
 * reachable, so the count asked is delivered.
 *   n  distinct colours in the result
 *   0  image unchanged: the failures of vesk_paletteFineBm */
VESK_API int32_t VESK_CALL vesk_reduceFineBm(VeskPixel *pixels, int32_t width, int32_t height,
                                             int32_t count);
VESK_API int32_t VESK_CALL vesk_reduceFine(VeskBitmap bitmap, int32_t count);

#ifdef __cplusplus
}
#endif

#endif /* VESK_H */
