// The library as a 32-bit Windows host uses it: vesk.dll loaded with
// LoadLibraryA, exports found with GetProcAddress, pixels in DIB sections made
// by GDI itself. Every call goes through a probe that sets the stack to each
// 4-byte alignment a host may have and measures what the callee popped, so a
// wrong calling convention or an SSE spill that needs 16-byte alignment shows.
//   vesk_wintests --expect A,B,...     the checks, exit code 0 when all pass;
//                                      exactly the exports A, B, ... must be there
//   vesk_wintests digests DATA_DIR OUT the digest lines of the DLL
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "digests.h"

// Calls fn with the five 32-bit args after aligning the stack to 16 and then
// lowering it by misalign bytes; stores eax (of a one-byte result only the
// low 8 bits mean anything) and returns how many bytes the callee removed
// from the stack.
extern "C" uint32_t vt_callProbe(const void* fn, const uint32_t* args, uint32_t misalign,
                                 uint32_t* result);
// The arguments of the probe lie at 8(%ebp) fn, 12 args, 16 misalign, 20 result. The 12 bytes of
// padding and the five pushed words make 32, so at the call esp is a multiple of 16 minus
// misalign: misalign 4 gives 12 modulo 16. args[0] is pushed last and is thus the callee's first
// argument; a callee with fewer parameters ignores the rest. esi keeps esp across the call because
// callees must preserve it, and the difference afterwards is what was popped. leal then restores
// esp from ebp, so the saved registers come back whatever the callee removed.
asm(R"(
    .text
    .globl _vt_callProbe
_vt_callProbe:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    movl 12(%ebp), %edx
    andl $-16, %esp
    subl $12, %esp
    subl 16(%ebp), %esp
    pushl 16(%edx)
    pushl 12(%edx)
    pushl 8(%edx)
    pushl 4(%edx)
    pushl (%edx)
    movl %esp, %esi
    call *8(%ebp)
    movl 20(%ebp), %ecx
    movl %eax, (%ecx)
    movl %esp, %eax
    subl %esi, %eax
    leal -12(%ebp), %esp
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    ret
)");

