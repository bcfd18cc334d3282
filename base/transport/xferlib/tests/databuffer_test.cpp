#include "databuffer.h"

#include <gtest/gtest.h>

using QVN::TRANSFERLIB::DataBuffer;

TEST(XferDataBuffer, JoinsFragmentsPerSequenceAndForgetsOnTake) {
  DataBuffer b(1 << 20, 8, 1 << 20);
  EXPECT_EQ(b.Append(1, "ab", 2), DataBuffer::kAppended);
  EXPECT_EQ(b.Append(2, "xy", 2), DataBuffer::kAppended);
  EXPECT_EQ(b.Append(1, "cd", 2), DataBuffer::kAppended);
  EXPECT_EQ(b.TotalBytes(), 6u);
  EXPECT_EQ(b.Take(1), "abcd");
  EXPECT_FALSE(b.Has(1));
  EXPECT_EQ(b.TotalBytes(), 2u);
  // After a take the cached entry must not be reused for the same key.
  EXPECT_EQ(b.Append(1, "z", 1), DataBuffer::kAppended);
  EXPECT_EQ(b.Take(1), "z");
  EXPECT_EQ(b.Take(2), "xy");
  EXPECT_EQ(b.Take(99), "");
  EXPECT_EQ(b.Entries(), 0u);
  EXPECT_EQ(b.TotalBytes(), 0u);
}

TEST(XferDataBuffer, LimitsRefuseWithoutStoring) {
  struct Case {
    const char* what;
    std::uint64_t max_message;
    std::uint32_t max_entries;
    std::uint64_t max_total;
    DataBuffer::AppendResult third;
  };
  const Case cases[] = {
      {"message size", 5, 8, 100, DataBuffer::kMessageTooLarge},
      {"entries", 100, 2, 100, DataBuffer::kTooManyMessages},
      {"total bytes", 100, 8, 7, DataBuffer::kTooManyBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataBuffer b(c.max_message, c.max_entries, c.max_total);
    ASSERT_EQ(b.Append(1, "abc", 3), DataBuffer::kAppended);
    ASSERT_EQ(b.Append(2, "abc", 3), DataBuffer::kAppended);
    const std::uint64_t before = b.TotalBytes();
    const std::uint64_t key = c.third == DataBuffer::kMessageTooLarge ? 1 : 3;
    EXPECT_EQ(b.Append(key, "abc", 3), c.third);
    EXPECT_EQ(b.TotalBytes(), before);
  }
}

TEST(XferDataBuffer, ClearDropsEverything) {
  DataBuffer b(100, 8, 100);
  b.Append(5, "abc", 3);
  b.Clear();
  EXPECT_EQ(b.Entries(), 0u);
  EXPECT_EQ(b.TotalBytes(), 0u);
  EXPECT_EQ(b.Append(5, "d", 1), DataBuffer::kAppended);
  EXPECT_EQ(b.Take(5), "d");
}
