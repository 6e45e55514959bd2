// Set-up and release of the PaletteBuilder. Set-up takes the two block tables
// and never fails on its own (a missing table shows as ready == false);
// release gives back every table and every chunk of cluster nodes, so an
// early stop anywhere in the pipeline leaks nothing.
#include "palette/builder.h"

namespace vesk {
namespace {

constexpr std::int32_t maxChunkNodes = 4096;

}  // namespace

PaletteBuilder::PaletteBuilder(const CallerWord* pixels_, std::int32_t width_,
                               std::int32_t height_) noexcept
    : pixels(pixels_), width(width_), height(height_) {
    blocksAcross = width / blockSide + (width % blockSide != 0 ? 1 : 0);
    blocksDown = height / blockSide + (height % blockSide != 0 ? 1 : 0);
    pixelCount = width * height;
    minPopulation = minimumPopulation(pixelCount);
    const std::size_t blockCount =
        static_cast<std::size_t>(blocksAcross) * static_cast<std::size_t>(blocksDown);
    blocks.allocate(blockCount, true);
    blockStarts.allocate(blockCount, true);
    ready = blocks && blockStarts;
}

PaletteBuilder::~PaletteBuilder() {
    blockStarts.reset();
    // Removed nodes were never handed back one by one; the chunks hold them all.
    clusters = nullptr;
    tail_ = nullptr;
    while (chunks_) {
        Chunk* next = chunks_->next;
        releaseBytes(chunks_);
        chunks_ = next;
    }
    blocks.reset();
    sorted.reset();
}

ColorCluster* PaletteBuilder::appendCluster() noexcept {
    // The nodes follow the chunk header, aligned for ColorCluster.
    constexpr std::size_t align = alignof(ColorCluster);
    constexpr std::size_t nodeOffset = (sizeof(Chunk) + align - 1) / align * align;
    if (!chunks_ || chunks_->used == chunks_->capacity) {
        // No more nodes are ever needed than there are blocks, so small images
        // get small chunks.
        const std::int64_t remaining =
            static_cast<std::int64_t>(blocksAcross) * blocksDown - nodesObtained_;
        const std::int32_t capacity = static_cast<std::int32_t>(
            remaining < maxChunkNodes ? (remaining < 1 ? 1 : remaining) : maxChunkNodes);
        void* memory = allocateBytes(
            nodeOffset + static_cast<std::size_t>(capacity) * sizeof(ColorCluster), false);
        if (!memory) return nullptr;
        Chunk* chunk = static_cast<Chunk*>(memory);
        chunk->next = chunks_;
        chunk->capacity = capacity;
        chunk->used = 0;
        chunks_ = chunk;
        nodesObtained_ += capacity;
    }
    ColorCluster* node = reinterpret_cast<ColorCluster*>(reinterpret_cast<unsigned char*>(chunks_) +
                                                         nodeOffset) +
                         chunks_->used;
    ++chunks_->used;
    node->color = 0;
    node->weight = 0;
    node->previous = tail_;
    node->next = nullptr;
    if (tail_)
        tail_->next = node;
    else
        clusters = node;
    tail_ = node;
    return node;
}

void PaletteBuilder::unlink(ColorCluster* cluster) noexcept {
    if (cluster->previous)
        cluster->previous->next = cluster->next;
    else
        clusters = cluster->next;
    if (cluster->next)
        cluster->next->previous = cluster->previous;
    else
        tail_ = cluster->previous;
}

}  // namespace vesk
