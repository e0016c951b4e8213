// The section tree a form reader keeps: every element read, by section and
// number, so that a caller can look elements up in any order and walk into
// and out of sections.
//
//   Conn_FormContainer (root section 5540001, plus the section the wire is
//   filling)
//     Conn_FormSection: element lists and sub-section lists by number
//       Conn_ElementContainer: the elements of one number, in wire order
//       Conn_SectionContainer: the sub-sections of one number, in wire order
//
// Lists remember a position (currentItem): reading hands out the next item,
// sending resumes where an earlier send stopped. Element numbers map to
// lists through Conn_NumberMap: insertion-ordered, growing, with a
// per-process hash seed, so a peer cannot make inserts linear. Sections nest
// at most kMaxSectionDepth deep below the root; trees are torn down without
// recursion.
#ifndef CONN_FORMCONTAINER_H
#define CONN_FORMCONTAINER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "Conn/Conn_FormElements.h"

// Map from element number to an owned object, iterated in insertion order.
// Up to 8 entries are found by a scan; beyond, through an open-addressing
// index that doubles as it fills.
template <class T>
class Conn_NumberMap {
public:
  Conn_NumberMap() = default;
  Conn_NumberMap(const Conn_NumberMap&) = delete;
  Conn_NumberMap& operator=(const Conn_NumberMap&) = delete;

  T* find(unsigned int key) const {
    if (index_.empty()) {
      for (const Entry& e : entries_)
        if (e.key == key) return e.value;
      return nullptr;
    }
    size_t mask = index_.size() - 1;
    for (size_t i = slot(key) & mask;; i = (i + 1) & mask) {
      uint32_t at = index_[i];
      if (at == 0) return nullptr;
      if (entries_[at - 1].key == key) return entries_[at - 1].value;
    }
  }
  // Adds `value` under a key that is not in the map yet.
  void insert(unsigned int key, T* value) {
    entries_.push_back(Entry{key, value});
    if (entries_.size() > kScan) {
      if (entries_.size() * 2 > index_.size()) rebuild();
      else place(entries_.size() - 1);
    }
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Visits the entries present when the walk begins, once each: `f` may
  // add entries (not visited) or empty the map (the walk then stops).
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0, n = entries_.size(); i < n && i < entries_.size(); ++i) {
      const Entry e = entries_[i];
      f(e.key, e.value);
    }
  }
  // Hands every value to `f` (which takes it over) and empties the map.
  template <class F>
  void drain(F&& f) {
    for (Entry& e : entries_) f(e.value);
    entries_.clear();
    index_.clear();
  }

private:
  struct Entry {
    unsigned int key;
    T* value;
  };
  static const size_t kScan = 8;

  static size_t slot(unsigned int key) {
    uint64_t x = (static_cast<uint64_t>(key) ^ seed()) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(x ^ (x >> 32));
  }
  static uint64_t seed();
  void rebuild() {
    size_t n = 32;
    while (n < entries_.size() * 4) n *= 2;
    index_.assign(n, 0);
    for (size_t i = 0; i < entries_.size(); ++i) place(i);
  }
  void place(size_t i) {
    size_t mask = index_.size() - 1;
    size_t s = slot(entries_[i].key) & mask;
    while (index_[s] != 0) s = (s + 1) & mask;
    index_[s] = static_cast<uint32_t>(i + 1);
  }

  std::vector<Entry> entries_;
  std::vector<uint32_t> index_;   // 0 empty, else entry index + 1
};

// The process's hash seed, drawn once.
uint64_t Conn_NumberMapSeed();
template <class T>
uint64_t Conn_NumberMap<T>::seed() {
  static const uint64_t s = Conn_NumberMapSeed();
  return s;
}

class Conn_oHandleStream;
class Conn_FormSection;

