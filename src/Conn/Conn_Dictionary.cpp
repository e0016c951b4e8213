// Searches the compiled-in element table by number, by number and type, and by symbol. The first
// Instance() call runs the constructor, which fills a map from number to record, the probing index
// that Conn_DictCheck.h reads, and a list sorted by symbol. The map comes first because its insert
// is what proves the numbers unique before the index is laid out. After construction these
// structures are just read, so lookups here take no lock.
#define CONN_SRC "src/Conn/Conn_Dictionary"
#include "Conn/Conn_Dictionary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Conn/Conn_DictCheck.h"
#include "Conn/Conn_Log.h"

namespace {

// The rows of the included table are brace-initialised into these fields by position, so the field
// order must match the order of the values in each row.
struct TableEntry {
  unsigned int number;
  const char* symbol;
  unsigned long type;
  const char* version;
  const char* description;
};

const TableEntry kTable[] = {
#include "Conn/Conn_DictionaryTable.inc"
};

// kEntries also sizes the record storage and the sorted list, and bounds the loops that fill them,
// so table and constant must change together.
static_assert(sizeof kTable / sizeof kTable[0] == Conn_Dictionary::kEntries, "element table size");

// Records live in one static array beside the table: nothing to free, and
// nothing destroyed at exit.
Conn_Dictionary_element* records() {
  // Raw bytes: a record exists only after build_dictionary has constructed it here with placement
  // new. alignas is needed because a char array has no alignment of its own.
  alignas(Conn_Dictionary_element) static unsigned char storage[sizeof(Conn_Dictionary_element) *
                                                               Conn_Dictionary::kEntries];
  return reinterpret_cast<Conn_Dictionary_element*>(storage);
}

// Must stay larger than the table: the probe loops for an unknown number end only at a free slot.
conn_dict_index::Slot g_index[conn_dict_index::kSize];

// The table entries sorted by symbol, for GetNumber. Filled by the
// dictionary's constructor, read-only afterwards.
const TableEntry* g_bySymbol[Conn_Dictionary::kEntries];

// Sorts pointers, so kTable keeps its order. GetNumber searches with the same strcmp order and
// would miss entries if the two differed.
void build_symbol_index() {
  for (int i = 0; i < Conn_Dictionary::kEntries; ++i) g_bySymbol[i] = &kTable[i];
  std::sort(std::begin(g_bySymbol), std::end(g_bySymbol),
            [](const TableEntry* a, const TableEntry* b) { return std::strcmp(a->symbol, b->symbol) < 0; });
}

// Fills the type-check index from the table (numbers are unique: the
// dictionary aborts on a duplicate before this runs) and publishes it.
void build_index() {
  using namespace conn_dict_index;
  // Static storage starts as zero, which is not kFree. Without this pass the probe below would
  // find no free slot and never end.
  for (Slot& s : g_index) s = Slot{0, kFree};
  for (const TableEntry& e : kTable) {
    // Linear probing: number 1 has home slot 1265 and goes to 1266 if that is taken; after slot
    // 2047 the mask wraps to 0.
    uint32_t i = home(e.number);
    while (g_index[i].type != kFree) i = (i + 1) & (kSize - 1);
    g_index[i] = Slot{e.number, static_cast<uint32_t>(e.type)};
  }
  // Stored last, with release: a thread whose acquire load sees the pointer also sees the filled
  // slots.
  g_slots.store(g_index, std::memory_order_release);
}

}  // namespace

std::atomic<const conn_dict_index::Slot*> conn_dict_index::g_slots{nullptr};

// Instance() is called for its side effect, since the constructor publishes g_slots. Threads
// arriving together wait on its function-local static while one of them constructs.
const conn_dict_index::Slot* conn_dict_index::build() {
  (void)Conn_Dictionary::Instance();
  return g_slots.load(std::memory_order_acquire);
}

Conn_Dictionary& Conn_Dictionary::Instance() {
  // Never deleted, so code that runs during static destruction can still look names up.
  static Conn_Dictionary* dictionary = new Conn_Dictionary();
  return *dictionary;
}

Conn_Dictionary::Conn_Dictionary() : map_(1021) {
  build_dictionary();
  build_index();
  build_symbol_index();
}

