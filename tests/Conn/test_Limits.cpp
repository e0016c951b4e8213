/*
 * Checks how lengths too large to allocate are refused. The tests go from the plain arithmetic
 * check, through the process-wide cap that the same check consults, to a header parser and an
 * element that are handed such a length.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Conn/Conn_FormElements.h"
#include "Conn/Conn_Limits.h"
#include "Conn/Conn_iBufferStream.h"
#include "support/ConnTestUtil.h"

TEST(ConnLimits, LengthsNoAllocationCanHoldAreRefused) {
  // The last two rows wrap to 0: (UINT64_MAX - 1) + 2 is 0, and so is 4 * ((UINT64_MAX - 3) / 4 +
  // 1), so testing the sum alone would let them pass.
  struct Case { unsigned long long length; unsigned long long extra; int rc; } cases[] = {
      {0, 0, 0},
      {1ull << 30, 2, 0},
      {static_cast<unsigned long long>(PTRDIFF_MAX), 0, -1},
      {UINT64_MAX, 0, -1},
      {UINT64_MAX - 1, 2, -1},   // length + extra would wrap
      {UINT64_MAX - 3, 4, -1},   // 4 * (length / 4 + 1) would wrap
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.rc, Conn_Limits::CheckReadLength(c.length, c.extra, "test")) << c.length;
}

TEST(ConnLimits, MaximumElementLengthIsProcessWide) {
  EXPECT_EQ(0ull, Conn_Limits::GetMaxElementLength());   // no limit by default
  Conn_Limits::SetMaxElementLength(100);
  // The cap applies to the length without the extra: 100 + 1 passes under a cap of 100.
  EXPECT_EQ(0, Conn_Limits::CheckReadLength(100, 1, "test"));
  EXPECT_EQ(-1, Conn_Limits::CheckReadLength(101, 0, "test"));
  // Zero lifts the cap again; left at 100 it would carry over into later tests in this process.
  Conn_Limits::SetMaxElementLength(0);
  EXPECT_EQ(0, Conn_Limits::CheckReadLength(1ull << 40, 0, "test"));
}

TEST(ConnLimits, HeaderMayAnnounceAnyLengthWithoutAllocating) {
  std::string bytes = conn_test::hex("ff ff ff ff 15 88 54 00 12 00 00 00 ff ff ff ff ff ff ff ff");
  Conn_iBufferStream in(&bytes[0], static_cast<int>(bytes.size()));
  unsigned long long length = 0;
  unsigned name = 0, type = 0, flags = 0;
  ASSERT_EQ(0, Conn_Element::ReadElementHeader(&in, 'L', 12, &length, &name, &type, &flags));
  EXPECT_EQ(UINT64_MAX, length);
  EXPECT_EQ(-1, Conn_Limits::CheckReadLength(length, 0, "test"));
}

TEST(ConnLimits, ElementCopyOfImpossibleLengthHoldsNothing) {
  char byte = 'x';
  // Only one byte stands behind the claimed length, so an attempted copy would run past it.
  Conn_Element el(UINT64_MAX, 5540021, 18, 0, &byte, 'L', CONN_DATA_DONT_OWN);
  EXPECT_EQ(nullptr, el.GetData());
  EXPECT_FALSE(el.OwnsData());
}
