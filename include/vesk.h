/*
 * vesk: turn colour photos into images of few flat colours.
 *
 * Every operation works in place on 32-bit pixels in the caller's memory and
 * comes twice: on a bitmap handle of a 32-bit DIB section, and with the
 * suffix Bm on a raw pixel buffer. Calls keep no state, take no locks and
 * return a one-byte result. Rows are stored one after another without gaps;
 * pixel (x, y) is element y * width + x. Pixel and palette buffers may start
 * at any byte address. A null pointer where memory is needed gives the
 * export's failure result, and nothing is read or written.
 */
#ifndef VESK_H
#define VESK_H

#include <stdint.h>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#  define VESK_CALL __cdecl
#  if defined(VESK_STATIC)
#    define VESK_API
#  elif defined(VESK_BUILDING_DLL)
#    define VESK_API __declspec(dllexport)
#  else
#    define VESK_API __declspec(dllimport)
#  endif
/* A GDI bitmap handle; only 32-bit DIB sections carry pixels for vesk. */
typedef HBITMAP VeskBitmap;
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

#if !defined(_WIN32)
/* Without GDI a bitmap is a struct the caller fills and keeps alive for the
 * call; the library only reads it. The handle exports accept it as a 32-bit
 * DIB section: bits non-null, width and height positive, bitsPerPixel 32. */
typedef struct VeskBitmapData {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    void *bits; /* width x height pixels, rows one after another */
} VeskBitmapData;
typedef const VeskBitmapData *VeskBitmap;
#endif

/* One pixel; as a little-endian 32-bit word it reads 0xMMRRGGBB. */
typedef struct Pixel {
    uint8_t blue;  /* 0 to 255 */
    uint8_t green; /* 0 to 255 */
    uint8_t red;   /* 0 to 255 */
    uint8_t mark;  /* meaning set by the operation that writes it */
} Pixel;

/* What byte 3 of a palette entry says about the entry. */
typedef enum PaletteRole {
    Normal = 0,       /* an ordinary colour */
    Background = 1,   /* the background colour (entry 0 of a generated palette) */
    ToBackground = 2  /* replacement folds this colour into the background */
} PaletteRole;

/* One palette entry, laid out like a Pixel with its role in byte 3. */
typedef struct PaletteEntry {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t role; /* a PaletteRole value */
} PaletteEntry;

#ifdef __cplusplus
static_assert(sizeof(Pixel) == 4, "Pixel must be 4 bytes");
static_assert(sizeof(PaletteEntry) == 4, "PaletteEntry must be 4 bytes");
#else
_Static_assert(sizeof(Pixel) == 4, "Pixel must be 4 bytes");
_Static_assert(sizeof(PaletteEntry) == 4, "PaletteEntry must be 4 bytes");
#endif

/* Maps every pixel of the bitmap onto the nearest palette colour, then folds
 * ToBackground colours into the Background one. 1 on success, 0 on failure
 * (also for a null palette with a positive paletteCount). */
VESK_API uint8_t VESK_CALL vesk_colorReplaceF(VeskBitmap bitmap, const PaletteEntry *palette,
                                              int32_t paletteCount);

/* As vesk_colorReplaceF on pixelCount pixels. 1 on success (also for an empty
 * palette or no pixels), 0 when memory runs out or when pixels or palette is
 * null while both counts are positive, or palette is null with a positive
 * paletteCount (pixels then unchanged). */
VESK_API uint8_t VESK_CALL vesk_colorReplaceFBm(Pixel *pixels, int32_t pixelCount,
                                                const PaletteEntry *palette, int32_t paletteCount);

/* Writes the bitmap's palette of dominant colours (room for 256 entries),
 * background first; threshold sets how far colours merge. Returns the count;
 * 0, writing nothing, for a null palette. */
VESK_API uint8_t VESK_CALL vesk_palleteCreate(PaletteEntry *palette, int32_t threshold,
                                              VeskBitmap bitmap);

/* As vesk_palleteCreate on a width x height buffer, only read. Returns the
 * count; 0, writing nothing, for null pixels or a null palette. */
