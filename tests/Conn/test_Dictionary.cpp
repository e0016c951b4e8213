/*
 * Checks the element dictionary, the table that maps a number to its type, description, symbol and
 * version, and the encoders that enforce those types. The expected contents are written out here
 * as group counts and a list of typed elements, and most tests walk the same range of numbers,
 * group * 10000 + index, asking the dictionary about each. The last test goes further and writes
 * and reads real forms, to show that the writer and the reader refuse exactly the types the
 * dictionary calls a mismatch.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "Conn/Conn_App.h"
#include "Conn/Conn_Dictionary.h"
#include "Conn/Conn_MemorySession.h"

namespace {

// Elements per group code (number / 10000), as the system's element list
// gives them.
const std::map<unsigned, int> kGroupCounts = {
    {2, 24},   {6, 1},    {10, 22},  {89, 6},   {90, 111}, {97, 2},   {189, 3},  {194, 1},  {197, 1},
    {217, 7},  {333, 4},  {370, 10}, {399, 2},  {400, 7},  {435, 14}, {502, 16}, {510, 16}, {552, 3},
    {553, 4},  {554, 44}, {555, 6},  {556, 89}, {560, 31}, {565, 8},  {567, 42}, {574, 20}, {579, 30}};

// One expected entry. The description may be null where a test compares only number and type.
struct Typed {
  unsigned number;
  unsigned type;
  const char* description;
};

// The elements this library reads or writes itself, with their types.
const Typed kLibraryElements[] = {
    {1970002, 15, "Signed Security Token"},   {5540001, 1, "Start Conn Message"},
    {5540002, 2, "End Conn Message"},         {5540003, 3, "Start Conn message Section"},
    {5540004, 4, "End Conn message Section"}, {5540005, 11, "Last message in response"},
    {5540007, 13, "Command Sent as Long integer"}, {5540008, 16, "User Name"},
    {5540017, 13, "version of current message"},   {5540021, 18, "ping generic binary data"},
    {5540033, 15, "ping latency server time"},     {5540041, 12, "determines if part of multisocket"},
    {5540044, 13, "total number of sockets in the connection"},
    {5740002, 15, "Token Target Grid Name"},   {5740018, 13, "Token Debug Session ID"},
    {5740021, 15, "Token Encrypted Key"},
};

}  // namespace

// The per-group counts add up to 524. As Size() must give the same number, an entry outside these
// groups or index ranges would show up as a difference between Size() and the total.
TEST(ConnDictionary, HoldsEveryNumberOfEveryGroup) {
  Conn_Dictionary& d = Conn_Dict;
  EXPECT_EQ(524, d.Size());
  std::map<unsigned, int> seen;
  int total = 0;
  // Indices start at 1 or 2 and no group reaches 200 entries.
  for (const auto& g : kGroupCounts)
    for (unsigned i = 0; i < 200; ++i)
      if (d.FindName(g.first * 10000 + i)) {
        // A key appears in the map only once a number is found, so a group that is missing
        // altogether also makes the maps differ.
        ++seen[g.first];
        ++total;
      }
  EXPECT_EQ(kGroupCounts, seen);
  EXPECT_EQ(524, total);
}

TEST(ConnDictionary, LibraryElementsHaveTheirTypes) {
  for (const Typed& t : kLibraryElements) {
    const Conn_Dictionary_element* e = Conn_Dict.FindName(t.number);
    ASSERT_NE(nullptr, e) << t.number;
    EXPECT_EQ(t.type, e->type) << t.number;
    EXPECT_STREQ(t.description, Conn_Dict.GetName(t.number));
    EXPECT_EQ(CONN_DICT_MATCH, Conn_Dict.CheckNameMatchType(t.number, t.type, true));
  }
  int own = 0;
  // Group 554 has no gaps: 5540001 to 5540044 are all present, and 5540045 is the first unknown
  // number after them.
  for (unsigned n = 5540001; n <= 5540044; ++n) own += Conn_Dict.FindName(n) != nullptr;
  EXPECT_EQ(44, own);
}

// Each number must accept its own type and refuse 12, which none of these entries has.
TEST(ConnDictionary, GroupsWithOneTypeCarryIt) {
  const Typed cases[] = {{60002, 13, nullptr},   {970002, 18, nullptr},  {970003, 18, nullptr},
                         {1940002, 18, nullptr}, {3990002, 18, nullptr}, {3990003, 18, nullptr},
                         {5530002, 15, nullptr}, {5530005, 15, nullptr}};
  for (const Typed& t : cases) {
    EXPECT_EQ(CONN_DICT_MATCH, Conn_Dict.CheckNameMatchType(t.number, t.type, true)) << t.number;
    EXPECT_EQ(CONN_DICT_TYPE_MISMATCH, Conn_Dict.CheckNameMatchType(t.number, 12, true)) << t.number;
  }
}

TEST(ConnDictionary, UntypedEntriesAreKnownAndAcceptEveryType) {
  // 20002 and 5560050 are listed without a type: a peer's element of any
  // type must pass, and logs still name them.
  for (unsigned n : {20002u, 5560050u, 5790031u}) {
    const Conn_Dictionary_element* e = Conn_Dict.FindName(n);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(static_cast<unsigned long>(CONN_ELEMENTTYPE_ANY), e->type);
    for (unsigned type : {12u, 13u, 15u, 18u})
      EXPECT_EQ(CONN_DICT_MATCH, Conn_Dict.CheckNameMatchType(n, type, false));
  }
  // This entry gives its symbol as its name too, while 5540002 has the separate description "End
  // Conn Message".
  EXPECT_STREQ("Conn_SM_Error_Code", Conn_Dict.GetName(20002));
  EXPECT_STREQ("Conn_SM_Error_Code", Conn_Dict.GetSymbol(20002));
}

TEST(ConnDictionary, LookupsOfTheEdgeCases) {
  EXPECT_STREQ("End Conn Message", Conn_Dict.GetName(5540002));
  // An unknown number gets a printable text from GetName but null from FindName, so only FindName
  // can tell whether an entry exists.
  EXPECT_STREQ("Unknown name", Conn_Dict.GetName(1));
  EXPECT_EQ(nullptr, Conn_Dict.FindName(1));
  EXPECT_EQ(CONN_DICT_MATCH, Conn_Dict.CheckNameMatchType(5540017, 13, true));
  EXPECT_EQ(CONN_DICT_TYPE_MISMATCH, Conn_Dict.CheckNameMatchType(5540017, 15, true));
  // An unknown number is reported as not found, not as a mismatch, whatever the last argument; the
  // encoder test below relies on that difference.
  EXPECT_EQ(CONN_DICT_NOT_FOUND, Conn_Dict.CheckNameMatchType(5540045, 13, true));
  EXPECT_EQ(CONN_DICT_NOT_FOUND, Conn_Dict.CheckNameMatchType(5540045, 13, false));
  EXPECT_STREQ("Conn_ElementConn_End_Message", Conn_Dict.GetSymbol(Conn_ElementConn_End_Message));
}

// The version is looked up as a std::string, so each entry must have a non-null text from this
// list.
TEST(ConnDictionary, VersionsAreKnownTexts) {
  const std::set<std::string> versions = {"11.0", "11.1", "11.2", "11.3", "11.4", "12.0", "12.1", "12.2"};
  for (const auto& g : kGroupCounts)
    for (unsigned i = 0; i < 200; ++i)
      if (const Conn_Dictionary_element* e = Conn_Dict.FindName(g.first * 10000 + i)) {
        EXPECT_TRUE(versions.count(e->version)) << g.first * 10000 + i;
      }
  EXPECT_STREQ("12.2", Conn_Dict.FindName(5540044)->version);
  EXPECT_STREQ("11.3", Conn_Dict.FindName(5540022)->version);
}

// Every symbol leads back to its own number, and near misses lead nowhere.
TEST(ConnDictionary, SymbolsLeadToTheirNumbers) {
  int symbols = 0;
  for (const auto& g : kGroupCounts)
    for (unsigned i = 0; i < 200; ++i) {
      unsigned n = g.first * 10000 + i;
      if (!Conn_Dict.FindName(n)) continue;
      const char* symbol = Conn_Dict.GetSymbol(n);
      ASSERT_NE(nullptr, symbol) << n;
      // The round trip also proves the symbols unique: if two numbers shared one, GetNumber could
      // return only one of them and the other would fail here.
      EXPECT_EQ(n, Conn_Dict.GetNumber(symbol)) << symbol;
      ++symbols;
    }
  EXPECT_EQ(524, symbols);
  // The match is exact: one character less or more, other letter case, or a description in place
  // of a symbol gives 0, the answer for "no such symbol".
  EXPECT_EQ(5540002u, Conn_Dict.GetNumber("Conn_ElementConn_End_Message"));
  for (const char* miss : {"", "Conn_ElementConn_End_Messag", "Conn_ElementConn_End_Message_",
                           "conn_elementconn_end_message", "Unknown name", "End Conn Message"})
    EXPECT_EQ(0u, Conn_Dict.GetNumber(miss)) << miss;
  EXPECT_EQ(0u, Conn_Dict.GetNumber(nullptr));
}

// The encoders check types through their own index of the table (lock
// free, in their hot paths); it must agree with the dictionary for every
// entry, wherever the entry landed in it (numbers that share a home slot
// included), and for the numbers around the entries, which are unknown.
TEST(ConnDictionary, EncodersEnforceEveryEntrysType) {
  // Every index from 0 to 199 of each group goes in, known or not, plus one number from a group
  // the dictionary does not have.
  std::vector<unsigned> numbers;
  for (const auto& g : kGroupCounts)
    for (unsigned i = 0; i < 200; ++i) numbers.push_back(g.first * 10000 + i);
  numbers.push_back(9990100);
  const unsigned kTypes[] = {CONN_ELEMENTTYPE_CHAR, CONN_ELEMENTTYPE_LONG, CONN_ELEMENTTYPE_INT64,
                             CONN_ELEMENTTYPE_STRING};
  int known = 0;
  for (unsigned n : numbers) {
    known += Conn_Dict.FindName(n) != nullptr;
    for (unsigned type : kTypes) {
      // Only a mismatch counts as refused. Unknown numbers and entries without a type must pass
      // through both encoders with any of the four types.
      const bool refused = Conn_Dict.CheckNameMatchType(n, type, false) == CONN_DICT_TYPE_MISMATCH;
      // Written through the typed call of its type.
      Conn_MemorySession out;
      {
        // The inner block ends the writer while its session still exists. The text is a local
        // array, so it is handed over as not owned and must not be freed.
        int st = 0;
        Conn_AppWriter w(&out, st);
        char text[] = "abc";
        int rc = type == CONN_ELEMENTTYPE_CHAR    ? w.WriteCharValue(n, 7, 0)
                 : type == CONN_ELEMENTTYPE_LONG  ? w.WriteLongValue(n, 7, 0)
                 : type == CONN_ELEMENTTYPE_INT64 ? w.WriteInt64Value(n, 7, 0)
                                                  : w.WriteStringValueWithLength(n, text, 3, CONN_DATA_DONT_OWN, 0);
        ASSERT_EQ(refused ? -1 : 0, rc) << n << " type " << type;
      }
      // Read from a form that carries it with that type (hand-made: the
      // writer would refuse it).
      const unsigned length = type == CONN_ELEMENTTYPE_CHAR ? 1 : type == CONN_ELEMENTTYPE_LONG ? 4
                              : type == CONN_ELEMENTTYPE_INT64 ? 8 : 3;
      // The form is built byte by byte: start element, the element under test, end element. Each
      // has a 12-byte header of length, number and type, so a three-byte string makes 12 + 12 + 3
      // + 12 = 39 bytes.
      std::vector<unsigned char> form;
      // Appends the lowest byte first: 5540001 is 0x5488A1 and becomes A1 88 54 00.
      auto put = [&form](uint32_t v, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) form.push_back(static_cast<unsigned char>(v >> (8 * i)));
      };
      put(0, 4), put(5540001, 4), put(1, 4);
      put(length, 4), put(n, 4), put(type, 4);
      // The payload has exactly the length announced in the header, or the reader would look for
      // the end element at the wrong place.
      for (unsigned i = 0; i < length; ++i) form.push_back(static_cast<unsigned char>('a' + i));
      put(0, 4), put(5540002, 4), put(2, 4);
      Conn_MemorySession in;
      // The session does not own these bytes; the vector is declared before it and so outlives it.
      in.SetInput(form.data(), form.size(), CONN_DATA_DONT_OWN);
      int st = 0;
      Conn_AppReader r(&in, st);
      char c = 0;
      unsigned v = 0;
      unsigned long long q = 0;
      RWCString text;
      // Only the return code matters here, not the value read. A refused read must also leave the
      // mismatch code in the session, which tells it from other failures that return -1.
      int rc = type == CONN_ELEMENTTYPE_CHAR    ? r.ReadCharValue(n, c)
               : type == CONN_ELEMENTTYPE_LONG  ? r.ReadU32Value(n, v)
               : type == CONN_ELEMENTTYPE_INT64 ? r.ReadInt64Value(n, q)
                                                : r.ReadStringValue(n, text);
      ASSERT_EQ(refused ? -1 : 0, rc) << n << " type " << type;
      if (refused) {
        EXPECT_EQ(CONN_ERR_TYPE_MISMATCH, in.GetError()) << n;
      }
    }
  }
  // Guards the test itself: with fewer known entries, the loops would have compared mostly unknown
  // numbers and proved little.
  EXPECT_EQ(524, known);
}
