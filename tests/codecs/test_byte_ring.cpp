/*
 * Checks ByteRing's contract. Bytes come out in write order across the end of storage. A write
 * that does not fit empties the ring and drops itself. Zero and negative sizes change nothing.
 * Peek does not consume, and DataUsed discards, emptying the ring when asked for too much.
 * Counting builds blocks of consecutive byte values, and Read returns only the bytes the ring
 * reports copying.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "codecs/byte_ring.h"

namespace {

// Values wrap at 256 because they are stored as bytes.
std::vector<std::uint8_t> Counting(int n, int first) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), static_cast<std::uint8_t>(first));
  return v;
}

std::vector<std::uint8_t> Read(ByteRing& f, int n) {
  // Four spare 0xEE bytes would reveal a read that copies beyond n; the vector is then cut to the
  // count reported.
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n) + 4, 0xEE);
  const int got = f.ReadBuffer(v.data(), n);
  v.resize(static_cast<std::size_t>(got));
  return v;
}

TEST(FifoBufferRTP, CreatedEmpty) {
  ByteRing f(80000);
  EXPECT_EQ(f.Capacity(), 80000);
  EXPECT_EQ(f.DataLength(), 0);
  EXPECT_EQ(f.FreeSpace(), 80000);
}

TEST(FifoBufferRTP, WriteSplitsAcrossEndOfStorage) {
  ByteRing f(10);
  f.WriteBuffer(Counting(6, 1).data(), 6);
  EXPECT_EQ(Read(f, 4), Counting(4, 1));
  // After reading 4 from 6, bytes 5 and 6 sit at positions 4 and 5. The new 8 fill positions 6 to
  // 9 and 0 to 3, so a full read gives 5 to 14.
  f.WriteBuffer(Counting(8, 7).data(), 8);  // 4 bytes before the end, 4 from position 0
  EXPECT_EQ(f.DataLength(), 10);
  EXPECT_EQ(f.FreeSpace(), 0);
  EXPECT_EQ(Read(f, 10), Counting(10, 5));
  EXPECT_EQ(f.DataLength(), 0);
}

TEST(FifoBufferRTP, WriteThatDoesNotFitEmptiesAndDrops) {
  ByteRing f(10);
  f.WriteBuffer(Counting(7, 1).data(), 7);
  // 7 stored plus 4 exceeds 10: both the stored bytes and the new block are lost.
  f.WriteBuffer(Counting(4, 50).data(), 4);
  EXPECT_EQ(f.DataLength(), 0);
  EXPECT_TRUE(Read(f, 10).empty());
  // The stream resumes with the next block that fits.
  f.WriteBuffer(Counting(3, 60).data(), 3);
  EXPECT_EQ(Read(f, 10), Counting(3, 60));
}

TEST(FifoBufferRTP, ExactFillThenOneMoreByteEmpties) {
  ByteRing f(10);
  // Ten bytes fit in a ring of ten; no slot is kept free.
  f.WriteBuffer(Counting(10, 1).data(), 10);
  EXPECT_EQ(f.DataLength(), 10);
  f.WriteBuffer(Counting(1, 99).data(), 1);
  EXPECT_EQ(f.DataLength(), 0);
}

TEST(FifoBufferRTP, WriteEndingAtStorageEndThenNextWriteStartsAtZero) {
  ByteRing f(10);
  f.WriteBuffer(Counting(4, 1).data(), 4);
  EXPECT_EQ(Read(f, 4), Counting(4, 1));
  f.WriteBuffer(Counting(6, 10).data(), 6);  // ends exactly at the end
  f.WriteBuffer(Counting(3, 20).data(), 3);  // goes to position 0
  EXPECT_EQ(f.DataLength(), 9);
  EXPECT_EQ(Read(f, 5), Counting(5, 10));
  // The first read took 10 to 14; byte 15 remains at position 9, then the three bytes from
  // position 0.
  EXPECT_EQ(Read(f, 10), (std::vector<std::uint8_t>{15, 20, 21, 22}));
}

TEST(FifoBufferRTP, ZeroAndNegativeSizesAreIgnored) {
  ByteRing f(10);
  std::uint8_t buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(f.ReadBuffer(buf, 4), 0);  // empty
  f.WriteBuffer(buf, 0);
  f.WriteBuffer(buf, -3);
  EXPECT_EQ(f.DataLength(), 0);
  f.WriteBuffer(buf, 4);
  EXPECT_EQ(f.ReadBuffer(buf, 0), 0);
  EXPECT_EQ(f.ReadBuffer(buf, -1), 0);
  EXPECT_EQ(f.PeekBuffer(buf, -1), 0);
  f.DataUsed(0);
  f.DataUsed(-5);
  EXPECT_EQ(f.DataLength(), 4);
}

TEST(FifoBufferRTP, ReadOfMoreThanStoredCopiesOnlyWhatIsStored) {
  ByteRing f(10);
  f.WriteBuffer(Counting(3, 1).data(), 3);
  std::vector<std::uint8_t> buf(8, 0xEE);
  EXPECT_EQ(f.ReadBuffer(buf.data(), 8), 3);
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(FifoBufferRTP, PeekThenReadGiveSameBytes) {
  ByteRing f(10);
  f.WriteBuffer(Counting(8, 1).data(), 8);
  EXPECT_EQ(Read(f, 6), Counting(6, 1));
  f.WriteBuffer(Counting(7, 30).data(), 7);  // wraps
  std::vector<std::uint8_t> peeked(9);
  ASSERT_EQ(f.PeekBuffer(peeked.data(), 9), 9);
  EXPECT_EQ(f.DataLength(), 9);
  // 8 written and 6 read leave 2. The 7 added wrap to 9, and the peek leaves the length unchanged.
  EXPECT_EQ(Read(f, 9), peeked);
}

TEST(FifoBufferRTP, DataUsedBeyondContentEmptiesAndLaterDataStaysInOrder) {
  ByteRing f(10);
  f.WriteBuffer(Counting(7, 1).data(), 7);
  f.DataUsed(2);
  EXPECT_EQ(f.DataLength(), 5);
  // Discarding more than is stored empties the ring, but the write position stays at 7.
  f.DataUsed(100);
  EXPECT_EQ(f.DataLength(), 0);
  f.WriteBuffer(Counting(3, 40).data(), 3);  // positions 7..9
  f.WriteBuffer(Counting(5, 43).data(), 5);  // positions 0..4
  // 40 to 42 and 43 to 47 come back as one run.
  EXPECT_EQ(Read(f, 10), Counting(8, 40));
}

TEST(FifoBufferRTP, DataUsedAcrossTheEnd) {
  ByteRing f(10);
  f.WriteBuffer(Counting(8, 1).data(), 8);
  f.DataUsed(8);  // rests at the end of the storage
  // Starts at position 8 and wraps: 20 and 21 before the end, 22 to 28 from position 0.
  f.WriteBuffer(Counting(9, 20).data(), 9);
  f.DataUsed(4);  // crosses the end
  // Discarding 4 drops 20 to 23 across the end, leaving 24 to 28.
  EXPECT_EQ(Read(f, 10), Counting(5, 24));
}

TEST(FifoBufferRTP, ClearEmptiesAndRestartsAtZero) {
  ByteRing f(10);
  f.WriteBuffer(Counting(6, 1).data(), 6);
  Read(f, 3);
  f.Clear();
  EXPECT_EQ(f.DataLength(), 0);
  // A write of the whole capacity after Clear comes back intact.
  f.WriteBuffer(Counting(10, 50).data(), 10);
  EXPECT_EQ(Read(f, 10), Counting(10, 50));
}

// Long run of packet-sized reads and chunk-sized writes, as on the streaming path, against a
// plain queue model.
TEST(FifoBufferRTP, LongRunAgainstModel) {
  ByteRing f(5000);
  std::vector<std::uint8_t> model;
  std::uint8_t next = 0;
  const int writes[] = {160, 320, 1764, 17, 418, 417, 2500};
  const int reads[] = {160, 160, 1000, 3, 5000, 417};
  for (int round = 0; round < 3000; ++round) {
    const int w = writes[round % 7];
    std::vector<std::uint8_t> block(static_cast<std::size_t>(w));
    for (auto& b : block) b = next++;
    f.WriteBuffer(block.data(), w);
    // The model keeps the ring's drop rule. For example, a 2500-byte write onto more than 2500
    // stored bytes clears both.
    if (static_cast<int>(model.size()) + w > 5000)
      model.clear();
    else
      model.insert(model.end(), block.begin(), block.end());
    ASSERT_EQ(f.DataLength(), static_cast<int>(model.size()));
    // Steps through reads backwards: round 0 reads 160, round 1 417, round 2 5000, so the ring
    // also drains fully now and then.
    const int r = reads[(round * 5) % 6];
    const auto got = Read(f, r);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(r), model.size());
    ASSERT_EQ(got, std::vector<std::uint8_t>(model.begin(), model.begin() + n)) << round;
    model.erase(model.begin(), model.begin() + n);
  }
}

}  // namespace
