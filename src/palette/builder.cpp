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

ColorCluster* PaletteBuilder::ClusterList::append() noexcept {
    // The nodes follow the chunk header, aligned for ColorCluster.
    constexpr std::size_t align = alignof(ColorCluster);
    constexpr std::size_t nodeOffset = (sizeof(Chunk) + align - 1) / align * align;
    if (!chunks || chunks->used == chunks->capacity) {
        // No more nodes are ever needed than there are blocks, so small images
        // get small chunks.
        const std::int64_t remaining = nodeLimit - nodesObtained;
        const std::int32_t capacity = static_cast<std::int32_t>(
            remaining < maxChunkNodes ? (remaining < 1 ? 1 : remaining) : maxChunkNodes);
        void* memory = allocateBytes(
            nodeOffset + static_cast<std::size_t>(capacity) * sizeof(ColorCluster), false);
        if (!memory) return nullptr;
        Chunk* chunk = static_cast<Chunk*>(memory);
        chunk->next = chunks;
        chunk->capacity = capacity;
        chunk->used = 0;
        chunks = chunk;
        nodesObtained += capacity;
    }
    ColorCluster* node = reinterpret_cast<ColorCluster*>(reinterpret_cast<unsigned char*>(chunks) +
                                                         nodeOffset) +
                         chunks->used;
    ++chunks->used;
    node->color = 0;
    node->weight = 0;
    node->previous = tail;
    node->next = nullptr;
    if (tail)
        tail->next = node;
    else
        head = node;
    tail = node;
    return node;
}

void PaletteBuilder::adopt(ClusterList& list) noexcept {
    while (list.chunks) {
        Chunk* next = list.chunks->next;
        list.chunks->next = chunks_;
        chunks_ = list.chunks;
        list.chunks = next;
    }
    if (!list.head) return;
    list.head->previous = tail_;
    if (tail_)
        tail_->next = list.head;
    else
        clusters = list.head;
    tail_ = list.tail;
    list.head = list.tail = nullptr;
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
