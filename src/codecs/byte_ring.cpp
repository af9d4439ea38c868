/*
 * Fixed-capacity byte FIFO in one array. FStartIndex marks the oldest byte, FWriteIndex the next
 * free slot and FDataLength the count held. Writes and peeks copy in at most two pieces, split
 * where the array wraps, and ReadBuffer is PeekBuffer followed by DataUsed.
 */
#include "codecs/byte_ring.h"

#include <cstring>

// A capacity of 0 or less gives an empty array, so any later write clears and drops.
ByteRing::ByteRing(std::int32_t ACapacity)
    : FBuffer(new std::uint8_t[ACapacity > 0 ? ACapacity : 0]),
      FCapacity(ACapacity > 0 ? ACapacity : 0) {}

void ByteRing::Clear() {
  FStartIndex = 0;
  FDataLength = 0;
  FWriteIndex = 0;
}

void ByteRing::WriteBuffer(const void* ABuffer, std::int32_t ASize) {
  if (ASize <= 0) return;
  // A write that overflows also throws away the bytes already stored.
  if (FCapacity - FDataLength < ASize) {
    Clear();
    return;
  }
  const auto* src = static_cast<const std::uint8_t*>(ABuffer);
  // Example: capacity 8, write index 6, 5 bytes. Two bytes go to slots 6 and 7, three go to slots
  // 0 to 2, and the index ends at 3. The index may end equal to FCapacity; the next write's first
  // piece is then 0, so it starts at slot 0.
  std::int32_t first = FCapacity - FWriteIndex;
  std::int32_t second = 0;
  if (ASize < first) {
    first = ASize;
  } else {
    second = ASize - first;
  }
  if (first > 0) {
    std::memcpy(FBuffer.get() + FWriteIndex, src, static_cast<std::size_t>(first));
    FWriteIndex += first;
    FDataLength += first;
  }
  if (second > 0) {
    std::memcpy(FBuffer.get(), src + first, static_cast<std::size_t>(second));
    FWriteIndex = second;
    FDataLength += second;
  }
}

std::int32_t ByteRing::PeekBuffer(void* ABuffer, std::int32_t ASize) const {
  const std::int32_t n = ASize < FDataLength ? ASize : FDataLength;
  if (n <= 0) return 0;
  auto* dst = static_cast<std::uint8_t*>(ABuffer);
  std::int32_t first = FCapacity - FStartIndex;
  std::int32_t second = 0;
  if (n < first) {
    first = n;
  } else {
    second = n - first;
  }
  if (first > 0) std::memcpy(dst, FBuffer.get() + FStartIndex, static_cast<std::size_t>(first));
  if (second > 0) std::memcpy(dst + first, FBuffer.get(), static_cast<std::size_t>(second));
  return n;
}

std::int32_t ByteRing::ReadBuffer(void* ABuffer, std::int32_t ASize) {
  const std::int32_t n = PeekBuffer(ABuffer, ASize);
  if (n > 0) DataUsed(n);
  return n;
}

void ByteRing::DataUsed(std::int32_t ASize) {
  const std::int32_t n = ASize < FDataLength ? ASize : FDataLength;
  if (n <= 0) return;
  FStartIndex += n;
  // FStartIndex may equal FCapacity, and PeekBuffer then reads from slot 0.
  if (FStartIndex > FCapacity) FStartIndex -= FCapacity;
  FDataLength -= n;
}
