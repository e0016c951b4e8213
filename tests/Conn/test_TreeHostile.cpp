// Forms built and read in memory by applications that misuse the API:
// section trees emptied while the reader is filling them, lists changed
// while they are walked, elements of every ownership copied and removed,
// every typed read against every stored type, the dictionaries looked up
// with junk, and memory streams pushed past their ends. Each case checks
// what the next operation on the same object does.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "Conn/Conn_App.h"
#include "Conn/Conn_Dictionary.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_FormContainer.h"
#include "Conn/Conn_FormReader.h"
#include "Conn/Conn_FormWriter.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_Msg.h"
#include "Conn/Conn_iBufferStream.h"
#include "Conn/Conn_oBufferStream.h"

namespace {

// Numbers outside the dictionary.
const unsigned kA = 9996001, kB = 9996501, kSec = 9997001, kSec2 = 9997002;

Conn_Element* u32(unsigned name, unsigned v) { return new Conn_BasicTypeElement<unsigned int>(name, 13, 0, v); }

// Every value of kA in `s`, in the order its list hands them out.
std::vector<unsigned long long> values(Conn_FormSection& s, unsigned name = kA) {
  std::vector<unsigned long long> out;
  Conn_ElementContainer* c = s.GetElementContainer(name);
  for (unsigned i = 0; c && i < c->GetNumOfItems(); ++i)
    if (Conn_Element* e = c->GetConnElement(i)) out.push_back(e->GetBasicValue());
  return out;
}

}  // namespace

// The tree classes own raw pointers: a copy would delete everything twice.
static_assert(!std::is_copy_constructible<Conn_FormSection>::value && !std::is_copy_assignable<Conn_FormSection>::value,
              "sections are not copied");
static_assert(!std::is_copy_constructible<Conn_FormContainer>::value, "containers are not copied");
static_assert(!std::is_move_constructible<Conn_ElementContainer>::value, "element lists are not moved");
static_assert(!std::is_copy_constructible<Conn_Element>::value && !std::is_copy_assignable<Conn_Element>::value,
              "elements are not copied");
static_assert(!std::is_copy_constructible<Conn_Form>::value && !std::is_move_constructible<Conn_Form>::value,
              "forms are not copied or moved");