int Conn_Dictionary::build_dictionary() {
  Conn_Dictionary_element* rec = records();
  for (int i = 0; i < kEntries; ++i) {
    const TableEntry& e = kTable[i];
    Conn_Dictionary_element* r = new (&rec[i]) Conn_Dictionary_element(e.type, e.description, e.version);
    if (map_.insert(e.number, r)) continue;
    // Two entries with one number: the table is inconsistent and every
    // peer would disagree with us, so the process must not go on.
    char existing[512];
    char added[512];
    const Conn_Dictionary_element* const* old = map_.find(e.number);
    if (old && *old)
      std::snprintf(existing, sizeof existing, "Number: %d, Description: %s, Version: %s", e.number,
                    (*old)->description, (*old)->version);
    else
      std::snprintf(existing, sizeof existing, "Number: %d, Invalid element", e.number);
    std::snprintf(added, sizeof added, "Number: %d, Name: %s Description: %s, Version: %s", e.number, e.symbol,
                  e.description, e.version);
    CONN_LOG(2, "Conn_Dictionary::build_dictionary",
             "Conn Dictionary - Fatal Error: Can not create two elements with the same element ID.\n");
    CONN_LOG(2, "Conn_Dictionary::build_dictionary", "Existing Element: %s\n", existing);
    CONN_LOG(2, "Conn_Dictionary::build_dictionary", "New Element:      %s\n", added);
    CONN_LOG(2, "Conn_Dictionary::build_dictionary", "Assertion Failed: <%s>, Aborting.\n", "FALSE");
    std::printf("Assertion Failed: <%s> , file <%s>, line <%d>.\n", "FALSE", __FILE__, __LINE__);
    // abort() need not flush stdio buffers, so the message is pushed out first.
    std::fflush(stdout);
    std::abort();
  }
  return 0;
}

const Conn_Dictionary_element* Conn_Dictionary::FindName(unsigned int number) const {
  const Conn_Dictionary_element* const* r = map_.find(number);
  return r ? *r : nullptr;
}

// Gives fixed text instead of null for an unknown number or a missing description, so the result
// can go straight into a %s.
const char* Conn_Dictionary::GetName(unsigned int number) const {
  const Conn_Dictionary_element* const* r = map_.find(number);
  if (!r || !*r) return "Unknown name";
  if (!(*r)->description) {
    CONN_LOG(3, "Conn_Dictionary::GetName", "description for name %d is null\n", number);
    return "Empty name";
  }
  return (*r)->description;
}

// Scans the table because the records are built without the symbol.
const char* Conn_Dictionary::GetSymbol(unsigned int number) const {
  for (const TableEntry& e : kTable)
    if (e.number == number) return e.symbol;
  return nullptr;
}

// Returns 0 for a null or unknown symbol.
unsigned int Conn_Dictionary::GetNumber(const char* symbol) const {
  if (!symbol) return 0;
  const TableEntry* const* begin = g_bySymbol;
  const TableEntry* const* end = g_bySymbol + kEntries;
  const TableEntry* const* at = std::lower_bound(
      begin, end, symbol,
      [](const TableEntry* e, const char* s) { return std::strcmp(e->symbol, s) < 0; });
  // lower_bound gives the first symbol not below the one asked for, so equality must still be
  // tested: with "A" and "C" stored, "B" lands on "C" and yields 0.
  return at != end && std::strcmp((*at)->symbol, symbol) == 0 ? (*at)->number : 0;
}

Conn_Dictionary_match Conn_Dictionary::CheckNameMatchType(unsigned int number, unsigned int type,
                                                          bool logMissing) const {
  const Conn_Dictionary_element* r = FindName(number);
  if (r) {
    if (r->type == type || r->type == CONN_ELEMENTTYPE_ANY) return CONN_DICT_MATCH;
    CONN_LOG(3, "Conn_Dictionary::CheckNameMatchType",
             "name type in dictionary does not match name <%d> description <%s> dict type <%d> calling type <%d>\n",
             number, r->description ? r->description : "", static_cast<int>(r->type), type);
    return CONN_DICT_TYPE_MISMATCH;
  }
  if (logMissing)
    CONN_LOG(3, "Conn_Dictionary::CheckNameMatchType", "WriteElementFromData could not find name in dictionary %d\n",
             number);
  return CONN_DICT_NOT_FOUND;
}
