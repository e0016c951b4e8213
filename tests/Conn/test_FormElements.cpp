#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Conn/Conn_FormElements.h"
#include "Conn/Conn_iBufferStream.h"
#include "Conn/Conn_oBufferStream.h"
#include "support/ConnTestUtil.h"

using conn_test::bytes_of;
using conn_test::hex;
using conn_test::to_hex;

namespace {

struct Header {
  unsigned long long length = 0;
  unsigned name = 0, type = 0, flags = 0;
};

int read_header(const std::string& bytes, char e, unsigned size, Header& h, unsigned long long* left = nullptr) {
  std::string copy = bytes;
  Conn_iBufferStream in(&copy[0], static_cast<int>(copy.size()));
  int rc = Conn_Element::ReadElementHeader(&in, e, size, &h.length, &h.name, &h.type, &h.flags);
  if (left) *left = in.Remaining();
  return rc;
}

// 5540006 = 0x005488a6, type 15.
const unsigned kCommandString = Conn_ElementConn_Command_String;

}  // namespace

TEST(ConnElementHeader, StringElementBytesInBothOrders) {
  for (char e : {'L', 'B'}) {
    char abc[] = "abc";
    Conn_StringTypeElement el(3, kCommandString, 0, abc, CONN_DATA_DONT_OWN);
    Conn_oBufferStream out;
    ASSERT_EQ(0, el.SendElement(&out, e, false));
    EXPECT_EQ(e == 'L' ? "03 00 00 00 a6 88 54 00 0f 00 00 00 61 62 63" : "00 00 00 03 00 54 88 a6 00 0f 00 00 61 62 63",
              to_hex(bytes_of(out)))
        << e;
  }
}

TEST(ConnElementHeader, LongFormFromExactlyFourGigabytes) {
  struct Case { unsigned long long length; const char* bytes; char e; } cases[] = {
      {0xFFFFFFFEull, "fe ff ff ff a6 88 54 00 12 00 01 00", 'L'},
      {0xFFFFFFFFull, "ff ff ff ff a6 88 54 00 12 00 01 00 ff ff ff ff 00 00 00 00", 'L'},
      {0x123456789ull, "ff ff ff ff 00 54 88 a6 00 12 00 01 00 00 00 01 23 45 67 89", 'B'},
  };
  for (const Case& c : cases) {
    Conn_oBufferStream out;
    ASSERT_EQ(0, Conn_Element::WriteElementHeader(&out, c.e, c.length, kCommandString, 18, 1));
    EXPECT_EQ(c.bytes, to_hex(bytes_of(out)));
    Header h;
    ASSERT_EQ(0, read_header(bytes_of(out), c.e, 12, h));
    EXPECT_EQ(c.length, h.length);
    EXPECT_EQ(kCommandString, h.name);
    EXPECT_EQ(18u, h.type);
    EXPECT_EQ(1u, h.flags);
  }
}

TEST(ConnElementHeader, HighTypeAndFlagBitsAreCutToSixteen) {
  Conn_oBufferStream out;
  ASSERT_EQ(0, Conn_Element::WriteElementHeader(&out, 'L', 0, 7, 0x1000F, 0x2ABCD));
  EXPECT_EQ("00 00 00 00 07 00 00 00 0f 00 cd ab", to_hex(bytes_of(out)));
}

TEST(ConnElementHeader, LongerPeerHeaderIsSkipped) {
  // 16-byte header: the 12 known bytes, then 4 the peer added.
  std::string bytes = hex("05 00 00 00 a6 88 54 00 0f 00 02 00 de ad be ef") + "hello";
  Header h;
  unsigned long long left = 0;
  ASSERT_EQ(0, read_header(bytes, 'L', 16, h, &left));
  EXPECT_EQ(5u, h.length);
  EXPECT_EQ(kCommandString, h.name);
  EXPECT_EQ(15u, h.type);
  EXPECT_EQ(2u, h.flags);
  EXPECT_EQ(5u, left);   // the payload is next

  // Any announced size: the rest is discarded, however long, and the
  // extended length follows the whole header.
  for (unsigned size : {13u, 256u, 257u, 4109u, 0x10000u, 0x10001u}) {
    std::string big = hex("00 00 00 00 01 00 00 00 0b 00 00 00") + std::string(size - 12, '\x7f') + "X";
    ASSERT_EQ(0, read_header(big, 'L', size, h, &left)) << size;
    EXPECT_EQ(1u, left) << size;
    EXPECT_EQ(11u, h.type) << size;
    std::string extended = hex("ff ff ff ff 01 00 00 00 12 00 00 00") + std::string(size - 12, '\x7f') +
                           hex("07 00 00 00 00 00 00 00") + "X";
    ASSERT_EQ(0, read_header(extended, 'L', size, h, &left)) << size;
    EXPECT_EQ(7u, h.length) << size;
    EXPECT_EQ(1u, left) << size;
  }
}

