// WebP through libwebp: any WebP in (the first frame of an animation is
// refused, since libwebp's simple decoder does not take them), lossless out.
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstring>
#include <memory>
#include <new>

#include "image_codecs.h"
#include "tool_error.h"

namespace vesk_tool {

Image decodeWebp(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(data, size, &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA) throw ToolError("truncated WebP (the file ends early)");
    if (status != VP8_STATUS_OK) throw ToolError("corrupt WebP (unreadable header)");
    if (features.has_animation) throw ToolError("animated WebP images are not supported");
    checkImageSize(static_cast<std::uint64_t>(features.width),
                   static_cast<std::uint64_t>(features.height), maxPixels, "WebP");
    Image image;
    image.width = features.width;
    image.height = features.height;
    image.words.resize(static_cast<std::size_t>(features.width) * features.height);
    const std::size_t bytes = image.words.size() * 4;
    // B, G, R, A in memory is the word 0xAARRGGBB.
    if (!WebPDecodeBGRAInto(data, size, reinterpret_cast<std::uint8_t*>(image.words.data()), bytes,
                            features.width * 4)) {
        // The header read, so the data is short or damaged; tell which.
        WebPDecoderConfig config;
        WebPInitDecoderConfig(&config);
        const VP8StatusCode why = WebPDecode(data, size, &config);
        WebPFreeDecBuffer(&config.output);
        if (why == VP8_STATUS_NOT_ENOUGH_DATA || why == VP8_STATUS_SUSPENDED)
            throw ToolError("truncated WebP (the file ends early)");
        throw ToolError("corrupt WebP (the image data cannot be decoded)");
    }
    splitAlpha(image, features.has_alpha != 0);
    return image;
}

std::vector<std::uint8_t> encodeWebp(const Image& image) {
    if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION)
        throw ToolError("image of " + std::to_string(image.width) + " x " +
                        std::to_string(image.height) + " pixels is too large for WebP (at most " +
                        std::to_string(WEBP_MAX_DIMENSION) + " per side)");
    std::vector<std::uint32_t> argb(image.words.size());
    const bool alpha = !image.alpha.empty();
    for (std::size_t i = 0; i < argb.size(); ++i)
        argb[i] = (image.words[i] & 0x00FFFFFFu) |
                  (alpha ? std::uint32_t{image.alpha[i]} << 24 : 0xFF000000u);
    WebPConfig config;
    // Lossless at the lowest effort: on a 16 MP flat image it is a tenth
    // larger than the next effort and takes 0.5 s instead of 1.7 s.
    if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, 0))
        throw ToolError("cannot encode WebP (libwebp version mismatch)");
    config.thread_level = 1;
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) throw ToolError("cannot encode WebP (libwebp version mismatch)");
    picture.use_argb = 1;
    picture.width = image.width;
    picture.height = image.height;
    picture.argb = argb.data();
    picture.argb_stride = image.width;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const bool ok = WebPEncode(&config, &picture) != 0;
    const WebPEncodingError error = picture.error_code;
    std::unique_ptr<std::uint8_t, void (*)(void*)> owned(writer.mem, WebPFree);
    picture.argb = nullptr;  // ours, not the picture's
    WebPPictureFree(&picture);
    if (!ok) {
        if (error == VP8_ENC_ERROR_OUT_OF_MEMORY || error == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
            throw std::bad_alloc();
        throw ToolError("cannot encode WebP (libwebp error " + std::to_string(error) + ")");
    }
    return std::vector<std::uint8_t>(writer.mem, writer.mem + writer.size);
}

}  // namespace vesk_tool
