// Set-up and release of the PaletteBuilder. Set-up takes the two block tables
// and never fails on its own (a missing table shows as ready == false);
// release gives back every table and every chunk of cluster nodes, so an
// early stop anywhere in the pipeline leaks nothing.
#include "palette/builder.h"

namespace vesk {
namespace {

constexpr std::int32_t kMaxChunkNodes = 4096;  // 96 KB chunks: few allocations, little left unused

}  // namespace

PaletteBuilder::PaletteBuilder(const CallerWord* pixels, std::int32_t width,
                               std::int32_t height) noexcept
    : pixels_(pixels), width_(width), height_(height) {
    blocksAcross_ = width / kBlockSide + (width % kBlockSide != 0 ? 1 : 0);
    blocksDown_ = height / kBlockSide + (height % kBlockSide != 0 ? 1 : 0);
    pixelCount_ = width * height;
    minPopulation_ = minimumPopulation(pixelCount_);
    const std::size_t blockCount =
        static_cast<std::size_t>(blocksAcross_) * static_cast<std::size_t>(blocksDown_);
    blocks_.allocate(blockCount, true);
    starts_.allocate(blockCount, true);
    rowHeads_.allocate(static_cast<std::size_t>(blocksDown_), true);
    ready_ = blocks_ && starts_ && rowHeads_;
}

PaletteBuilder::~PaletteBuilder() {
    starts_.reset();
    rowHeads_.reset();
    // Removed nodes were never handed back one by one; the chunks hold them all.
    clusters_ = nullptr;
    tail_ = nullptr;
    while (chunks_) {
        Chunk* next = chunks_->next;
        releaseBytes(chunks_);
        chunks_ = next;
    }
    blocks_.reset();
    sorted_.reset();
}

bool PaletteBuilder::ClusterList::grow() noexcept {
    // No more nodes are ever needed than there are blocks, so small images
    // get small chunks.
    const std::int64_t remaining = nodeLimit - nodesObtained;
    const std::int32_t capacity = static_cast<std::int32_t>(
        remaining < kMaxChunkNodes ? (remaining < 1 ? 1 : remaining) : kMaxChunkNodes);
    void* memory =
        allocateBytes(kNodeOffset + static_cast<std::size_t>(capacity) * sizeof(ColorCluster), false);
    if (!memory) return false;
    Chunk* chunk = static_cast<Chunk*>(memory);
    chunk->next = chunks;
    chunk->capacity = capacity;
    chunk->used = 0;
    chunks = chunk;
    nodesObtained += capacity;
    return true;
}

const ColorCluster* PaletteBuilder::blockStart(std::int32_t index) const noexcept {
    if (!starts_[index]) return nullptr;
    const std::int32_t first = index / blocksAcross_ * blocksAcross_;
    const ColorCluster* cluster = rowHeads_[index / blocksAcross_];
    for (std::int32_t b = first + 1; b <= index; ++b)
        if (starts_[b]) cluster = cluster->next;
    return cluster;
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
        clusters_ = list.head;
    tail_ = list.tail;
    list.head = list.tail = nullptr;
}

void PaletteBuilder::unlink(ColorCluster* cluster) noexcept {
    if (cluster->previous)
        cluster->previous->next = cluster->next;
    else
        clusters_ = cluster->next;
    if (cluster->next)
        cluster->next->previous = cluster->previous;
    else
        tail_ = cluster->previous;
}

}  // namespace vesk