namespace {

// Both counters are raised by expect alone; runChecks turns them into the closing line and the
// exit code.
int passed = 0;
int failed = 0;

// Counts one check and prints only a failing one. It returns in either case, so a caller that
// cannot go on after a failure has to leave by itself. The format and its arguments follow printf,
// and nothing checks them against each other here.
void expect(bool ok, const char* format, ...) {
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    std::va_list args;
    va_start(args, format);
    std::fputs("FAILED: ", stdout);
    std::vprintf(format, args);
    std::fputs("\n", stdout);
    va_end(args);
}

// Turns a pointer into an argument word for vt_callProbe. The cast keeps the whole address only
// where pointers have 32 bits, as in the 32-bit process that the probe's assembly needs.
uint32_t word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// ---- A page that no call may touch: any access is recorded, then allowed.

constexpr SIZE_T guardSize = 4096;
// Set once by runChecks before the first armGuard; the exception handler compares fault addresses
// with it.
void* guardPage = nullptr;
// Raised by the exception handler in the middle of a probed call and read after it, hence
// volatile; armGuard sets it back to 0.
volatile LONG guardHits = 0;

// Runs for exceptions raised in the process, before frame-based handlers. It claims only access
// violations inside the guard page. Everything else continues the search, so a real crash in the
// DLL still ends the program instead of being counted as a hit.
LONG CALLBACK onAccessViolation(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    // For an access violation, element 0 tells read from write and element 1 holds the address
    // touched, which is why at least two parameters are required above.
    const uintptr_t address = record->ExceptionInformation[1];
    const uintptr_t base = reinterpret_cast<uintptr_t>(guardPage);
    if (address < base || address >= base + guardSize) return EXCEPTION_CONTINUE_SEARCH;
    InterlockedIncrement(&guardHits);
    DWORD old = 0;
    // Without opening the page, the retried instruction would fault again without end. Once it is
    // open, later accesses go unseen, so one armGuard yields about one hit however often the
    // callee touches the page: the count means touched or not touched.
    VirtualProtect(guardPage, guardSize, PAGE_READWRITE, &old);
    return EXCEPTION_CONTINUE_EXECUTION;  // the access is retried and now succeeds
}

// ---- What the calls read and write besides the pixels.

const uint32_t replacePalette[8] = {0x01F0F0F0u, 0x00101010u, 0x00C03020u, 0x02E0D0C0u,
                                    0x0020A040u, 0x023060C0u, 0x00808080u, 0x07FFD700u};

// A palette array (read by replacement, written by palette generation) and
// the colour count of reduction, laid out the same in normal memory and on
// the guard page.
struct Side {
    // 256 entries of four bytes put count at offset 1024 and make Side 1028 bytes without padding.
    // It therefore fits the 4096-byte guard page, and two sides can be compared with memcmp.
    uint32_t palette[256];
    int32_t count;
};

void resetSide(Side& side) {
    // The entries past the eighth get a fixed filler, so entries that a call leaves alone are
    // equal in each Side and the whole struct can be compared.
    for (int i = 0; i < 256; ++i) side.palette[i] = i < 8 ? replacePalette[i] : 0x5A5A5A5Au;
    // The count that colour reduction is asked for; the call gets its address and may write to it.
    side.count = 6;
}

// Gives the guard page a fresh Side, closes it and clears the hit count. The page must be opened
// first, because an earlier round without a hit leaves it closed. It must be called again before
// each probed call, since a hit leaves the page open.
Side* armGuard() {
    DWORD old = 0;
    VirtualProtect(guardPage, guardSize, PAGE_READWRITE, &old);
    Side* side = static_cast<Side*>(guardPage);
    resetSide(*side);
    VirtualProtect(guardPage, guardSize, PAGE_NOACCESS, &old);
    // Cleared last, so that nothing done while filling the page counts as a hit of the call under
    // test.
    guardHits = 0;
    return side;
}

// ---- The families, each as its handle variant and its Bm twin.

struct Family {
    const char* label;
    int handleIndex;  // into vt::exportNames
    int bmIndex;
    // checkHandleMatchesTwin demands that the pixels change exactly when this is true, so the test
    // pattern has to be one that a writing operation really alters.
    bool writesPixels;
    bool handleTakesPointer;  // a palette or count the failing frame must not touch
    // Fills the argument words for a probed call of the handle variant, in parameter order. It
    // sets only the words the function takes; callers pass a zeroed array of five.
    void (*handleArgs)(uint32_t* args, HBITMAP bitmap, Side* side);
    void (*bmArgs)(uint32_t* args, VeskPixel* pixels, int32_t width, int32_t height, Side* side);
    // Calls the same Bm export through its typed pointer in vt::Exports, so the compiler builds
    // the call. Its result, pixels and Side are the reference for both probed calls.
    uint32_t (*directBm)(const vt::Exports& e, VeskPixel* pixels, int32_t width, int32_t height,
                         Side* side);
    bool wordResult;  // int32_t, not one byte
};

// The bits of a probed result that a caller reads.
uint32_t resultOf(const Family& f, uint32_t eax) { return f.wordResult ? eax : eax & 0xFFu; }

// These values go both into the raw argument words and into the direct calls; sharing the
// constants keeps the two sides comparable.
constexpr int32_t spotFactor = 3;
constexpr int32_t colorThreshold = 40;
constexpr int32_t gradientFloor = 12;
constexpr uint32_t reservedJunk = 0xDEADBEEFu;  // the filter never reads it
constexpr uint32_t fineCount = 8;

// Each pair of indices points into vt::exportNames, handle variant first and twin second, from 0
// to 13, so a change in the order of that array has to be made here too. The lambdas capture
// nothing, which lets them convert to plain function pointers.
const Family families[] = {
    {"palette colour replacement", 0, 1, true, true,
     [](uint32_t* a, HBITMAP b, Side* s) {
         a[0] = word(b), a[1] = word(s->palette), a[2] = 8;
     },
     [](uint32_t* a, VeskPixel* p, int32_t w, int32_t h, Side* s) {
         // This twin takes a pixel count instead of width and height: 45 x 37 is passed as 1665.
         // The 8 is the number of entries in replacePalette.
         a[0] = word(p), a[1] = static_cast<uint32_t>(w * h), a[2] = word(s->palette), a[3] = 8;
     },
     [](const vt::Exports& e, VeskPixel* p, int32_t w, int32_t h, Side* s) -> uint32_t {
         return e.colorReplaceFBm(p, w * h, reinterpret_cast<const VeskPaletteEntry*>(s->palette), 8);
     },
     false},
    {"palette generation", 2, 3, false, true,
     [](uint32_t* a, HBITMAP b, Side* s) { a[0] = word(s->palette), a[1] = 110, a[2] = word(b); },
     [](uint32_t* a, VeskPixel* p, int32_t w, int32_t h, Side* s) {
         // The 110 must be the same in the handle arguments, here and in the direct call, or the
         // palettes would differ for a reason that is not the DLL's.
         a[0] = word(s->palette), a[1] = 110, a[2] = word(p), a[3] = static_cast<uint32_t>(w),
         a[4] = static_cast<uint32_t>(h);
     },
     [](const vt::Exports& e, VeskPixel* p, int32_t w, int32_t h, Side* s) -> uint32_t {
         return e.palleteCreateBm(reinterpret_cast<VeskPaletteEntry*>(s->palette), 110, p, w, h);
     },
     false},
    {"colour reduction", 4, 5, true, true,
     [](uint32_t* a, HBITMAP b, Side* s) { a[0] = word(b), a[1] = word(&s->count); },
     [](uint32_t* a, VeskPixel* p, int32_t w, int32_t h, Side* s) {
         // Reduction gets the address of the count, not its value, so the comparison of the Sides
         // also covers what is written back to it.
         a[0] = word(p), a[1] = static_cast<uint32_t>(w), a[2] = static_cast<uint32_t>(h),
         a[3] = word(&s->count);
     },
     [](const vt::Exports& e, VeskPixel* p, int32_t w, int32_t h, Side* s) -> uint32_t {
         return e.reduceColorsBm(p, w, h, &s->count);
     },
     false},
    {"small-spot removal", 6, 7, true, false,
     [](uint32_t* a, HBITMAP b, Side*) { a[0] = word(b), a[1] = spotFactor, a[2] = colorThreshold; },
     [](uint32_t* a, VeskPixel* p, int32_t w, int32_t h, Side*) {
         a[0] = word(p), a[1] = static_cast<uint32_t>(w), a[2] = static_cast<uint32_t>(h),
         a[3] = spotFactor, a[4] = colorThreshold;
     },
     [](const vt::Exports& e, VeskPixel* p, int32_t w, int32_t h, Side*) -> uint32_t {
         return e.dellSmallSpotsBm(p, w, h, spotFactor, colorThreshold);
     },
     false},
    {"smoothing filter", 8, 9, true, false,
     [](uint32_t* a, HBITMAP b, Side*) { a[0] = word(b), a[1] = gradientFloor; },
     [](uint32_t* a, VeskPixel* p, int32_t w, int32_t h, Side*) {
         // The probe passes reservedJunk while the direct call below passes 0 for the same
         // parameter. Equal pixels therefore show that its value has no effect.
         a[0] = word(p), a[1] = static_cast<uint32_t>(w), a[2] = static_cast<uint32_t>(h),
         a[3] = reservedJunk, a[4] = gradientFloor;
     },
     [](const vt::Exports& e, VeskPixel* p, int32_t w, int32_t h, Side*) -> uint32_t {
         return e.filterSEP2Bm(p, w, h, 0, gradientFloor);
     },
     false},
    {"fine palette", 10, 11, false, true,
     [](uint32_t* a, HBITMAP b, Side* s) { a[0] = word(s->palette), a[1] = fineCount, a[2] = word(b); },
     [](uint32_t* a, VeskPixel* p, int32_t w, int32_t h, Side* s) {
         a[0] = word(s->palette), a[1] = fineCount, a[2] = word(p), a[3] = static_cast<uint32_t>(w),
         a[4] = static_cast<uint32_t>(h);
     },
     [](const vt::Exports& e, VeskPixel* p, int32_t w, int32_t h, Side* s) -> uint32_t {
         // This result is a full int32_t, so the family sets wordResult and resultOf keeps the
         // whole of eax.
         return static_cast<uint32_t>(
             e.paletteFineBm(reinterpret_cast<VeskPaletteEntry*>(s->palette), fineCount, p, w, h));
     },
     true},
    {"fine reduction", 12, 13, true, false,
     [](uint32_t* a, HBITMAP b, Side*) { a[0] = word(b), a[1] = fineCount; },
     [](uint32_t* a, VeskPixel* p, int32_t w, int32_t h, Side*) {
         a[0] = word(p), a[1] = static_cast<uint32_t>(w), a[2] = static_cast<uint32_t>(h),
         a[3] = fineCount;
     },
     [](const vt::Exports& e, VeskPixel* p, int32_t w, int32_t h, Side*) -> uint32_t {
         return static_cast<uint32_t>(e.reduceFineBm(p, w, h, fineCount));
     },
     true},
};

// Set by main before any check runs; exportAddress depends on it.
HMODULE library = nullptr;

// Gives the raw address for the probe, without a type. GetProcAddress returns null for a missing
// name, so callers establish with vt::isPresent that the export exists before they call through
// it.
const void* exportAddress(int index) {
    return reinterpret_cast<const void*>(GetProcAddress(library, vt::exportNames[index]));
}

// ---- GDI objects.

HBITMAP makeDibSection(int32_t width, int32_t height, bool topDown, WORD bitCount, void** bits) {
    BITMAPINFO info;
    // Zero is a valid value for the header fields not set below: for BI_RGB the image size may be
    // 0, and no colour table is announced.
    std::memset(&info, 0, sizeof info);
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // A negative height makes the first row in memory the top one; a positive height makes it the
    // bottom one.
    info.bmiHeader.biHeight = topDown ? -height : height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = bitCount;
    info.bmiHeader.biCompression = BI_RGB;
    *bits = nullptr;
    // The bitmap owns the pixel memory behind bits, which lasts until DeleteObject. On failure the
    // handle is null, and callers test for that or pass the null on as a bad handle.
    return CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

std::vector<unsigned char> bitmapBytes(HBITMAP bitmap, LONG size) {
    // The vector starts zeroed, so bytes that GetBitmapBits does not deliver compare as 0 and not
    // as leftovers.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    GetBitmapBits(bitmap, size, bytes.data());
    return bytes;
}

// ---- The checks.

// A handle variant on a DIB section against its Bm twin on copies of the
// same memory, top-down and bottom-up, at every stack alignment.
void checkHandleMatchesTwin(const vt::Exports& e, const Family& f) {
    // 45 is odd and no multiple of 4, so code that handles pixels in groups of four has one left
    // over in each row. At 32 bits a row takes 180 bytes and needs no padding, which lets one
    // memcpy or memcmp cover the whole section.
    const int32_t width = 45;
    const int32_t height = 37;
    const std::size_t count = static_cast<std::size_t>(width) * height;
    const void* handleFn = exportAddress(f.handleIndex);
    const void* bmFn = exportAddress(f.bmIndex);
    // Goes up with each round, so the two orientations at four alignments use seeds 1 to 8.
    uint32_t seed = 1;
    for (bool topDown : {true, false}) {
        for (uint32_t misalign : {0u, 4u, 8u, 12u}) {
            const char* orientation = topDown ? "top-down" : "bottom-up";
            void* bits = nullptr;
            HBITMAP dib = makeDibSection(width, height, topDown, 32, &bits);
            if (!dib || !bits) {
                expect(false, "%s: CreateDIBSection failed", f.label);
                return;
            }
            const vt::Image pattern = vt::blockPattern(width, height, seed++);
            // Both orientations get the same bytes in memory. The handle variant is thus expected
            // to give what its twin gives on the rows in memory order, whichever row is shown on
            // top.
            std::memcpy(bits, pattern.words.data(), count * 4);
            std::vector<uint32_t> viaProbe(pattern.words);
            std::vector<uint32_t> direct(pattern.words);
            // Three separate sides, because the three calls may each write a palette or a count,
            // and all of them must start from the same content.
            Side sideHandle, sideProbe, sideDirect;
            resetSide(sideHandle);
            resetSide(sideProbe);
            resetSide(sideDirect);

            uint32_t args[5] = {0, 0, 0, 0, 0};
            uint32_t handleResult = 0;
            f.handleArgs(args, dib, &sideHandle);
            const uint32_t handlePopped = vt_callProbe(handleFn, args, misalign, &handleResult);
            uint32_t bmArgs[5] = {0, 0, 0, 0, 0};
            uint32_t probeResult = 0;
            f.bmArgs(bmArgs, reinterpret_cast<VeskPixel*>(viaProbe.data()), width, height, &sideProbe);
            const uint32_t bmPopped = vt_callProbe(bmFn, bmArgs, misalign, &probeResult);
            // For a one-byte result the upper 24 bits of eax are undefined: 0x0012FF01 means 1.
            // Both probed values are masked before they meet the direct result.
            handleResult = resultOf(f, handleResult);
            probeResult = resultOf(f, probeResult);
            const uint32_t directResult =
                f.directBm(e, reinterpret_cast<VeskPixel*>(direct.data()), width, height, &sideDirect);
            // GDI may hold back drawing in a batch; it must be flushed before the section's memory
            // is read directly.
            GdiFlush();

            const bool pixelsEqual = std::memcmp(bits, direct.data(), count * 4) == 0 &&
                                     viaProbe == direct;
            const bool pixelsChanged = std::memcmp(bits, pattern.words.data(), count * 4) != 0;
            const bool sidesEqual =
                std::memcmp(&sideHandle, &sideDirect, sizeof(Side)) == 0 &&
                std::memcmp(&sideProbe, &sideDirect, sizeof(Side)) == 0;
            // A callee that cleaned up after itself, as stdcall does, would show 4 bytes for each
            // parameter, so 8 for a function of two.
            expect(handlePopped == 0 && bmPopped == 0,
                   "%s: callee removed %u and %u bytes of arguments (cdecl leaves them)",
                   vt::exportNames[f.handleIndex], handlePopped, bmPopped);
            // The last condition matters: without it, three calls that all fail in the same way
            // would pass as equal.
            expect(handleResult == directResult && probeResult == directResult && directResult != 0,
                   "%s, %s, stack -%u: results handle %u, twin %u, twin direct %u", f.label,
                   orientation, misalign, handleResult, probeResult, directResult);
            expect(pixelsEqual, "%s, %s, stack -%u: the DIB section differs from its twin's pixels",
                   f.label, orientation, misalign);
            // Compares with the original pattern and not with the twin, so it also catches a
            // writing operation that does nothing in all three calls.
            expect(pixelsChanged == f.writesPixels, "%s, %s: pixels %s", f.label, orientation,
                   pixelsChanged ? "changed by an operation that only reads"
                                  : "unchanged by an operation that writes them");
            expect(sidesEqual, "%s, %s, stack -%u: palette or count differ from the twin's",
                   f.label, orientation, misalign);
            DeleteObject(dib);
        }
    }
}

// A handle that GetObjectA does not report as 32-bit pixel memory: every
// handle variant returns 0 and touches neither the bitmap nor its pointers.
struct BadHandle {
    const char* label;
    HGDIOBJ handle;
    // Copies whatever of the object can be compared before and after the calls; each function uses
    // the handle or the bits and ignores the other.
    std::vector<unsigned char> (*snapshot)(HGDIOBJ handle, void* bits);
    void* bits;
};

// For objects without pixel bytes to compare. Two empty vectors are equal, so the unchanged check
// passes and only the result and the guard page count.
std::vector<unsigned char> noSnapshot(HGDIOBJ, void*) { return {}; }
std::vector<unsigned char> ddbSnapshot(HGDIOBJ h, void*) {
    return bitmapBytes(static_cast<HBITMAP>(h), 16 * 16 * 4);
}
// Rows of a DIB are padded to four bytes: 16 pixels of 3 bytes give 48, and (48 + 3) & ~3 is again
// 48, so 768 bytes are copied.
std::vector<unsigned char> dib24Snapshot(HGDIOBJ, void* bits) {
    GdiFlush();
    const unsigned char* b = static_cast<const unsigned char*>(bits);
    return std::vector<unsigned char>(b, b + ((16 * 3 + 3) & ~3) * 16);
}

void checkBadHandles(const vt::Exports& e) {
    // Serves twice: as the model for the compatible bitmap and, further down, as a handle of the
    // wrong kind. It must stay valid until the loop is over.
    HDC screen = GetDC(nullptr);
    const vt::Image pattern = vt::blockPattern(16, 16, 99);

    HBITMAP compatible = CreateCompatibleBitmap(screen, 16, 16);
    SetBitmapBits(compatible, 16 * 16 * 4, pattern.words.data());
    HBITMAP plain = CreateBitmap(16, 16, 1, 32, pattern.words.data());
    void* bits24 = nullptr;
    HBITMAP dib24 = makeDibSection(16, 16, false, 24, &bits24);
    if (bits24) std::memset(bits24, 0xA7, ((16 * 3 + 3) & ~3) * 16);
    HFONT font = CreateFontA(-24, 0, 0, 0, FW_NORMAL, TRUE, FALSE, FALSE, ANSI_CHARSET, 0, 0, 0, 0,
                             "Arial");
    void* deletedBits = nullptr;
    HBITMAP deleted = makeDibSection(16, 16, true, 32, &deletedBits);
    DeleteObject(deleted);  // last: nothing made after it can reuse its slot

    BITMAP probe;
    // GetObjectA has to succeed before probe.bmBits is read, which the order of the conditions
    // ensures. A null bmBits is what makes this bitmap a bad handle here.
    expect(compatible && GetObjectA(compatible, sizeof probe, &probe) == sizeof probe &&
               probe.bmBits == nullptr,
           "CreateCompatibleBitmap does not give a bitmap without pixel memory");
    expect(dib24 && bits24, "no 24-bit DIB section");

    const BadHandle bad[] = {
        {"device-dependent bitmap (CreateCompatibleBitmap)", compatible, ddbSnapshot, nullptr},
        {"device-dependent bitmap (CreateBitmap, 32 bits)", plain, ddbSnapshot, nullptr},
        {"24-bit DIB section", dib24, dib24Snapshot, bits24},
        {"deleted DIB section", deleted, noSnapshot, nullptr},
        {"null handle", nullptr, noSnapshot, nullptr},
        {"stock brush", GetStockObject(GRAY_BRUSH), noSnapshot, nullptr},
        {"font", font, noSnapshot, nullptr},
        {"device context", screen, noSnapshot, nullptr},
    };
    for (const BadHandle& b : bad) {
        // Taken once for each handle, before all families run, so a change by any of them shows in
        // the comparison after the inner loop.
        const std::vector<unsigned char> before = b.snapshot(b.handle, b.bits);
        for (const Family& f : families) {
            if (!vt::isPresent(e, f.handleIndex)) continue;
            const void* fn = exportAddress(f.handleIndex);
            // Armed anew for each family. Families that take no pointer ignore side, and for them
            // the guard check holds by itself.
            Side* side = armGuard();
            uint32_t args[5] = {0, 0, 0, 0, 0};
            f.handleArgs(args, static_cast<HBITMAP>(b.handle), side);
            // Starts nonzero, so a result that was never stored cannot pass for the expected 0.
            uint32_t result = 0xFF;
            vt_callProbe(fn, args, 0, &result);
            result = resultOf(f, result);
            expect(result == 0, "%s on a %s: result %u, not 0", vt::exportNames[f.handleIndex],
                   b.label, result);
            expect(guardHits == 0, "%s on a %s: touched its palette or count",
                   vt::exportNames[f.handleIndex], b.label);
        }
        expect(b.snapshot(b.handle, b.bits) == before, "a %s was changed", b.label);
    }
    // The font and the three bitmaps belong to this function. The stock brush is the system's, the
    // deleted section is already gone, and the screen context is released, not deleted.
    DeleteObject(font);
    DeleteObject(dib24);
    DeleteObject(plain);
    DeleteObject(compatible);
    ReleaseDC(nullptr, screen);
}

// The guard page sees a read: the handle variants with a pointer argument do
// touch it once the bitmap is good (so the silence above means something).
void checkGuardSeesAccess(const vt::Exports& e) {
    // One good 24 x 20 section for each family with a pointer argument; its call must both succeed
    // and hit the guard page.
    for (const Family& f : families) {
        if (!vt::isPresent(e, f.handleIndex) || !f.handleTakesPointer) continue;
        void* bits = nullptr;
        HBITMAP dib = makeDibSection(24, 20, true, 32, &bits);
        const vt::Image pattern = vt::blockPattern(24, 20, 5);
        std::memcpy(bits, pattern.words.data(), pattern.words.size() * 4);
        const void* fn = exportAddress(f.handleIndex);
        Side* side = armGuard();
        uint32_t args[5] = {0, 0, 0, 0, 0};
        f.handleArgs(args, dib, side);
        uint32_t result = 0;
        vt_callProbe(fn, args, 0, &result);
        result = resultOf(f, result);
        expect(guardHits > 0 && result != 0,
               "%s on a good DIB section: guard page hits %ld, result %u",
               vt::exportNames[f.handleIndex], static_cast<long>(guardHits), result);
        DeleteObject(dib);
    }
}

// The form that vt::resolveExports takes, with the module passed as void*. The parameter hides the
// global of the same name.
void* lookup(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

// The DLL has exactly the exports of the comma-separated list.
void checkExportSet(const vt::Exports& e, const char* expected) {
    // With commas at both ends only whole names match: in \",vesk_reduceColorsBm,\" a search for
    // \",vesk_reduceColors,\" finds nothing.
    const std::string list = std::string(",") + expected + ",";
    for (int i = 0; i < vt::exportNameCount; ++i) {
        const bool listed = list.find(std::string(",") + vt::exportNames[i] + ",") != std::string::npos;
        // Fails in both directions, for a listed export that is absent and for a present one that
        // is not listed.
        expect(listed == vt::isPresent(e, i), "%s is %s but %s", vt::exportNames[i],
               listed ? "expected" : "not expected", vt::isPresent(e, i) ? "exported" : "missing");
    }
}

// Runs the checks in a fixed order: the guard page and its handler must exist before
// checkBadHandles and checkGuardSeesAccess, which arm the page. Returns the exit code, 0 only when
// nothing failed and something passed.
int runChecks(const vt::Exports& e, const char* expected) {
    checkExportSet(e, expected);
    guardPage = VirtualAlloc(nullptr, guardSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    // The 1 puts the handler at the front of the vectored list, so it sees a guard page fault
    // first.
    if (!guardPage || !AddVectoredExceptionHandler(1, onAccessViolation)) {
        std::puts("cannot set up the guard page");
        return 1;
    }
    for (const Family& f : families) {
        const bool handle = vt::isPresent(e, f.handleIndex);
        const bool bm = vt::isPresent(e, f.bmIndex);
        if (!handle && !bm) {
            std::printf("%s: not in this DLL\n", f.label);
            continue;
        }
        // Half a family is a failure; then the comparison is skipped, as it needs both exports. A
        // family that is wholly absent is only reported, because checkExportSet has judged it
        // already.
        expect(handle && bm, "%s: %s without %s", f.label,
               vt::exportNames[handle ? f.handleIndex : f.bmIndex],
               vt::exportNames[handle ? f.bmIndex : f.handleIndex]);
        if (!handle || !bm) continue;
        std::printf("%s: %s and %s\n", f.label, vt::exportNames[f.handleIndex],
                    vt::exportNames[f.bmIndex]);
        checkHandleMatchesTwin(e, f);
    }
    checkBadHandles(e);
    checkGuardSeesAccess(e);
    std::printf("wintests: %d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Beside the program, as a host ships it.
    library = LoadLibraryA("vesk.dll");
    if (!library) {
        std::printf("LoadLibraryA(\"vesk.dll\") failed: error %lu\n", GetLastError());
        return 1;
    }
    const vt::Exports e = vt::resolveExports(lookup, library);
    if (argc == 4 && std::strcmp(argv[1], "digests") == 0) {
        // Binary mode keeps line ends as written, so the file can be compared byte for byte with
        // the one from the other platform.
        std::FILE* out = std::fopen(argv[3], "wb");
        if (!out) return 1;
        const bool ok = vt::writeDigests(e, argv[2], out);
        // fclose comes first in the condition, so the file is closed even when ok is false, and a
        // failed final flush turns into exit code 1.
        return std::fclose(out) == 0 && ok ? 0 : 1;
    }
    if (argc != 3 || std::strcmp(argv[1], "--expect") != 0) {
        std::printf("usage: %s --expect NAME,NAME,...\n       %s digests DATA_DIR OUT\n",
                    argv[0], argv[0]);
        return 2;
    }
    return runChecks(e, argv[2]);
}