TEST(ConnElementHeader, InvalidPeerHeaderSizesAndTruncationFail) {
  std::string twelve = hex("05 00 00 00 a6 88 54 00 0f 00 00 00");
  Header h;
  unsigned long long left = 0;
  for (unsigned size : {0u, 4u, 11u}) {
    EXPECT_EQ(-1, read_header(twelve, 'L', size, h, &left)) << size;
    EXPECT_EQ(12u, left) << size;   // refused before reading
  }
  EXPECT_NE(0, read_header(twelve + "abcd", 'L', 0xFFFFFFFFu, h, &left));   // the stream ends in the header
  EXPECT_NE(0, read_header(twelve.substr(0, 11), 'L', 12, h));
  EXPECT_NE(0, read_header(twelve, 'L', 16, h));                       // leftover missing
  EXPECT_NE(0, read_header(hex("ff ff ff ff 01 00 00 00 12 00 00 00 01 00"), 'L', 12, h));   // length64 cut
}

TEST(ConnElement, BasicValuesGoOutByTheirWidth) {
  struct Case { Conn_Element* el; char e; const char* payload; } cases[] = {
      {new Conn_BasicTypeElement<unsigned int>(5540007, 13, 0, 0x01020304u), 'L', "04 03 02 01"},
      {new Conn_BasicTypeElement<unsigned int>(5540007, 13, 0, 0x01020304u), 'B', "01 02 03 04"},
      {new Conn_BasicTypeElement<unsigned long long>(2170004, 14, 0, 0x0102030405060708ull), 'L',
       "08 07 06 05 04 03 02 01"},
      {new Conn_BasicTypeElement<unsigned long long>(2170004, 14, 0, 0x0102030405060708ull), 'B',
       "01 02 03 04 05 06 07 08"},
      {new Conn_BasicTypeElement<char>(5540041, 12, 0, '\x01'), 'B', "01"},
  };
  for (const Case& c : cases) {
    Conn_oBufferStream out;
    ASSERT_EQ(0, c.el->SendElement(&out, c.e, false));
    std::string bytes = bytes_of(out);
    ASSERT_EQ(12u + c.el->GetLength(), bytes.size());
    EXPECT_EQ(c.payload, to_hex(bytes.substr(12)));
    delete c.el;
  }
}

TEST(ConnElement, CharValueIsZeroExtended) {
  Conn_BasicTypeElement<char> c(5540041, 12, 0, '\xff');
  EXPECT_EQ(0xFFull, c.GetBasicValue());
  EXPECT_EQ(nullptr, c.GetData());
  EXPECT_FALSE(c.OwnsData());
}

TEST(ConnElement, FixedSizePayloadIsReversedForBigEndian) {
  unsigned v = 0x0A0B0C0D;
  Conn_Element el(4, 5540007, 13, 0, &v, 'L', CONN_DATA_DONT_OWN);
  Conn_oBufferStream out;
  ASSERT_EQ(0, el.SendElement(&out, 'B', false));
  EXPECT_EQ("00 00 00 04 00 54 88 a7 00 0d 00 00 0a 0b 0c 0d", to_hex(bytes_of(out)));
}

TEST(ConnElement, WideUnitsAreSwappedForBigEndian) {
  unsigned short units[] = {0x0061, 0x00e9, 0};
  Conn_WStringTypeElement el(4, 5540008, 0, units, CONN_DATA_DONT_OWN);
  Conn_oBufferStream little, big;
  ASSERT_EQ(0, el.SendElement(&little, 'L', false));
  ASSERT_EQ(0, el.SendElement(&big, 'B', false));
  EXPECT_EQ("61 00 e9 00", to_hex(bytes_of(little).substr(12)));
  EXPECT_EQ("00 61 00 e9", to_hex(bytes_of(big).substr(12)));
}