// The elements of one number within one section, in wire order.
class Conn_ElementContainer {
public:
  explicit Conn_ElementContainer(unsigned int name);
  // Deletes every item still held.
  ~Conn_ElementContainer();
  Conn_ElementContainer(const Conn_ElementContainer&) = delete;
  Conn_ElementContainer& operator=(const Conn_ElementContainer&) = delete;

  // Appends (the container owns the element); returns 0.
  int AddConnElement(Conn_Element* element);
  // The item at `index` (borrowed), position unchanged; null out of range.
  Conn_Element* GetConnElement(unsigned int index);
  // The item at the read position, which then advances. TAKE_ELEMENT: the
  // caller owns it and its slot empties. TAKE_DATA: the caller owns its
  // data, the container keeps the element; when the element does not own
  // its data the refusal is logged, null is returned and the position stays.
  // TAKE_NONE: borrowed. Null when no item is left.
  Conn_Element* ReadConnElement(Conn_OwnerTake take);
  unsigned int GetName() const { return name; }
  unsigned int GetNumOfItems() const { return static_cast<unsigned int>(items.size()); }
  unsigned int GetCurrrentItem() const { return currentItem; }
  // Sends the items from the position on; with `flush` each sent item is
  // flushed and deleted. Stops at the first failure and returns it.
  int SendElementContainer(Conn_oHandleStream* out, char endianity, bool flush);

private:
  std::vector<Conn_Element*> items;
  unsigned int name;
  unsigned int currentItem;
};

// The sub-sections of one number within one section, in wire order.
class Conn_SectionContainer {
public:
  explicit Conn_SectionContainer(unsigned int name);
  ~Conn_SectionContainer();
  Conn_SectionContainer(const Conn_SectionContainer&) = delete;
  Conn_SectionContainer& operator=(const Conn_SectionContainer&) = delete;

  // Appends (the container owns the section); returns 0.
  int AddSectionElement(Conn_FormSection* section);
  // The section at the read position, which then advances; null when none is left.
  Conn_FormSection* ReadSection();
  // Sends the sections from the position on. A section that is not yet
  // complete is sent as far as it goes and stays at the position, open on
  // the wire, so that a later call resumes and closes it.
  int SendSectionContainer(Conn_oHandleStream* out, char endianity, bool flush);
  unsigned int GetName() const { return name; }
  unsigned int GetNumOfItems() const { return static_cast<unsigned int>(sections.size()); }
  unsigned int GetCurrrentItem() const { return currentItem; }
  // The section at `index` (borrowed), or null.
  Conn_FormSection* GetSection(unsigned int index) const {
    return index < sections.size() ? sections[index] : nullptr;
  }

private:
  friend class Conn_FormSection;
  std::vector<Conn_FormSection*> sections;
  unsigned int name;
  unsigned int currentItem;
};

class Conn_FormSection {
public:
  // Deepest nesting of sections below a form's root.
  static constexpr unsigned int kMaxSectionDepth = 256;

  Conn_FormSection(unsigned int name, Conn_FormSection* parent);
  virtual ~Conn_FormSection();
  Conn_FormSection(const Conn_FormSection&) = delete;
  Conn_FormSection& operator=(const Conn_FormSection&) = delete;