// Emptying the container, or a section the wire is filling, through the
// plain section reset: the next element must land in a live section.
TEST(ConnTreeHostile, ResetWhileFillingKeepsTheFillingSectionAlive) {
  struct Case {
    const char* what;
    int reset;   // 0: the root's ResetSection, 1: the open section's, 2: its parent's
  } cases[] = {{"root", 0}, {"open section", 1}, {"parent of the open section", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conn_FormContainer tree;
    ASSERT_EQ(0, tree.AddSectionStartItem(kSec, 0));
    ASSERT_EQ(0, tree.AddSectionStartItem(kSec2, 0));
    tree.AddElement(u32(kA, 1));
    Conn_FormSection* inner = tree.GetFillingSection();
    Conn_FormSection* outer = inner->GetParent();
    Conn_FormSection* reset = c.reset == 0 ? static_cast<Conn_FormSection*>(&tree) : c.reset == 1 ? inner : outer;
    reset->ResetSection();
    // The filling section is the reset one (still open) or the root.
    Conn_FormSection* filling = tree.GetFillingSection();
    EXPECT_EQ(reset, filling);
    EXPECT_EQ(0, tree.AddElement(u32(kA, 2)));
    EXPECT_EQ((std::vector<unsigned long long>{2}), values(*filling));
    // The sections above the reset one are still open and close in turn;
    // then a stray end is refused and the tree takes the next section.
    for (int i = 0; i < 3 && tree.GetFillingSection() != &tree; ++i)
      EXPECT_EQ(0, tree.AddSectionEndItem(tree.GetFillingSection()->GetName(), 0));
    EXPECT_EQ(&tree, tree.GetFillingSection());
    EXPECT_EQ(-1, tree.AddSectionEndItem(kSec, 0));
    EXPECT_EQ(0, tree.AddSectionStartItem(kSec, 0));
    EXPECT_EQ(0, tree.AddSectionEndItem(kSec, 0));
    EXPECT_EQ(&tree, tree.GetFillingSection());
  }
}

// Walking the element lists while the walk adds, takes and resets.
TEST(ConnTreeHostile, ListsChangedDuringAWalk) {
  Conn_FormSection s(kSec, nullptr);
  for (unsigned n = 0; n < 20; ++n) s.AddConnElement(u32(kA + n, n));   // past the scan size: hashed
  std::vector<unsigned> seen;
  unsigned added = 0;
  s.ForEachCommand([&](unsigned n, Conn_ElementContainer& list) {
    seen.push_back(n);
    // Every visit adds a list of a new number, grows its own list and
    // takes its first element for good.
    s.AddConnElement(u32(kB + added, added));
    ++added;
    list.AddConnElement(u32(n, 100));
    delete list.ReadConnElement(CONN_OWNER_TAKE_ELEMENT);
  });
  // The walk visits the lists that were there when it began, once each.
  ASSERT_EQ(20u, seen.size());
  for (unsigned n = 0; n < 20; ++n) EXPECT_EQ(kA + n, seen[n]);
  for (unsigned n = 0; n < 20; ++n) {
    ASSERT_NE(nullptr, s.GetElementContainer(kB + n));
    EXPECT_EQ((std::vector<unsigned long long>{100}), values(s, kA + n));
  }
  // A walk whose visit empties the section stops there; the section then
  // takes new elements.
  unsigned visits = 0;
  s.ForEachCommand([&](unsigned, Conn_ElementContainer&) {
    ++visits;
    s.ResetSection();
  });
  EXPECT_EQ(1u, visits);
  EXPECT_TRUE(s.KeepsNoElements());
  s.AddConnElement(u32(kA, 5));
  EXPECT_EQ((std::vector<unsigned long long>{5}), values(s));
}

// A wide-string element of an odd byte count sent in the other byte order:
// the whole units are exchanged and the odd last byte goes out as it is,
// never a byte the element does not hold.
TEST(ConnTreeHostile, OddWideElementSendsOnlyItsOwnBytes) {
  const unsigned char held[] = {0x61, 0x00, 0xe9, 0x00, 0x7f};
  for (unsigned length : {1u, 3u, 5u}) {
    SCOPED_TRACE(length);
    Conn_WStringTypeElement el(length, kA, 0, const_cast<unsigned char*>(held), CONN_DATA_DONT_OWN);
    Conn_oBufferStream big;
    ASSERT_EQ(0, el.SendElement(&big, 'B', false));
    std::string payload(big.Data() + 12, big.Size() - 12);
    ASSERT_EQ(length, payload.size());
    for (unsigned i = 0; i + 1 < length; i += 2) {
      EXPECT_EQ(static_cast<char>(held[i + 1]), payload[i]);
      EXPECT_EQ(static_cast<char>(held[i]), payload[i + 1]);
    }
    EXPECT_EQ(static_cast<char>(held[length - 1]), payload[length - 1]);
    // The element is unchanged and sends the same again.
    Conn_oBufferStream again;
    ASSERT_EQ(0, el.SendElement(&again, 'B', false));
    EXPECT_EQ(std::string(big.Data(), big.Size()), std::string(again.Data(), again.Size()));
  }
}

// Elements of each ownership in a tree, handed out each way, then the tree
// reset and refilled: the sanitizer build sees any block freed twice or lost.
TEST(ConnTreeHostile, EveryOwnershipThroughEveryHandOut) {
  static char outside[] = "assigned";
  struct Case {
    CONN_DATA_OWNERSHIP how;
    Conn_OwnerTake take;
    bool callerFrees;   // the caller releases the data it got
  } cases[] = {
      {CONN_DATA_DONT_OWN, CONN_OWNER_TAKE_NONE, false}, {CONN_DATA_DONT_OWN, CONN_OWNER_TAKE_DATA, true},
      {CONN_DATA_DONT_OWN, CONN_OWNER_TAKE_ELEMENT, false}, {CONN_DATA_OWN, CONN_OWNER_TAKE_NONE, false},
      {CONN_DATA_OWN, CONN_OWNER_TAKE_DATA, true},          {CONN_DATA_OWN, CONN_OWNER_TAKE_ELEMENT, false},
      {CONN_DATA_ASSIGN, CONN_OWNER_TAKE_NONE, false},      {CONN_DATA_ASSIGN, CONN_OWNER_TAKE_ELEMENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ownership " << c.how << " take " << c.take);
    Conn_FormContainer tree;
    for (int round = 0; round < 2; ++round) {
      void* data = outside;
      if (c.how == CONN_DATA_OWN) {
        data = std::malloc(8);
        std::memcpy(data, "adopted", 8);
      }
      ASSERT_EQ(0, tree.AddSectionStartItem(kSec, 0));
      tree.AddElement(new Conn_Element(8, kB, 18, 0, data, 'L', c.how));
      tree.AddElement(new Conn_Element(8, kB, 18, 0, outside, 'L', CONN_DATA_DONT_OWN));
      Conn_FormSection* s = tree.GetFillingSection();
      Conn_Element* e = s->ReadElement(kB, c.take);
      ASSERT_NE(nullptr, e);
      void* got = e->GetData();
      EXPECT_EQ(0, std::memcmp(got, c.how == CONN_DATA_OWN ? "adopted" : "assigned", 8));
      if (c.callerFrees) {
        EXPECT_FALSE(e->OwnsData());
        std::free(got);
      }
      if (c.take == CONN_OWNER_TAKE_ELEMENT) {
        // The slot is empty: the list shows nothing there and sends the rest.
        EXPECT_EQ(nullptr, s->GetElementContainer(kB)->GetConnElement(0));
        delete e;
      }
      // The second element is still handed out whole.
      Conn_Element* second = s->ReadElement(kB, CONN_OWNER_TAKE_NONE);
      ASSERT_NE(nullptr, second);
      EXPECT_EQ(0, std::memcmp(second->GetData(), "assigned", 8));
      EXPECT_EQ(nullptr, s->ReadElement(kB, CONN_OWNER_TAKE_NONE));
      ASSERT_EQ(0, tree.AddSectionEndItem(kSec, 0));
      if (round == 0) tree.ResetContainer();   // the second round reuses the tree; the destructor ends it
    }
    EXPECT_EQ(0, std::memcmp(outside, "assigned", 8));   // assigned data is never released or changed
  }
}

// Elements whose data was released or taken: the element holds nothing, a
// send refuses before writing anything, and taking again is harmless.
TEST(ConnTreeHostile, ReleasedOrTakenDataIsNeverSentOrFreedAgain) {
  for (int taken = 0; taken < 2; ++taken) {
    SCOPED_TRACE(taken ? "taken" : "released");
    Conn_Element e(5, kA, 18, 0, const_cast<char*>("bytes"), 'L', CONN_DATA_DONT_OWN);
    void* block = e.GetData();
    if (taken) {
      ASSERT_EQ(0, e.TakeDataOwnership());
      EXPECT_EQ(-1, e.TakeDataOwnership());   // no longer the owner
      e.ReleaseData();                         // not the owner: releases nothing
      EXPECT_EQ(block, e.GetData());
      std::free(block);
    } else {
      e.ReleaseData();
      e.ReleaseData();
      EXPECT_EQ(nullptr, e.GetData());
      EXPECT_EQ(0, e.TakeDataOwnership());   // nothing held: nothing to refuse
      Conn_oBufferStream out;
      EXPECT_NE(0, e.SendElement(&out, 'L', true));
      EXPECT_EQ(0u, out.Size());   // not even the header
    }
  }
}

// Dictionary lookups by number and by symbol with numbers at the edges and
// names that are empty, overlong, prefixes or near misses.
TEST(ConnTreeHostile, DictionaryLookupsOfJunk) {
  const Conn_Dictionary& d = Conn_Dict;
  for (unsigned n : {0u, 1u, 5540000u, 5540045u, 0x7FFFFFFFu, 0x80000000u, UINT_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(nullptr, d.FindName(n));
    EXPECT_STREQ("Unknown name", d.GetName(n));
    EXPECT_EQ(nullptr, d.GetSymbol(n));
    EXPECT_EQ(CONN_DICT_NOT_FOUND, d.CheckNameMatchType(n, CONN_ELEMENTTYPE_LONG, false));
  }
  const std::string overlong(100000, 'C');
  const std::string symbol = d.GetSymbol(5540017);
  const std::string withNul = symbol + std::string(1, '\0') + "x";
  for (const char* name : {"", "C", "Conn_", overlong.c_str(), "conn_elementconn_form_version", "\xff\xfe",
                           withNul.c_str() + withNul.size() - 1}) {
    EXPECT_EQ(0u, d.GetNumber(name)) << name;
  }
  EXPECT_EQ(0u, d.GetNumber(nullptr));
  EXPECT_EQ(0u, d.GetNumber((symbol + " ").c_str()));
  EXPECT_EQ(0u, d.GetNumber(symbol.substr(0, symbol.size() - 1).c_str()));
  EXPECT_EQ(5540017u, d.GetNumber(withNul.c_str()));   // a C text ends at its NUL
  // Every symbol leads back to its own number and type.
  for (unsigned n = 5540001; n <= 5540044; ++n) {
    ASSERT_NE(nullptr, d.GetSymbol(n)) << n;
    EXPECT_EQ(n, d.GetNumber(d.GetSymbol(n)));
    EXPECT_EQ(CONN_DICT_MATCH, d.CheckNameMatchType(n, static_cast<unsigned>(d.FindName(n)->type), false));
  }
}

namespace {

enum Stored { kChar, kLong, kInt64, kText, kWide, kBlock, kMarker, kStoredCount };
enum Getter { gChar, gBool, gInt, gLong, gU32, gI64, gU32Default, gText, gRWText, gWide, gBlock, gBlockInto, kGetters };

// One form holding kA as `stored`, then kB = 77; then a second form with kA = 5.
void write_pair(Conn_MemorySession& s, Stored stored) {
  char text[] = {'a', 'b', '\0', 'c'};   // an embedded NUL travels too
  wchar_t wide[] = {L'x', static_cast<wchar_t>(0x1F600), 0};
  unsigned char block[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  {
    int st = -1;
    Conn_AppWriter w(&s, st);
    ASSERT_EQ(0, st);
    int rc = 0;
    switch (stored) {
      case kChar: rc = w.WriteCharValue(kA, 200, 0); break;
      case kLong: rc = w.WriteLongValue(kA, 0xDEADBEEFu, 0); break;
      case kInt64: rc = w.WriteInt64Value(kA, 0x1234567800000005ull, 0); break;
      case kText: rc = w.WriteStringValueWithLength(kA, text, 4, CONN_DATA_DONT_OWN, 0); break;
      case kWide: rc = w.WriteWideStringValue(kA, wide, CONN_DATA_DONT_OWN, 0); break;
      case kBlock: rc = w.WriteBinaryValue(kA, block, 9, CONN_DATA_DONT_OWN, 0); break;
      case kMarker: rc = w.WriteRawElementName(kA, nullptr, 0, CONN_ELEMENTTYPE_NULL, 0, CONN_DATA_DONT_OWN); break;
      default: break;
    }
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, w.WriteLongValue(kB, 77, 0));
  }
  int st = -1;
  Conn_AppWriter w(&s, st);
  ASSERT_EQ(0, w.WriteLongValue(kA, 5, 0));
}

}  // namespace

// Every typed read against every stored type: a number is read at the
// getter's width (cut or zero-extended, as the wire's integers are
// unsigned), a text, wide text or block only by a getter of its kind, and
// every other read fails with a type error and hands out nothing. After
// each, the next element and the next form read normally.
TEST(ConnTreeHostile, EveryGetterAgainstEveryStoredType) {
  const unsigned long long numbers[] = {200, 0xDEADBEEFu, 0x1234567800000005ull};
  for (int stored = 0; stored < kStoredCount; ++stored) {
    for (int getter = 0; getter < kGetters; ++getter) {
      SCOPED_TRACE(testing::Message() << "stored " << stored << " getter " << getter);
      Conn_MemorySession s;
      write_pair(s, static_cast<Stored>(stored));
      s.LoopOutputToInput();
      const bool number = stored <= kInt64;
      const unsigned long long v = number ? numbers[stored] : 0;
      bool ok = false;          // what the read must give
      {
        int st = -1;
        Conn_FormReader r(&s, st);
        ASSERT_EQ(0, st);
        int rc = -1;
        unsigned long long got = 0;
        unsigned long long length = 0;
        switch (getter) {
          case gChar: { char c = 1; rc = r.ReadCharValue(kA, c); got = static_cast<unsigned char>(c); ok = number;
                        if (ok) { EXPECT_EQ(v & 0xFF, got); } break; }
          case gBool: { bool b = false; rc = r.ReadBoolValue(kA, b); ok = number; if (ok) { EXPECT_EQ((v & 0xFF) != 0, b); } break; }
          case gInt: { int i = 1; rc = r.ReadIntValue(kA, i); ok = number; if (ok) { EXPECT_EQ(static_cast<int>(v & 0xFFFFFFFFu), i); } break; }
          case gLong: { long l = 1; rc = r.ReadLongValue(kA, l); ok = number;
                        if (ok) { EXPECT_EQ(static_cast<long>(static_cast<int>(v & 0xFFFFFFFFu)), l); } break; }
          case gU32: { unsigned u = 1; rc = r.ReadU32Value(kA, u); ok = number; if (ok) { EXPECT_EQ(v & 0xFFFFFFFFu, u); } break; }
          case gI64: { unsigned long long u = 1; rc = r.ReadInt64Value(kA, u); ok = number; if (ok) { EXPECT_EQ(v, u); } break; }
          case gU32Default: { unsigned u = 1; rc = r.ReadU32ValueWithDefault(kA, u, 42); ok = number;
                              if (ok) { EXPECT_EQ(v & 0xFFFFFFFFu, u); } break; }
          case gText: { char* t = nullptr; unsigned n = 0; rc = r.ReadStringValue(kA, &t, &n); ok = stored == kText;
                        if (ok) { EXPECT_EQ(4u, n); EXPECT_EQ(0, std::memcmp(t, "ab\0c", 5)); }
                        else { EXPECT_EQ(nullptr, t); }
                        std::free(t); break; }
          case gRWText: { RWCString t("kept"); rc = r.ReadStringValue(kA, t); ok = stored == kText;
                          if (ok) { EXPECT_EQ(std::string("ab\0c", 4), std::string(t.data(), t.length())); }
                          break; }
          case gWide: { wchar_t* t = nullptr; unsigned n = 0; rc = r.ReadWideStringValue(kA, &t, &n); ok = stored == kWide;
                        if (ok) {   // three units on the wire, two host characters
                          ASSERT_NE(nullptr, t); EXPECT_EQ(2u, n);
                          EXPECT_EQ(L'x', t[0]); EXPECT_EQ(0x1F600, static_cast<int>(t[1])); EXPECT_EQ(0, t[2]);
                        }
                        else { EXPECT_EQ(nullptr, t); }
                        std::free(t); break; }
          case gBlock: { void* b = nullptr; rc = r.ReadBinaryValue(kA, &b, length);
                         ok = stored >= kText;   // any payload is bytes; a marker is none
                         const unsigned long long want[] = {4, 6, 9, 0};
                         if (ok) { EXPECT_EQ(want[stored - kText], length); }
                         else { EXPECT_EQ(nullptr, b); }
                         std::free(b); break; }
          case gBlockInto: { char b[6] = {}; rc = r.ReadBinaryValueIntoBuff(kA, b, length, 5);
                             ok = stored == kText || stored == kMarker;   // the wide (6) and block (9) do not fit 5
                             if (stored == kWide || stored == kBlock) { EXPECT_EQ(CONN_ERR_BUFFER_TOO_SMALL, s.GetError()); }
                             EXPECT_EQ('\0', b[5]);   // nothing past the buffer
                             break; }
          default: break;
        }
        if (ok) {
          EXPECT_EQ(0, rc);
        } else {
          EXPECT_NE(0, rc);
          EXPECT_NE(CONN_ERR_NONE, s.GetError());
        }
        unsigned next = 0;
        EXPECT_EQ(0, r.ReadU32Value(kB, next));
        EXPECT_EQ(77u, next);
      }
      int st = -1;
      Conn_FormReader r(&s, st);
      unsigned second = 0;
      EXPECT_EQ(0, r.ReadU32Value(kA, second));
      EXPECT_EQ(5u, second);
      EXPECT_EQ(0, r.ReadFormToEnd());
    }
  }
}

// Sections walked wrongly by the reading application: exits with none
// entered, entries past the last one, reads past a section's last element,
// and after the form's end; then the unbalanced forms a careless writer
// produces, each followed by a sound form on the same session.
TEST(ConnTreeHostile, SectionsWalkedWrongly) {
  Conn_MemorySession s;
  int st = -1;
  {
    Conn_AppWriter w(&s, st);
    for (unsigned v : {1u, 2u}) {
      ASSERT_EQ(0, w.WriteSectionStartItem(kSec, 0));
      ASSERT_EQ(0, w.WriteLongValue(kA, v, 0));
      ASSERT_EQ(0, w.WriteSectionEndItem(kSec, 0));
    }
    ASSERT_EQ(0, w.WriteLongValue(kA, 3, 0));
  }
  s.LoopOutputToInput();
  {
    Conn_FormReader r(&s, st);
    unsigned v = 0;
    EXPECT_NE(0, r.ExitSection());   // none entered
    ASSERT_EQ(0, r.ReadSection(kSec));
    ASSERT_EQ(0, r.ReadU32Value(kA, v));
    EXPECT_EQ(1u, v);
    EXPECT_NE(0, r.ReadU32Value(kA, v));   // the section has no second one: the root's stays unread
    EXPECT_EQ(CONN_ERR_NOT_FOUND, s.GetError());
    ASSERT_EQ(0, r.ExitSection());
    EXPECT_NE(0, r.ExitSection());   // already at the root
    ASSERT_EQ(0, r.ReadSection(kSec));
    ASSERT_EQ(0, r.ReadU32Value(kA, v));
    EXPECT_EQ(2u, v);
    ASSERT_EQ(0, r.ExitSection());
    EXPECT_NE(0, r.ReadSection(kSec));   // both entered already
    EXPECT_NE(0, r.ReadSection(0));
    EXPECT_NE(0, r.ReadSection(UINT_MAX));
    ASSERT_EQ(0, r.ReadU32Value(kA, v));
    EXPECT_EQ(3u, v);
    EXPECT_EQ(0, r.ReadFormToEnd());
    EXPECT_NE(0, r.ReadSection(kSec));
    EXPECT_NE(0, r.ReadU32Value(kA, v));
  }

  // Forms whose sections do not nest: a stray end, an end of another
  // section, sections left open. The reader refuses each with a section
  // error and the next form reads whole.
  struct Bad {
    const char* what;
    std::vector<std::pair<int, unsigned>> items;   // 0 open, 1 close, 2 element
  } bad[] = {
      {"end with none open", {{1, kSec}, {2, 1}}},
      {"end of another section", {{0, kSec}, {0, kSec2}, {1, kSec}, {2, 1}}},
      {"left open", {{0, kSec}, {2, 1}}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    Conn_MemorySession m;
    {
      Conn_AppWriter w(&m, st);
      for (const auto& item : b.items) {
        int rc = item.first == 0   ? w.WriteSectionStartItem(item.second, 0)
                 : item.first == 1 ? w.WriteSectionEndItem(item.second, 0)
                                   : w.WriteLongValue(kA, item.second, 0);
        ASSERT_EQ(0, rc);
      }
    }
    {
      Conn_AppWriter w(&m, st);
      ASSERT_EQ(0, w.WriteLongValue(kA, 9, 0));
    }
    m.LoopOutputToInput();
    {
      Conn_FormReader r(&m, st);
      EXPECT_NE(0, r.ReadFormToEnd());
      EXPECT_EQ(CONN_ERR_SECTION_END, m.GetError());
    }
    Conn_FormReader r(&m, st);
    unsigned v = 0;
    ASSERT_EQ(0, r.ReadU32Value(kA, v));
    EXPECT_EQ(9u, v);
    EXPECT_EQ(0, r.ReadFormToEnd());
  }
}

// Memory streams pushed past their ends: output grown from its own bytes
// many times over, written after its bytes were handed out; input read past
// its end, then read again.
TEST(ConnTreeHostile, MemoryStreamsPastTheirEnds) {
  Conn_oBufferStream out;
  ASSERT_EQ(0, out.Write(const_cast<char*>("0123456789"), 10, CONN_DATA_DONT_OWN, nullptr));
  // Each write appends the whole content to itself: the storage moves
  // while its own bytes are the source.
  std::string expect = "0123456789";
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(0, out.Write(const_cast<char*>(out.Data()), out.Size(), CONN_DATA_DONT_OWN, nullptr));
    expect += expect;
  }
  ASSERT_EQ(expect.size(), out.Size());
  EXPECT_EQ(expect, std::string(out.Data(), out.Size()));
  // A part of the content, from its middle.
  ASSERT_EQ(0, out.Write(const_cast<char*>(out.Data()) + 3, 4, CONN_DATA_DONT_OWN, nullptr));
  expect += "3456";
  char* bytes = nullptr;
  unsigned long length = 0;
  out.Dump(&bytes, length);
  ASSERT_EQ(expect.size(), length);
  EXPECT_EQ(expect, std::string(bytes, length));
  // Handed out: later writes fail (an owned block is still released) and
  // the handed-out bytes stay as they were.
  void* owned = std::malloc(4);
  EXPECT_NE(0, out.Write(owned, 4, CONN_DATA_OWN, nullptr));
  EXPECT_NE(0, out.Write(const_cast<char*>("x"), 1, CONN_DATA_DONT_OWN, nullptr));
  EXPECT_EQ(expect, std::string(bytes, length));

  // Input over those bytes: an exact read, a read one past the end, then
  // the next reads.
  Conn_iBufferStream in(bytes, expect.size());
  std::vector<char> got(expect.size() + 1, '#');
  ASSERT_EQ(0, in.Read(got.data(), 10));
  EXPECT_EQ(0, std::memcmp(got.data(), "0123456789", 10));
  EXPECT_EQ(0, in.FoundEOF());
  EXPECT_NE(0, in.Read(got.data(), in.Remaining() + 1));   // one past the end fails
  EXPECT_EQ(1, in.FoundEOF());
  EXPECT_EQ(0u, in.Remaining());
  EXPECT_EQ('#', got[expect.size() - 10]);   // nothing beyond what was there
  EXPECT_NE(0, in.Read(got.data(), 1));
  EXPECT_EQ(0, in.Read(got.data(), 0));   // nothing asked, nothing failed
  EXPECT_NE(0, in.Read(got.data(), ULLONG_MAX));
  std::free(bytes);

  // Lengths no int holds and negative ones make a stream whose reads fail.
  char one[1] = {'z'};
  for (long long bad : {-1LL, static_cast<long long>(INT_MAX) + 1, LLONG_MIN}) {
    SCOPED_TRACE(bad);
    Conn_iBufferStream refused(one, bad);
    char c = 0;
    EXPECT_NE(0, refused.Read(&c, 1));
    EXPECT_EQ(0, c);
  }
}

// Element and section numbers at the edges of their range, in a section
// small enough to be scanned and in one large enough to be hashed; a
// section cannot be added below itself or its own sub-sections.
TEST(ConnTreeHostile, NumbersAtTheEdgesAndSectionsAddedWrongly) {
  const unsigned edges[] = {0u, 1u, 0x7FFFFFFFu, 0x80000000u, UINT_MAX - 1, UINT_MAX};
  for (unsigned filler : {0u, 200u}) {
    SCOPED_TRACE(filler);
    Conn_FormSection s(kSec, nullptr);
    for (unsigned i = 0; i < filler; ++i) s.AddConnElement(u32(kB + i, i));
    for (unsigned round = 0; round < 3; ++round)
      for (unsigned n : edges) s.AddConnElement(u32(n, n ^ round));
    for (unsigned n : edges) {
      Conn_ElementContainer* list = s.GetElementContainer(n);
      ASSERT_NE(nullptr, list) << n;
      ASSERT_EQ(3u, list->GetNumOfItems());
      EXPECT_EQ(nullptr, list->GetConnElement(UINT_MAX));
      for (unsigned round = 0; round < 3; ++round) {
        Conn_Element* e = s.ReadElement(n, CONN_OWNER_TAKE_NONE);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(n, e->GetNameNumber());
        EXPECT_EQ(static_cast<unsigned long long>(n ^ round), e->GetBasicValue());
      }
      EXPECT_EQ(nullptr, s.ReadElement(n, CONN_OWNER_TAKE_ELEMENT));
      EXPECT_EQ(3u, list->GetCurrrentItem());   // a read past the end does not move on
    }
    for (unsigned absent : {2u, kA, UINT_MAX - 2}) {
      EXPECT_EQ(nullptr, s.GetElementContainer(absent));
      EXPECT_EQ(nullptr, s.ReadElement(absent, CONN_OWNER_TAKE_ELEMENT));
      EXPECT_EQ(nullptr, s.ReadSection(absent));
    }
  }

  // A tree root -> a -> b: adding a section to itself, to one of its own
  // sub-sections, or a null one is refused and leaves the tree as it was.
  Conn_FormContainer tree;
  ASSERT_EQ(0, tree.AddSectionStartItem(kSec, 0));
  ASSERT_EQ(0, tree.AddSectionStartItem(kSec2, 0));
  Conn_FormSection* b = tree.GetFillingSection();
  Conn_FormSection* a = b->GetParent();
  EXPECT_EQ(-1, a->AddSectionElement(a));
  EXPECT_EQ(-1, b->AddSectionElement(a));
  EXPECT_EQ(-1, b->AddSectionElement(&tree));
  EXPECT_EQ(-1, a->AddSectionElement(nullptr));
  // A section already held is not added a second time, to its own parent
  // or anywhere else (it would be deleted twice).
  EXPECT_EQ(-1, a->AddSectionElement(b));
  EXPECT_EQ(-1, tree.AddSectionElement(b));
  EXPECT_EQ(-1, tree.AddSectionElement(a));
  Conn_FormContainer other;
  EXPECT_EQ(-1, other.AddSectionElement(a));
  EXPECT_TRUE(other.KeepsNoSections());
  // One made by the application naming its parent is added once.
  Conn_FormSection* made = new Conn_FormSection(kSec, &tree);
  EXPECT_EQ(0, tree.AddSectionElement(made));
  EXPECT_EQ(-1, tree.AddSectionElement(made));
  EXPECT_EQ(2u, tree.GetSectionContainer(kSec)->GetNumOfItems());
  EXPECT_EQ(-1, b->AddConnElement(nullptr));
  EXPECT_EQ(&tree, a->GetParent());
  EXPECT_EQ(a, b->GetParent());
  EXPECT_EQ(1u, a->GetDepth());
  EXPECT_EQ(2u, b->GetDepth());
  EXPECT_EQ(nullptr, tree.GetParent());
  EXPECT_EQ(1u, a->GetSectionContainer(kSec2)->GetNumOfItems());
  EXPECT_EQ(nullptr, b->GetSectionContainer(kSec));
  ASSERT_EQ(0, tree.AddSectionEndItem(kSec2, 0));
  ASSERT_EQ(0, tree.AddSectionEndItem(kSec, 0));
  EXPECT_EQ(-1, tree.AddSectionEndItem(Conn_ElementConn_Start_Message, 0));   // the root is not closed
  EXPECT_EQ(&tree, tree.GetFillingSection());
}

// Wide texts with broken UTF-16: any sequence of units read from a peer
// comes back as the same units when sent on; host characters that are no
// Unicode character go out as U+FFFD, lone surrogates as they are.
TEST(ConnTreeHostile, BrokenWideTextsKeepTheirUnits) {
  const std::vector<std::vector<uint16_t>> sequences = {
      {0xD800},                  // lone high
      {0xDC00},                  // lone low
      {0xDC00, 0xD800},          // a pair in the wrong order
      {0xD800, 0xD800, 0xDC00},  // a high, then a whole pair
      {0xDBFF, 0xDFFF, 0x0041},  // the last character of all, then A
      {0x0041, 0xD83D},          // a high cut off at the end
      {0xFFFF, 0xFEFF, 0xFFFE},
  };
  for (char e : {'L', 'B'}) {
    for (const auto& units : sequences) {
      SCOPED_TRACE(testing::Message() << e << " " << units.size() << " units from " << std::hex << units[0]);
      std::string wire;
      for (uint16_t u : units) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        wire += e == 'L' ? std::string{lo, hi} : std::string{hi, lo};
      }
      wchar_t* host = Conn_WStringTypeElement::ConvertWStringForReceive(wire.data(), wire.size(), e);
      ASSERT_NE(nullptr, host);
      unsigned bytes = 0;
      void* again = Conn_WStringTypeElement::ConvertWStringForSend(host, 0, e, &bytes);
      ASSERT_NE(nullptr, again);
      EXPECT_EQ(wire, std::string(static_cast<char*>(again), bytes));
      std::free(again);
      std::free(host);
    }
  }
  // Through a form: characters beyond U+10FFFF (and negative ones) are
  // replaced, the rest arrive unchanged, and the next element follows.
  wchar_t text[] = {static_cast<wchar_t>(0x110000), L'a', static_cast<wchar_t>(-1), static_cast<wchar_t>(0xDFFF),
                    static_cast<wchar_t>(0x10FFFF), 0};
  Conn_MemorySession s;
  int st = -1;
  {
    Conn_AppWriter w(&s, st);
    ASSERT_EQ(0, w.WriteWideStringValue(kA, text, CONN_DATA_DONT_OWN, 0));
    ASSERT_EQ(0, w.WriteLongValue(kB, 7, 0));
  }
  s.LoopOutputToInput();
  Conn_FormReader r(&s, st);
  wchar_t* got = nullptr;
  unsigned chars = 0;
  ASSERT_EQ(0, r.ReadWideStringValue(kA, &got, &chars));
  ASSERT_EQ(5u, chars);
  const wchar_t want[] = {0xFFFD, L'a', 0xFFFD, static_cast<wchar_t>(0xDFFF), static_cast<wchar_t>(0x10FFFF), 0};
  EXPECT_EQ(0, std::memcmp(want, got, sizeof want));
  std::free(got);
  unsigned v = 0;
  EXPECT_EQ(0, r.ReadU32Value(kB, v));
  EXPECT_EQ(7u, v);
}

// Texts that are empty, hold NULs, are long or are no valid UTF-8, written
// each way and read back each way: the bytes arrive as they were given,
// every read reports the length it delivered, and the next text follows.
TEST(ConnTreeHostile, AwkwardTextsArriveByteForByte) {
  const std::string texts[] = {std::string(), std::string("\0", 1), std::string("a\0b\0", 4),
                               std::string("\xff\xfe\xc0\x80\xed\xa0\x80", 7), std::string(1 << 20, 'L') + "end"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.size());
    Conn_MemorySession s;
    int st = -1;
    {
      Conn_AppWriter w(&s, st);
      RWCString rw(t.data(), t.size());
      ASSERT_EQ(0, w.WriteStringValue(kA, rw, CONN_DATA_OWN, 0));   // a string's own bytes are never handed over
      ASSERT_EQ(0, w.WriteStringValueWithLength(kA, const_cast<char*>(t.data()), t.size(), CONN_DATA_DONT_OWN, 0));
      ASSERT_EQ(0, w.WriteStringValue(kA, t.c_str(), CONN_DATA_DONT_OWN, 0));   // a C text ends at its NUL
      ASSERT_EQ(t, std::string(rw.data(), rw.length()));
    }
    s.LoopOutputToInput();
    Conn_FormReader r(&s, st);
    RWCString first("previous");
    ASSERT_EQ(0, r.ReadStringValue(kA, first));
    EXPECT_EQ(t, std::string(first.data(), first.length()));
    char* second = nullptr;
    unsigned length = 99;
    ASSERT_EQ(0, r.ReadStringValue(kA, &second, &length));
    ASSERT_NE(nullptr, second);
    ASSERT_EQ(t.size(), length);
    EXPECT_EQ(t, std::string(second, length));
    EXPECT_EQ('\0', second[length]);
    std::free(second);
    void* third = nullptr;
    unsigned long long bytes = 0;
    ASSERT_EQ(0, r.ReadBinaryValue(kA, &third, bytes));
    EXPECT_EQ(std::strlen(t.c_str()), bytes);
    if (bytes) { EXPECT_EQ(0, std::memcmp(third, t.c_str(), bytes)); }
    std::free(third);
    EXPECT_NE(0, r.ReadStringValue(kA, first));   // all three taken
    EXPECT_EQ(t, std::string(first.data(), first.length()));   // a failed read leaves the text as it was
    EXPECT_EQ(0, r.ReadFormToEnd());
  }
}

// Command identifiers that are empty, long, no valid text, or near misses
// of the table's: written, read back each way and validated; a command of
// the table carries its version, any other none.
TEST(ConnTreeHostile, CommandIdentifiersOfJunk) {
  Conn_CmdIdDictionary* d = Conn_CmdIdDictionary::GetInstance();
  const std::string overlong(100000, 'Q');
  for (const char* near : {"", "sync_request", "SYNC_REQUES", "SYNC_REQUEST ", " SYNC_REQUEST", "SYNC_REQUESTS",
                           "CONNECT_", overlong.c_str(), "\xff\xfe"}) {
    EXPECT_EQ(-1, d->GetCommandIdVersion(near)) << near;
  }
  EXPECT_EQ(-1, d->GetCommandIdVersion(static_cast<const char*>(nullptr)));
  RWCString withNul("SYNC_REQUEST\0", 13);
  EXPECT_EQ(-1, d->GetCommandIdVersion(withNul));   // compared whole, not up to the NUL
  RWCString exact("SYNC_REQUEST");
  EXPECT_EQ(1, d->GetCommandIdVersion(exact));
  EXPECT_EQ(80u, d->Size());

  for (const std::string& id : {std::string("SYNC_REQUEST"), std::string(), std::string("QUERY___"), overlong,
                                std::string("\xff\xfe\x80", 3), std::string("SYNC_REQUEST\n")}) {
    SCOPED_TRACE(id.size());
    const bool known = d->GetCommandIdVersion(id.c_str()) >= 0;
    Conn_MemorySession s;
    int st = -1;
    for (int i = 0; i < 5; ++i) {
      Conn_AppWriter w(&s, st);
      ASSERT_EQ(0, st);
      ASSERT_EQ(0, w.WriteCommandID(id.c_str()));
      ASSERT_EQ(0, w.WriteLongValue(kA, static_cast<unsigned>(i), 0));
    }
    s.LoopOutputToInput();
    {
      // As plain elements: the text, and the version exactly when the command is known.
      Conn_FormReader r(&s, st);
      RWCString text;
      ASSERT_EQ(0, r.ReadStringValue(Conn_ElementConn_Command_String, text));
      EXPECT_EQ(id, std::string(text.data(), text.length()));
      unsigned version = 0;
      EXPECT_EQ(known ? 0 : -1, r.ReadU32Value(Conn_ElementConn_Form_Version, version));
      EXPECT_EQ(known ? 1u : 0u, version);
    }
    {
      Conn_AppReader r(&s, st);
      char* got = nullptr;
      ASSERT_EQ(0, r.ReadCommandID(&got));
      ASSERT_NE(nullptr, got);
      EXPECT_EQ(id, got);
      std::free(got);
      unsigned v = 9;
      EXPECT_EQ(0, r.ReadU32Value(kA, v));
      EXPECT_EQ(1u, v);
    }
    {
      Conn_AppReader r(&s, st);
      EXPECT_EQ(0, r.ReadAndValidateCommandId(id.c_str()));
    }
    {
      Conn_AppReader r(&s, st);
      EXPECT_EQ(-1, r.ReadAndValidateCommandId((id + "x").c_str()));
      EXPECT_EQ(CONN_ERR_CMD_ID_MISMATCH, s.GetError());
    }
    Conn_AppReader r(&s, st);
    RWCString got("before");
    ASSERT_EQ(0, r.ReadCommandID(got));
    EXPECT_EQ(id, std::string(got.data(), got.length()));
    unsigned v = 9;
    EXPECT_EQ(0, r.ReadU32Value(kA, v));
    EXPECT_EQ(4u, v);
  }
}

// Elements made with lengths no copy can hold, or with nothing to copy:
// they hold no data, refuse to be sent before writing a byte, and the
// stream takes the next element whole.
TEST(ConnTreeHostile, ElementsWithImpossibleLengths) {
  char bytes[] = "abcd";
  struct Case {
    unsigned long long length;
    void* data;
    unsigned type;
  } cases[] = {
      {ULLONG_MAX, bytes, CONN_ELEMENTTYPE_STRING},        // no room for the terminator
      {ULLONG_MAX - 1, bytes, CONN_ELEMENTTYPE_WIDE_STRING},
      {ULLONG_MAX, bytes, CONN_ELEMENTTYPE_BINARY},
      {4, nullptr, CONN_ELEMENTTYPE_BINARY},              // a length without data
      {4, nullptr, CONN_ELEMENTTYPE_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " type " << c.type);
    Conn_Element e(c.length, kA, c.type, 0, c.data, 'L', CONN_DATA_DONT_OWN);
    EXPECT_EQ(nullptr, e.GetData());
    EXPECT_FALSE(e.OwnsData());
    Conn_oBufferStream out;
    for (char order : {'L', 'B'}) EXPECT_NE(0, e.SendElement(&out, order, true));
    EXPECT_EQ(0u, out.Size());
    Conn_BasicTypeElement<unsigned int> next(kB, CONN_ELEMENTTYPE_LONG, 0, 7);
    ASSERT_EQ(0, next.SendElement(&out, 'L', true));
    EXPECT_EQ(16u, out.Size());
  }
  // An empty text is copied as an empty, terminated text and sent as a
  // bare header.
  Conn_StringTypeElement empty(0, kA, 0, bytes, CONN_DATA_DONT_OWN);
  ASSERT_NE(nullptr, empty.GetData());
  EXPECT_NE(static_cast<void*>(bytes), empty.GetData());
  EXPECT_EQ('\0', static_cast<char*>(empty.GetData())[0]);
  Conn_oBufferStream out;
  ASSERT_EQ(0, empty.SendElement(&out, 'B', false));
  EXPECT_EQ(12u, out.Size());
}

// Protocol messages on streams that are missing: invalid, nothing
// written or read, and no crash.
TEST(ConnTreeHostile, ProtocolMessagesWithoutStreams) {
  Conn_Msg out(static_cast<Conn_oStream*>(nullptr), "CONNECT_", nullptr, 'L');
  EXPECT_FALSE(out.IsValid());
  EXPECT_NE(0, out.WriteCommandID());
  Conn_Msg in(static_cast<Conn_iStream*>(nullptr), "CONNECT_", nullptr, 'L');
  EXPECT_FALSE(in.IsValid());
  EXPECT_NE(0, in.ReadCommandID());
  EXPECT_STREQ("", in.GetCommandId());
  char* id = reinterpret_cast<char*>(1);
  EXPECT_NE(0, Conn_Msg::ReadCommandID(static_cast<Conn_Connector*>(nullptr), &id));
  EXPECT_EQ(nullptr, id);
}