VESK_API uint8_t VESK_CALL vesk_palleteCreateBm(PaletteEntry *palette, int32_t threshold,
                                                const Pixel *pixels, int32_t width,
                                                int32_t height);

/* Reduces the bitmap to the first *count colours of its own palette;
 * *count is only read. 1 on success, 0 on failure, a count of 0 or a null
 * count (the image then unchanged). */
VESK_API uint8_t VESK_CALL vesk_reduceColors(VeskBitmap bitmap, const int32_t *count);

/* As vesk_reduceColors on a width x height buffer. Null pixels give 1 and
 * nothing is read; pixels with a null count give 0. */
VESK_API uint8_t VESK_CALL vesk_reduceColorsBm(Pixel *pixels, int32_t width, int32_t height,
                                               const int32_t *count);

/* Absorbs small or near-coloured areas into their neighbours and squares off
 * one-pixel notches; every mark byte ends 0. 1 on success, 0 on failure. */
VESK_API uint8_t VESK_CALL vesk_dellSmallSpots(VeskBitmap bitmap, int32_t spotFactor,
                                               int32_t colorThreshold);

/* As vesk_dellSmallSpots on a width x height buffer; 0 for null pixels. */
VESK_API uint8_t VESK_CALL vesk_dellSmallSpotsBm(Pixel *pixels, int32_t width, int32_t height,
                                                 int32_t spotFactor, int32_t colorThreshold);

/* Edge-preserving smoothing; mark byte 1 where a pixel was kept, 0 where it
 * was rebuilt. 1 on success, 0 on failure (pixels then unchanged). */
VESK_API uint8_t VESK_CALL vesk_filterSEP2(VeskBitmap bitmap, int32_t gradientFloor);

/* As vesk_filterSEP2 on a width x height buffer; reserved is never read.
 * 0 for null pixels. */
VESK_API uint8_t VESK_CALL vesk_filterSEP2Bm(Pixel *pixels, int32_t width, int32_t height,
                                             int32_t reserved, int32_t gradientFloor);

/* The fine method, beside the exports above: a palette of exactly count
 * entries (1 to 256), fewer only when the image has fewer distinct colours,
 * chosen so that the image mapped by vesk_reduceFineBm's mapping stays close
 * to it, small distinct colours included. Entry 0 is the background (role
 * Background, by a vote of the border pixels), the others are Normal, and the
 * first m entries are a good m-colour palette. Returns the number of entries
 * written, 0 for a null pointer, a non-positive size, a count outside 1 to
 * 256 or exhausted memory (palette then untouched). */
VESK_API int32_t VESK_CALL vesk_paletteFineBm(PaletteEntry *palette, int32_t count,
                                              const Pixel *pixels, int32_t width,
                                              int32_t height);

/* As vesk_paletteFineBm on the bitmap's pixels; 0 for a handle without them. */
VESK_API int32_t VESK_CALL vesk_paletteFine(PaletteEntry *palette, int32_t count,
                                            VeskBitmap bitmap);

/* Maps the image onto the palette vesk_paletteFineBm gives for count: every
 * pixel takes the entry nearest to its colour by squared Euclidean distance
 * in whole numbers (the lowest index of equally near entries), mark byte =
 * role, and pixels of a ToBackground entry's colour take the colour of the
 * one Background entry, as in vesk_colorReplaceFBm. (Unlike that weighted
 * lattice replacement, every entry stays reachable, so the count asked is
 * delivered.) Returns the number of distinct colours in the result; 0 on the
 * failures above (image then unchanged). */
VESK_API int32_t VESK_CALL vesk_reduceFineBm(Pixel *pixels, int32_t width, int32_t height,
                                             int32_t count);

/* As vesk_reduceFineBm on the bitmap's pixels; 0 for a handle without them. */
VESK_API int32_t VESK_CALL vesk_reduceFine(VeskBitmap bitmap, int32_t count);

#ifdef __cplusplus
}
#endif

#endif /* VESK_H */