  // Deletes every element and sub-section (iteratively) and clears the flags.
  // When the form's wire is filling a section below this one, this section
  // becomes the filling one, so that the next item lands in a live section.
  void ResetSection();
  // Appends to the list of the element's number; the section owns it. 0, or
  // -1 for a null element.
  int AddConnElement(Conn_Element* element);
  // Makes this section the parent of `section` and appends it to the list
  // of its number; the section owns it. -1 (nothing changes) for null, for
  // this section or one that encloses it, for a section its parent already
  // holds (looked for among the parent's sections of that number), or when
  // the nesting would go beyond kMaxSectionDepth.
  int AddSectionElement(Conn_FormSection* section);
  Conn_ElementContainer* GetElementContainer(unsigned int name) const { return elements.find(name); }
  // No element is kept here.
  bool KeepsNoElements() const { return elements.empty(); }
  // No sub-section is kept here.
  bool KeepsNoSections() const { return sections.empty(); }
  Conn_SectionContainer* GetSectionContainer(unsigned int name) const { return sections.find(name); }
  // The next unread element of `name` in this section (see ReadConnElement).
  Conn_Element* ReadElement(unsigned int name, Conn_OwnerTake take);
  // The next not yet entered sub-section of `name`, or null.
  Conn_FormSection* ReadSection(unsigned int name);
  // Calls f(number, list) for every element list, in order of first arrival.
  void ForEachCommand(std::function<void(unsigned int, Conn_ElementContainer&)> f);
  unsigned int GetName() const { return name; }
  Conn_FormSection* GetParent() const { return parent; }
  bool IsGotSectionEnd() const { return gotSectionEnd; }
  void SetSectionFinished() { gotSectionEnd = true; }
  // Sections between this one and the root (0 for the root).
  unsigned int GetDepth() const { return depth; }

  // Sends the start item (once), the elements and sub-sections not sent
  // yet and, when the section is complete, its end item (once). A section
  // that is still being read can be sent again later: the send resumes
  // inside the innermost section left open, so every item lands in its
  // own section.
  int SendSection(Conn_oHandleStream* out, char endianity, bool flush);
  int SendSectionStart(Conn_oHandleStream* out, char endianity, bool flush);
  int SendSectionEnd(Conn_oHandleStream* out, char endianity, bool flush);
  // Whether the start item went out and the end item did not.
  bool IsOpenOnWire() const { return startSent && !endSent; }

protected:
  // A root (no parent, depth 0) made without the creation trace: for
  // Conn_FormContainer, which writes it itself only when that level is on.
  struct RootTag {};
  Conn_FormSection(RootTag, unsigned int name_)
      : name(name_), parent(nullptr), startSent(false), endSent(false), gotSectionEnd(false), depth(0),
        sendingChild(nullptr) {}
  // ResetSection; with `keepFilling` a filling section below this one is
  // first moved up to this one.
  void reset_section(bool keepFilling);

  Conn_NumberMap<Conn_ElementContainer> elements;
  Conn_NumberMap<Conn_SectionContainer> sections;
  unsigned int name;
  Conn_FormSection* parent;
  bool startSent;
  bool endSent;
  bool gotSectionEnd;

private:
  // Added to a section (it stays there until it is deleted): a second add
  // would have it deleted twice. In the padding before `depth`, so the
  // layout is what it was.
  bool held = false;

protected:
  unsigned int depth;
  // The sub-section whose start went out without its end.
  Conn_FormSection* sendingChild;

private:
  friend class Conn_SectionContainer;
  int send_section_item(Conn_oHandleStream* out, char endianity, bool flush, bool start);
  // Moves the sub-sections out of the maps into `orphans` and deletes the element lists.
  void release_contents(std::vector<Conn_FormSection*>& orphans);
  // The form's filling section, when it lies below this one, becomes this one.
  void take_back_filling();
  void set_depth_below(Conn_FormSection* parent);
};

// The tree of one form.
class Conn_FormContainer : public Conn_FormSection {
public:
  Conn_FormContainer();
  ~Conn_FormContainer() override;

  // Empties the tree for the next form.
  void ResetContainer();
  // Adds `element` to the section the wire is filling.
  int AddElement(Conn_Element* element);
  // Opens section `name` inside the filling section; -1 (logged) beyond
  // kMaxSectionDepth.
  int AddSectionStartItem(unsigned int name, unsigned int flags);
  // Closes the filling section; -1 (logged) when `name` is not its number or
  // no section is open.
  int AddSectionEndItem(unsigned int name, unsigned int flags);
  // The innermost section still open on the wire (the root when none is).
  Conn_FormSection* GetFillingSection() const { return filling; }

private:
  friend class Conn_FormSection;   // moves `filling` up when a section above it is emptied
  Conn_FormSection* filling;
};

#endif
