// GIF through giflib: the first image of the file, placed on the logical
// screen; what it leaves uncovered, and its transparent index, become
// transparent pixels. Only the records up to that image are read.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "image_codecs.h"
#include "tool_error.h"

namespace vesk_tool {
namespace {

// The file in memory as giflib reads it, with position never beyond size. ranOut remembers that a
// read asked for more than was left, whatever error giflib reports afterwards.
struct Source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
    bool ranOut = false;
};

// giflib's read callback. With 10 bytes left and 255 asked for, it copies 10, sets ranOut and
// returns 10, which giflib sees as a short read.
int readBytes(GifFileType* gif, GifByteType* out, int count) {
    auto* s = static_cast<Source*>(gif->UserData);
    const std::size_t want = count > 0 ? static_cast<std::size_t>(count) : 0;
    const std::size_t n = std::min(want, s->size - s->position);
    if (n < want) s->ranOut = true;
    std::memcpy(out, s->data + s->position, n);
    s->position += n;
    return static_cast<int>(n);
}

// Closes the decoder on every way out of decodeGif, the throws included. The close error is
// dropped, as the pixels no longer depend on it.
struct Handle {
    GifFileType* gif = nullptr;
    ~Handle() {
        int ignored = 0;
        if (gif) DGifCloseFile(gif, &ignored);
    }
};

// ranOut is tested first, since a short read can surface as some other giflib error. Lack of
// memory is not the file's fault and goes on as bad_alloc.
[[noreturn]] void fail(const Source& source, int error) {
    if (source.ranOut || error == D_GIF_ERR_EOF_TOO_SOON || error == D_GIF_ERR_READ_FAILED)
        throw ToolError("truncated GIF (the file ends early)");
    if (error == D_GIF_ERR_NOT_ENOUGH_MEM) throw std::bad_alloc();
    const char* text = GifErrorString(error);
    throw ToolError(std::string("corrupt GIF (") + (text ? text : "unknown error") + ")");
}

}  // namespace

Image decodeGif(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels) {
    // Declared before the handle, so it is destroyed after it: giflib keeps a pointer to it until
    // the close.
    Source source{data, size};
    int error = 0;
    Handle h;
    h.gif = DGifOpen(&source, readBytes, &error);
    // Without a handle the error comes from the out parameter; from here on it is read from
    // gif->Error.
    if (!h.gif) fail(source, error);
    GifFileType* gif = h.gif;
    // Pixel indices run from 0 to 255, so -1 matches none.
    int transparent = -1;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) fail(source, gif->Error);
        if (record == TERMINATE_RECORD_TYPE) throw ToolError("GIF without an image");
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) fail(source, gif->Error);
            // block[0] is the length of the data that follows it. If several such blocks precede
            // the image, the last one that parses decides.
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                GraphicsControlBlock control;
                if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
                    transparent = control.TransparentColor;
            }
            // The extension's remaining blocks have to be read off before the next record can be;
            // giflib sets block to null after the last.
            while (block) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) fail(source, gif->Error);
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;
        // Reads the frame's place, size and own colour table, and leaves the reader at its pixel
        // data.
        if (DGifGetImageDesc(gif) == GIF_ERROR) fail(source, gif->Error);
        break;
    }
    const GifImageDesc& frame = gif->Image;
    if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0)
        throw ToolError("corrupt GIF (an image of no size)");
    // A screen smaller than its image (common in the wild) grows to fit it.
    const std::int64_t width = std::max<std::int64_t>(gif->SWidth, std::int64_t{frame.Left} + frame.Width);
    // A screen 100 high with a frame of 80 rows starting at 40 becomes 120 high, so the row writes
    // below stay inside the image. The sum is 64-bit and can't overflow.
    const std::int64_t height = std::max<std::int64_t>(gif->SHeight, std::int64_t{frame.Top} + frame.Height);
    // Checked before the pixels are allocated, as the sizes come straight from the file.
    checkImageSize(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), maxPixels, "GIF");
    // The frame's own table takes precedence over the one shared by the file.
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!map || !map->Colors || map->ColorCount <= 0) throw ToolError("corrupt GIF (no colour table)");

    Image image;
    image.width = static_cast<std::int32_t>(width);
    image.height = static_cast<std::int32_t>(height);
    image.words.assign(static_cast<std::size_t>(width * height), 0);  // uncovered: transparent
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // Interlaced images come in four passes of rows.
    static const int passStart[4] = {0, 4, 2, 1}, passStep[4] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        // Ten interlaced rows arrive as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9: each row
        // once.
        const int first = frame.Interlace ? passStart[pass] : 0, step = frame.Interlace ? passStep[pass] : 1;
        for (int y = first; y < frame.Height; y += step) {
            // Rows must be read in file order; y only says where each one lands.
            if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) fail(source, gif->Error);
            std::uint32_t* row = image.words.data() + static_cast<std::size_t>(frame.Top + y) * width + frame.Left;
            for (int x = 0; x < frame.Width; ++x) {
                const int index = line[static_cast<std::size_t>(x)];
                // The word keeps the 0 it was filled with, so it stays transparent.
                if (index == transparent) continue;
                // An index past the table is black, as most viewers show it.
                if (index >= map->ColorCount) {
                    row[x] = 0xFF000000u;
                    continue;
                }
                const GifColorType& c = map->Colors[index];
                // Alpha goes in the top byte, then red, green and blue: 255, 128, 0 gives
                // 0xFFFF8000.
                row[x] = 0xFF000000u | std::uint32_t{c.Red} << 16 | std::uint32_t{c.Green} << 8 | c.Blue;
            }
        }
    }
    // Until here alpha sits in the top byte of each word, either 0 or 255.
    splitAlpha(image, true);
    return image;
}

}  // namespace vesk_tool
