// Fixed-capacity byte ring buffer. A write that does not fit empties the buffer and is dropped,
// so it never blocks and never grows. Takes no lock: the owner serialises every call.
#pragma once

#include <cstdint>
#include <memory>

class ByteRing {
 public:
  explicit ByteRing(std::int32_t ACapacity);
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  // Forgets every stored byte.
  void Clear();
  // Appends ASize bytes, or empties the FIFO (dropping them too) when they do not fit.
  void WriteBuffer(const void* ABuffer, std::int32_t ASize);
  // Removes up to ASize bytes, oldest first, into ABuffer; returns the count copied.
  std::int32_t ReadBuffer(void* ABuffer, std::int32_t ASize);
  // Copies like ReadBuffer but removes nothing.
  std::int32_t PeekBuffer(void* ABuffer, std::int32_t ASize) const;
  // Removes up to ASize bytes without copying them.
  void DataUsed(std::int32_t ASize);

  std::int32_t Capacity() const { return FCapacity; }
  std::int32_t DataLength() const { return FDataLength; }
  std::int32_t FreeSpace() const { return FCapacity - FDataLength; }

 private:
  std::unique_ptr<std::uint8_t[]> FBuffer;
  std::int32_t FCapacity;
  std::int32_t FDataLength = 0;
  std::int32_t FStartIndex = 0;
  std::int32_t FWriteIndex = 0;
};