TEST(ConnElement, OwnershipModes) {
  char text[] = "xyz";
  Conn_Element copy(3, kCommandString, 15, 0, text, 'L', CONN_DATA_DONT_OWN);
  EXPECT_NE(static_cast<void*>(text), copy.GetData());
  EXPECT_TRUE(copy.OwnsData());
  EXPECT_EQ('\0', static_cast<char*>(copy.GetData())[3]);   // string copies are terminated

  Conn_Element none(3, kCommandString, 15, 0, nullptr, 'L', CONN_DATA_DONT_OWN);
  EXPECT_EQ(nullptr, none.GetData());
  EXPECT_FALSE(none.OwnsData());

  char* block = static_cast<char*>(std::malloc(3));
  Conn_Element adopt(3, kCommandString, 15, 0, block, 'L', CONN_DATA_OWN);
  EXPECT_EQ(block, adopt.GetData());
  EXPECT_TRUE(adopt.OwnsData());

  Conn_Element refer(3, kCommandString, 15, 0, text, 'L', CONN_DATA_ASSIGN);
  EXPECT_EQ(static_cast<void*>(text), refer.GetData());
  EXPECT_FALSE(refer.OwnsData());
  refer.ReleaseData();   // not the owner: nothing released
  EXPECT_EQ(static_cast<void*>(text), refer.GetData());
}

TEST(ConnElement, TakeDataOwnershipOnlyOnce) {
  Conn_Element el(4, 7, 18, 0, std::malloc(4), 'L', CONN_DATA_OWN);
  void* data = el.GetData();
  EXPECT_EQ(0, el.TakeDataOwnership());
  EXPECT_EQ(-1, el.TakeDataOwnership());
  EXPECT_EQ(data, el.GetData());
  std::free(data);   // ours now; the element must not release it again (ASan)

  Conn_Element empty(0, 7, 18, 0, nullptr, 'L', CONN_DATA_ASSIGN);
  EXPECT_EQ(0, empty.TakeDataOwnership());
}

TEST(ConnElement, SendKeepsOwnershipAndFlushesOnRequest) {
  char payload[] = "12345678";
  Conn_Element el(8, 7, 18, 0, payload, 'L', CONN_DATA_DONT_OWN);
  Conn_oBufferStream out;
  ASSERT_EQ(0, el.SendElement(&out, 'L', true));
  EXPECT_TRUE(el.OwnsData());   // the element still frees its copy (LSan)
  EXPECT_EQ(20u, out.Size());

  conn_test::FailingOStream failing;
  EXPECT_NE(0, el.SendElement(&failing, 'L', false));
  EXPECT_EQ(1, failing.writes);   // stops after the failed header

  Conn_Element hollow(8, 7, 18, 0, nullptr, 'L', CONN_DATA_ASSIGN);
  conn_test::FailingOStream untouched(10);
  EXPECT_NE(0, hollow.SendElement(&untouched, 'L', false));
  EXPECT_EQ(0, untouched.writes);   // refused before any byte is written
}

TEST(ConnWString, ConversionsRoundTripWithSurrogates) {
  const wchar_t text[] = {L'a', static_cast<wchar_t>(0x10437), L'z', 0};
  for (char e : {'L', 'B'}) {
    unsigned bytes = 0;
    void* wire = Conn_WStringTypeElement::ConvertWStringForSend(text, 0, e, &bytes);
    ASSERT_NE(nullptr, wire);
    EXPECT_EQ(8u, bytes);
    EXPECT_EQ(e == 'L' ? "61 00 01 d8 37 dc 7a 00" : "00 61 d8 01 dc 37 00 7a",
              to_hex(std::string(static_cast<char*>(wire), bytes)));
    wchar_t* back = Conn_WStringTypeElement::ConvertWStringForReceive(wire, bytes, e);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(0, std::wcscmp(text, back));
    std::free(back);
    std::free(wire);
  }
  unsigned bytes = 0;
  void* two = Conn_WStringTypeElement::ConvertWStringForSend(text, 1, 'L', &bytes);
  EXPECT_EQ(2u, bytes);
  std::free(two);
}

TEST(ConnWString, SwapInPlace) {
  unsigned char b[] = {1, 2, 3, 4, 5};
  Conn_WStringTypeElement::Wchar2BytesSwap(b, 5, b);   // the odd byte is left alone
  EXPECT_EQ(0, std::memcmp(b, "\x02\x01\x04\x03\x05", 5));
}
