#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Conn/Conn_FormContainer.h"
#include "Conn/Conn_FormReader.h"
#include "Conn/Conn_MemorySession.h"

namespace {

Conn_Element* u32(unsigned name, unsigned v) { return new Conn_BasicTypeElement<unsigned int>(name, 13, 0, v); }

// Reads `bytes` back as a form and returns kA values in the order the root
// and its sections 100/200 give them, as "root:1 s100:2 ..." text.
std::string read_back(const std::string& bytes) {
  std::string framed = std::string("\0\0\0\0\xa1\x88\x54\0\x01\0\0\0", 12) + bytes +
                       std::string("\0\0\0\0\xa2\x88\x54\0\x02\0\0\0", 12);
  Conn_MemorySession s;
  s.SetInput(framed.data(), framed.size(), CONN_DATA_DONT_OWN);
  int status = -1;
  Conn_FormReader r(&s, status);
  std::string out;
  unsigned v = 0;
  while (r.ReadU32Value(7, v) == 0) out += "root:" + std::to_string(v) + " ";
  if (r.ReadSection(100) == 0) {
    while (r.ReadU32Value(7, v) == 0) out += "s100:" + std::to_string(v) + " ";
    if (r.ReadSection(200) == 0) {
      while (r.ReadU32Value(7, v) == 0) out += "s200:" + std::to_string(v) + " ";
      r.ExitSection();
    }
    r.ExitSection();
  }
  if (r.ReadFormToEnd() != 0) out += "BAD";
  return out;
}

}  // namespace

TEST(ConnFormContainer, ListsKeepWireOrderAndHandOut) {
  Conn_FormSection s(1, nullptr);
  s.AddConnElement(u32(7, 1));
  s.AddConnElement(u32(9, 2));
  s.AddConnElement(u32(7, 3));
  ASSERT_EQ(2u, s.GetElementContainer(7)->GetNumOfItems());
  EXPECT_EQ(1u, s.GetElementContainer(9)->GetNumOfItems());
  Conn_Element* a = s.ReadElement(7, CONN_OWNER_TAKE_ELEMENT);   // slot emptied: deleted here
  EXPECT_EQ(1u, a->GetBasicValue());
  delete a;
  EXPECT_EQ(3u, s.ReadElement(7, CONN_OWNER_TAKE_NONE)->GetBasicValue());
  EXPECT_EQ(nullptr, s.ReadElement(7, CONN_OWNER_TAKE_NONE));
  EXPECT_EQ(nullptr, s.GetElementContainer(7)->GetConnElement(5));
}

TEST(ConnFormContainer, RefusedDataOwnershipIsReported) {
  Conn_FormSection s(1, nullptr);
  static char outside[4] = {1, 2, 3, 4};
  s.AddConnElement(new Conn_Element(4, 7, 18, 0, outside, 'L', CONN_DATA_ASSIGN));
  EXPECT_EQ(nullptr, s.ReadElement(7, CONN_OWNER_TAKE_DATA));   // caller must not free `outside`
  EXPECT_NE(nullptr, s.ReadElement(7, CONN_OWNER_TAKE_NONE));    // still there, position kept
}

TEST(ConnFormContainer, ManyNumbersAndDeepTrees) {
  Conn_FormContainer c;
  for (unsigned i = 0; i < 5000; ++i) c.AddElement(u32(i * 101, i));
  for (unsigned i = 0; i < 5000; ++i) ASSERT_EQ(i, c.ReadElement(i * 101, CONN_OWNER_TAKE_NONE)->GetBasicValue());
  for (unsigned i = 0; i < Conn_FormSection::kMaxSectionDepth; ++i) ASSERT_EQ(0, c.AddSectionStartItem(10, 0));
  EXPECT_EQ(-1, c.AddSectionStartItem(10, 0));
  EXPECT_EQ(-1, c.AddSectionEndItem(20, 0));   // not the open section
  EXPECT_EQ(0, c.AddSectionEndItem(10, 0));
  c.ResetContainer();                           // iterative teardown
  EXPECT_EQ(-1, c.AddSectionEndItem(5540001, 0));   // the root cannot be closed
  // A caller-built tree cannot go beyond the limit either.
  Conn_FormSection* chain = new Conn_FormSection(1, nullptr);
  Conn_FormSection* tip = chain;
  for (unsigned i = 0; i < Conn_FormSection::kMaxSectionDepth; ++i) {
    Conn_FormSection* n = new Conn_FormSection(1, nullptr);
    ASSERT_EQ(0, tip->AddSectionElement(n));
    tip = n;
  }
  EXPECT_EQ(-1, c.AddSectionElement(chain));
  delete chain;
}

TEST(ConnFormContainer, SendingAgainSendsNothingTwice) {
  Conn_FormContainer c;
  c.AddSectionStartItem(100, 0);
  c.AddElement(u32(7, 1));
  c.AddSectionEndItem(100, 0);
  Conn_FormSection* s = c.GetSectionContainer(100)->GetSection(0);
  Conn_MemorySession out;
  ASSERT_EQ(0, s->SendSection(out.GetOutputStream(), 'L', false));
  unsigned long long once = out.GetOutputLength();
  ASSERT_EQ(0, s->SendSection(out.GetOutputStream(), 'L', false));
  EXPECT_EQ(once, out.GetOutputLength());
  EXPECT_EQ("s100:1 ", read_back(std::string(out.GetOutputData(), out.GetOutputLength())));
}

TEST(ConnFormContainer, ForwardingWhileReadingKeepsItemsInTheirSections) {
  // The tree is sent while still being filled: section 100 (with 200 inside)
  // is open; what arrives later must land in the right sections.
  Conn_FormContainer c;
  Conn_MemorySession out;
  Conn_oHandleStream* o = out.GetOutputStream();
  c.AddSectionStartItem(100, 0);
  c.AddElement(u32(7, 1));
  c.AddSectionStartItem(200, 0);
  c.AddElement(u32(7, 2));
  Conn_FormSection* s100 = c.GetSectionContainer(100)->GetSection(0);
  Conn_SectionContainer* list = c.GetSectionContainer(100);
  ASSERT_EQ(0, list->SendSectionContainer(o, 'L', false));   // partial: no end items yet
  c.AddElement(u32(7, 3));                                    // still in 200
  c.AddSectionEndItem(200, 0);
  c.AddElement(u32(7, 4));                                    // back in 100
  ASSERT_EQ(0, list->SendSectionContainer(o, 'L', false));   // partial again: 100 still open
  c.AddSectionEndItem(100, 0);
  ASSERT_EQ(0, list->SendSectionContainer(o, 'L', false));   // closes 100
  EXPECT_FALSE(s100->IsOpenOnWire());
  EXPECT_EQ("s100:1 s100:4 s200:2 s200:3 ", read_back(std::string(out.GetOutputData(), out.GetOutputLength())));
}
