// The element dictionary: for each element number of the system its value
// type, a description for logs and a version text. Built into the library,
// constructed on first use and never destroyed, so it is ready whatever the
// order of static construction and stays usable while the process exits.
// Read-only after construction: lookups take no lock and allocate nothing.
#ifndef CONN_DICTIONARY_H
#define CONN_DICTIONARY_H

#include "Bsl/Bsl_ValHashMap.h"
#include "Conn/Conn_ElementNames.h"

// Element types, as carried in the 16-bit type field of an element header.
enum CONN_ELEMENTTYPE {
  // Not a wire type: a dictionary entry whose type the system's element list
  // does not give. Such numbers are known (FindName finds them, GetName names
  // them) and every type matches them, so no peer's element is refused.
  CONN_ELEMENTTYPE_ANY = 0,
  CONN_ELEMENTTYPE_START_MESSAGE = 1,
  CONN_ELEMENTTYPE_END_MESSAGE = 2,
  CONN_ELEMENTTYPE_START_SECTION = 3,
  CONN_ELEMENTTYPE_END_SECTION = 4,
  CONN_ELEMENTTYPE_NULL = 11,
  CONN_ELEMENTTYPE_CHAR = 12,
  CONN_ELEMENTTYPE_LONG = 13,
  CONN_ELEMENTTYPE_INT64 = 14,
  CONN_ELEMENTTYPE_STRING = 15,
  CONN_ELEMENTTYPE_WIDE_STRING = 16,
  CONN_ELEMENTTYPE_BINARY = 18,
  CONN_ELEMENTTYPE_ARRAY_LONG = 20,     // reserved: readers do not support it
  CONN_ELEMENTTYPE_ARRAY_STRING = 21    // reserved: readers do not support it
};

enum Conn_Dictionary_match {
  CONN_DICT_MATCH = 1,          // known with this type (or with any type)
  CONN_DICT_NOT_FOUND = 2,      // not in the dictionary
  CONN_DICT_TYPE_MISMATCH = 3   // known with another type
};

class Conn_Dictionary_element {
public:
  Conn_Dictionary_element(unsigned long type_, const char* description_, const char* version_)
      : type(type_), description(description_), version(version_) {}

  unsigned long type;
  const char* description;
  const char* version;
};

struct Conn_Dictionary_hash {
  static unsigned int Hash(unsigned int const& number) { return number; }
};

class Conn_Dictionary {
public:
  // The process-wide dictionary.
  static Conn_Dictionary& Instance();
  // Number of entries (524).
  static const int kEntries = 524;

  // The record of `number`, or null.
  const Conn_Dictionary_element* FindName(unsigned int number) const;
  // The description of `number`; "Unknown name" when absent, "Empty name"
  // (after a level-3 log) when its description is null.
  const char* GetName(unsigned int number) const;
  // MATCH, NOT_FOUND (logged when `logMissing`) or TYPE_MISMATCH (logged).
  Conn_Dictionary_match CheckNameMatchType(unsigned int number, unsigned int type, bool logMissing) const;
  // The symbol of `number` in the system's code, or null.
  const char* GetSymbol(unsigned int number) const;
  // The number whose symbol is exactly `symbol` (case-sensitive), or 0 when
  // no element has it (no element has number 0). Binary search over an
  // index sorted once at construction.
  unsigned int GetNumber(const char* symbol) const;
  int Size() const { return static_cast<int>(map_.entries()); }

private:
  Conn_Dictionary();
  int build_dictionary();

  Bsl_ValHashMap<unsigned int, const Conn_Dictionary_element*, Conn_Dictionary_hash> map_;
};

// The process-wide dictionary, under its customary name.
#define Conn_Dict (Conn_Dictionary::Instance())

#endif
