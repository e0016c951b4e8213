// Keeps a form in memory as a tree of sections and can send it while it is still being filled.
// Each section groups its elements and sub-sections by number into containers, which own what they
// hold. The root's filling pointer marks where new items go: down at a section start, back to the
// parent at its end. Reading and sending share a container's currentItem cursor, so an item
// already read is not sent. Flags in each section let SendSection be called again and resume where
// it stopped.
#define CONN_SRC "src/Conn/Conn_FormContainer"
#include "Conn/Conn_FormContainer.h"

#include <chrono>
#include <random>

#include "Conn/Conn_Log.h"
#include "Conn/Conn_oHandleStream.h"

// Two 32-bit draws make the high and low halves. The clock is mixed in so that the seed still
// varies where random_device gives a fixed sequence.
uint64_t Conn_NumberMapSeed() {
  std::random_device rd;
  uint64_t s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return s ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// ==== Conn_ElementContainer ====

Conn_ElementContainer::Conn_ElementContainer(unsigned int name_) : name(name_), currentItem(0) {
  CONN_LOG(7, "Conn_ElementContainer::Conn_ElementContainer", "Conn_ElementContainer CTOR name <%s><%u>\n",
           Conn_Dict.GetName(name), name);
}

// Slots whose element was handed out or already deleted hold null, which delete ignores.
Conn_ElementContainer::~Conn_ElementContainer() {
  for (Conn_Element* e : items) delete e;
}

// Takes ownership: the element is deleted with the container unless ReadConnElement hands it out
// or a flushed send deletes it first.
int Conn_ElementContainer::AddConnElement(Conn_Element* element) {
  items.push_back(element);
  return 0;
}

// Looks at an element without moving the cursor. Null means the index is out of range or the
// slot's element is gone.
Conn_Element* Conn_ElementContainer::GetConnElement(unsigned int index) {
  if (index >= items.size()) {
    CONN_LOG(3, "Conn_ElementContainer::GetConnElement",
             "Conn_ElementContainer::GetConnElement tried to get value number %d where the is only %d items \n",
             static_cast<int>(index), static_cast<int>(items.size()));
    return nullptr;
  }
  return items[index];
}

// Returns the next element and moves the cursor. With CONN_OWNER_TAKE_ELEMENT the caller must
// delete it; in the other modes the container still does, so the pointer lasts no longer than the
// container.
Conn_Element* Conn_ElementContainer::ReadConnElement(Conn_OwnerTake take) {
  if (currentItem >= items.size()) {
    CONN_LOG(5, "Conn_ElementContainer::ReadConnElement",
             "Conn_ElementContainer::GetConnElement tried to get value number %d where the is only %d items \n",
             static_cast<int>(currentItem), static_cast<int>(items.size()));
    return nullptr;
  }
  Conn_Element* e = items[currentItem];
  // On failure the cursor stays put, so the next call meets the same element again.
  if (e && take == CONN_OWNER_TAKE_DATA && e->TakeDataOwnership() != 0) {
    CONN_LOG(5, "Conn_ElementContainer::ReadConnElement",
             "Conn_ElementContainer ReadConnElement failed getting data owner ship of <%p> type <%d>\n",
             static_cast<void*>(e), static_cast<int>(e->GetType()));
    return nullptr;
  }
  // Emptying the slot keeps the destructor from deleting what the caller now owns.
  if (take == CONN_OWNER_TAKE_ELEMENT) items[currentItem] = nullptr;
  ++currentItem;
  return e;
}

// Sends from the cursor on, so repeated calls send just what was added since. On an error the
// cursor stays at the failed item: starting at 2 with item 3 failing, item 2 is sent and the next
// call begins at 3.
int Conn_ElementContainer::SendElementContainer(Conn_oHandleStream* out, char endianity, bool flush) {
  CONN_LOG(7, "Conn_ElementContainer::SendElementContainer",
           "SendElementContainer starting from item <%d> of name <%s><%d>\n", static_cast<int>(currentItem),
           Conn_Dict.GetName(name), name);
  int rc = 0;
  while (currentItem < items.size()) {
    Conn_Element* e = items[currentItem];
    if (e) {
      rc = e->SendElement(out, endianity, flush);
      if (rc != 0) {
        CONN_LOG(3, "Conn_ElementContainer::SendElementContainer",
                 "SendElementContainer: faild to send item <%d> of name <%s><%d>\n", static_cast<int>(currentItem),
                 Conn_Dict.GetName(name), name);
        return rc;
      }
      // A flushed element is deleted at once, which keeps memory low while a long form streams
      // through. Without flush it stays until the container goes.
      if (flush) {
        delete e;
        items[currentItem] = nullptr;
      }
    }
    ++currentItem;
  }
  CONN_LOG(7, "Conn_ElementContainer::SendElementContainer",
           "SendElementContainer sent upto(excluding) item <%d> of name <%s><%d>\n", static_cast<int>(currentItem),
           Conn_Dict.GetName(name), name);
  return rc;
}

// ==== Conn_SectionContainer ====

Conn_SectionContainer::Conn_SectionContainer(unsigned int name_) : name(name_), currentItem(0) {}

Conn_SectionContainer::~Conn_SectionContainer() {
  CONN_LOG(7, "Conn_SectionContainer::~Conn_SectionContainer", "Conn_SectionContainer DTOR <%d> size <%zu>\n",
           name, sections.size());
  // Sections are deleted one after the other: each deletes its own
  // sub-sections without recursion.
  for (Conn_FormSection* s : sections) delete s;
}

// Takes ownership and sets held, the mark by which Conn_FormSection::AddSectionElement refuses to
// add the same section a second time.
int Conn_SectionContainer::AddSectionElement(Conn_FormSection* section) {
  if (!section) return -1;
  sections.push_back(section);
  section->held = true;
  return 0;
}

// The section stays owned by the container, so callers must not delete it, and the pointer ends
// with the next reset of the enclosing section.
Conn_FormSection* Conn_SectionContainer::ReadSection() {
  if (currentItem >= sections.size()) {
    CONN_LOG(5, "Conn_SectionContainer::ReadSection",
             "Conn_ElementContainer::GetConnElement tried to get value number %d where the is only %d items \n",
             static_cast<int>(currentItem), static_cast<int>(sections.size()));
    return nullptr;
  }
  return sections[currentItem++];
}

// Sends sections in order and stops at the first that is still open on the wire, because a sibling
// sent now would land inside it. With three sections and the second open, the cursor rests at 1
// and a later call resumes there.
int Conn_SectionContainer::SendSectionContainer(Conn_oHandleStream* out, char endianity, bool flush) {
  if (currentItem >= sections.size()) {
    CONN_LOG(6, "Conn_SectionContainer::SendSectionContainer",
             "Conn_SectionContainer::GetSectionElement nothing to send item <%d> of name <%s><%d>\n",
             static_cast<int>(currentItem), Conn_Dict.GetName(name), name);
    return 0;
  }
  while (currentItem < sections.size()) {
    Conn_FormSection* s = sections[currentItem];
    int rc = s->SendSection(out, endianity, flush);
    if (rc != 0) return rc;
    if (s->IsOpenOnWire()) {
      CONN_LOG(4, "Conn_SectionContainer::SendSectionContainer",
               "SendSectionContainer can't send section finish for section name <%s><%d> index <%d>\n",
               Conn_Dict.GetName(name), name, static_cast<int>(currentItem));
      // Waiting for an open section is no failure, so the result is 0. The caller tells the two
      // apart by looking at the section under the cursor.
      return 0;
    }
    ++currentItem;
  }
  return 0;
}

// ==== Conn_FormSection ====

Conn_FormSection::Conn_FormSection(unsigned int name_, Conn_FormSection* parent_)
    : name(name_), parent(parent_), startSent(false), endSent(false), gotSectionEnd(false),
      depth(parent_ ? parent_->depth + 1 : 0), sendingChild(nullptr) {
  CONN_LOG(7, "Conn_FormSection::Conn_FormSection", "Conn_FormSection CTOR name <%s><%u>\n", Conn_Dict.GetName(name),
           name);
}

// Passes false because, when a root is being destroyed, its Conn_FormContainer part is already
// gone and there is no filling pointer left to correct.
Conn_FormSection::~Conn_FormSection() {
  // An empty section has nothing to free: only the trace, when it is on.
  if (!elements.empty() || !sections.empty() || CONN_LOG_ON(7)) reset_section(false);
}

// Deletes the elements but hands the sub-sections to the caller, who must delete them.
void Conn_FormSection::release_contents(std::vector<Conn_FormSection*>& orphans) {
  elements.drain([](Conn_ElementContainer* c) { delete c; });
  sections.drain([&orphans](Conn_SectionContainer* c) {
    orphans.insert(orphans.end(), c->sections.begin(), c->sections.end());
    // Cleared before the delete, or the container's destructor would delete the sections just
    // handed over.
    c->sections.clear();
    delete c;
  });
}

void Conn_FormSection::ResetSection() { reset_section(true); }

// If the root's filling section lies below this one, moves it up to this one, as the reset is
// about to delete it. With root, A and B nested and B filling, resetting A makes A the filling
// section; a filling section elsewhere in the tree is left alone.
void Conn_FormSection::take_back_filling() {
  Conn_FormSection* root = this;
  while (root->parent) root = root->parent;
  Conn_FormContainer* form = dynamic_cast<Conn_FormContainer*>(root);
  if (!form || form->filling == this) return;
  for (Conn_FormSection* s = form->filling; s; s = s->parent) {
    if (s == this) {
      form->filling = this;
      return;
    }
  }
}

void Conn_FormSection::reset_section(bool keepFilling) {
  CONN_LOG(7, "Conn_FormSection::ResetSection", "ResetSection name <%s><%u>\n", Conn_Dict.GetName(name), name);
  // With the send state cleared, the section can be filled and sent again from its start item.
  startSent = endSent = gotSectionEnd = false;
  sendingChild = nullptr;
  if (elements.empty() && sections.empty()) return;   // the usual form: nothing was kept
  // Only a sub-section can be the filling one that is about to be deleted.
  if (keepFilling && !sections.empty()) take_back_filling();
  // A deep tree is emptied level by level from a work list, so its depth
  // never reaches the call stack.
  std::vector<Conn_FormSection*> work;
  // For A holding B holding C, the list starts with B; emptying B adds C before B is deleted, and
  // then C goes the same way.
  release_contents(work);
  while (!work.empty()) {
    Conn_FormSection* s = work.back();
    work.pop_back();
    s->release_contents(work);
    // Its contents were moved out just above, so its destructor goes no deeper.
    delete s;
  }
}

// Elements with the same number keep their order of arrival in one container. Null is refused with
// -1, and the section owns the element once 0 is returned.
int Conn_FormSection::AddConnElement(Conn_Element* element) {
  if (!element) return -1;
  unsigned int n = element->GetNameNumber();
  Conn_ElementContainer* list = elements.find(n);
  if (!list) {
    list = new Conn_ElementContainer(n);
    elements.insert(n, list);
  }
  return list->AddConnElement(element);
}

// Recomputes depth for a whole subtree. A section is put on the list only after its parent's depth
// has been set, so the value read from the parent is current.
void Conn_FormSection::set_depth_below(Conn_FormSection* top) {
  std::vector<Conn_FormSection*> work{top};
  while (!work.empty()) {
    Conn_FormSection* s = work.back();
    work.pop_back();
    s->depth = s->parent ? s->parent->depth + 1 : 0;
    s->sections.for_each([&work](unsigned int, Conn_SectionContainer* c) {
      work.insert(work.end(), c->sections.begin(), c->sections.end());
    });
  }
}

// The checks run before anything is changed, so a refusal leaves both trees as they were and the
// section with the caller. On success this section owns it.
int Conn_FormSection::AddSectionElement(Conn_FormSection* section) {
  if (!section || section == this) return -1;
  // A section that holds sub-sections may be one of this section's
  // ancestors: adding it would close a loop that no walk ever leaves.
  if (!section->sections.empty()) {
    for (const Conn_FormSection* up = parent; up; up = up->parent) {
      if (up == section) {
        CONN_LOG(3, "Conn_FormSection::AddSectionElement",
                 "section <%s><%u> encloses section <%s><%u>, refused as its sub-section\n",
                 Conn_Dict.GetName(section->name), section->name, Conn_Dict.GetName(name), name);
        return -1;
      }
    }
  }
  // A section added before would be deleted twice.
  if (section->held) {
    CONN_LOG(3, "Conn_FormSection::AddSectionElement",
             "section <%s><%u> already belongs to section <%s><%u>, refused\n", Conn_Dict.GetName(section->name),
             section->name, section->parent ? Conn_Dict.GetName(section->parent->name) : "",
             section->parent ? section->parent->name : 0u);
    return -1;
  }
  // Height of the added subtree, found without recursion.
  unsigned int height = 0;
  {
    // The added section itself counts as 1. Under a section at depth 2, a section with one level
    // of children has height 2, so its deepest part would sit at depth 4, and that sum is compared
    // with the limit.
    std::vector<std::pair<Conn_FormSection*, unsigned int>> work{{section, 1u}};
    while (!work.empty()) {
      // Copied, because pop_back destroys the entry and the walk below adds new ones to the same
      // vector.
      auto top = work.back();
      work.pop_back();
      if (top.second > height) height = top.second;
      // Stops as soon as the limit is passed; height already holds the excess, so the test after
      // the loop refuses the section.
      if (depth + height > kMaxSectionDepth) break;
      top.first->sections.for_each([&work, &top](unsigned int, Conn_SectionContainer* c) {
        for (Conn_FormSection* s : c->sections) work.emplace_back(s, top.second + 1);
      });
    }
  }
  if (depth + height > kMaxSectionDepth) {
    CONN_LOG(3, "Conn_FormSection::AddSectionElement",
             "section <%s><%u> would nest deeper than %u sections, refused\n", Conn_Dict.GetName(section->name),
             section->name, kMaxSectionDepth);
    return -1;
  }
  // Set before set_depth_below, which derives the new depths from the parent.
  section->parent = this;
  set_depth_below(section);
  Conn_SectionContainer* list = sections.find(section->name);
  if (!list) {
    list = new Conn_SectionContainer(section->name);
    sections.insert(section->name, list);
  }
  return list->AddSectionElement(section);
}

// Null can mean an unknown number, no element left, or a failed ownership transfer; the sections'
// ReadSection gives null for the first two cases too.
Conn_Element* Conn_FormSection::ReadElement(unsigned int n, Conn_OwnerTake take) {
  Conn_ElementContainer* list = elements.find(n);
  return list ? list->ReadConnElement(take) : nullptr;
}

Conn_FormSection* Conn_FormSection::ReadSection(unsigned int n) {
  Conn_SectionContainer* list = sections.find(n);
  return list ? list->ReadSection() : nullptr;
}

void Conn_FormSection::ForEachCommand(std::function<void(unsigned int, Conn_ElementContainer&)> f) {
  elements.for_each([&f](unsigned int n, Conn_ElementContainer* c) { f(n, *c); });
}

// Writes a start or end item: a header with a payload length of 4, then this section's number in
// the stream's byte order. An item already sent returns 0 before the stream is looked at.
int Conn_FormSection::send_section_item(Conn_oHandleStream* out, char endianity, bool flush, bool start) {
  bool& sent = start ? startSent : endSent;
  if (sent) return 0;
  unsigned int number = start ? Conn_ElementConn_Start_Section : Conn_ElementConn_End_Section;
  unsigned int type = start ? CONN_ELEMENTTYPE_START_SECTION : CONN_ELEMENTTYPE_END_SECTION;
  if (!out) return -1;
  int rc = Conn_Element::WriteElementHeader(out, endianity, 4, number, type, 0);
  if (rc != 0) return rc;
  unsigned char payload[4];
  conn_order::put32(payload, name, endianity);
  rc = out->Write(payload, 4, CONN_DATA_DONT_OWN, nullptr);
  if (rc != 0) return rc;
  if (flush) {
    rc = out->Flush();
    if (rc != 0) return rc;
  }
  // Set only after the writes, and the flush if asked for, have succeeded, so a failed item does
  // not count as sent.
  sent = true;
  return 0;
}

int Conn_FormSection::SendSectionStart(Conn_oHandleStream* out, char endianity, bool flush) {
  return send_section_item(out, endianity, flush, true);
}

int Conn_FormSection::SendSectionEnd(Conn_oHandleStream* out, char endianity, bool flush) {
  return send_section_item(out, endianity, flush, false);
}

// Sends what has been added since the last call: start item, elements, sub-sections, then the end
// item if the section is finished. A result of 0 does not mean the section is closed; callers ask
// IsOpenOnWire for that.
int Conn_FormSection::SendSection(Conn_oHandleStream* out, char endianity, bool flush) {
  if (endSent) return 0;   // complete and sent already
  if (SendSectionStart(out, endianity, false) != 0) {
    CONN_LOG(3, "Conn_FormSection::SendSection", "SendSection: Failed sending Section start for name <%s><%d>\n",
             Conn_Dict.GetName(name), name);
    return -1;
  }
  // A sub-section left open by an earlier send is finished first: until its
  // end item is out, everything sent would land inside it.
  if (sendingChild) {
    // The container's cursor still rests on this child, so sending the container resumes with it
    // and then goes on to its later siblings.
    Conn_FormSection* child = sendingChild;
    Conn_SectionContainer* list = sections.find(child->name);
    if (!list || list->SendSectionContainer(out, endianity, flush) != 0) {
      CONN_LOG(3, "Conn_FormSection::SendSection", "SendSection: Failed sending section container for name <%s><%d>\n",
               Conn_Dict.GetName(child->name), child->name);
      return -1;
    }
    // Still open: this section's own new elements have to wait for a later call.
    if (child->IsOpenOnWire()) return 0;
    sendingChild = nullptr;
  }
  int result = 0;
  bool failed = false;
  elements.for_each([&](unsigned int n, Conn_ElementContainer* c) {
    // for_each is not stopped from inside, so after a failure the remaining containers are passed
    // over here.
    if (failed) return;
    result = c->SendElementContainer(out, endianity, flush);
    if (result != 0) {
      CONN_LOG(3, "Conn_FormSection::SendSection",
               "SendSection: Failed sending element container for name <%s><%d>\n", Conn_Dict.GetName(n), n);
      failed = true;
    }
  });
  if (failed) return -1;
  sections.for_each([&](unsigned int n, Conn_SectionContainer* c) {
    // Once a sub-section is left open, containers of other numbers are skipped too, as their
    // sections would end up inside it.
    if (failed || sendingChild) return;
    if (c->SendSectionContainer(out, endianity, flush) != 0) {
      CONN_LOG(3, "Conn_FormSection::SendSection",
               "SendSection: Failed sending section container for name <%s><%d>\n", Conn_Dict.GetName(n), n);
      failed = true;
      return;
    }
    // The container stops its cursor on a section it could not close, so that section is
    // remembered for the next call.
    Conn_FormSection* open = c->GetSection(c->GetCurrrentItem());
    if (open && open->IsOpenOnWire()) sendingChild = open;
  });
  if (failed) return -1;
  // The end item goes out only for a section read to its end, after all
  // of its sub-sections are closed.
  if (sendingChild || !gotSectionEnd) return result;
  if (SendSectionEnd(out, endianity, false) != 0) return -1;
  return result;
}

// ==== Conn_FormContainer ====

namespace {
// The root's creation trace, out of line: a tree made with the trace off
// (every form reader makes one) needs no frame.
__attribute__((noinline, cold)) void trace_root_created(unsigned int name) {
  CONN_LOG(7, "Conn_FormSection::Conn_FormSection", "Conn_FormSection CTOR name <%s><%u>\n", Conn_Dict.GetName(name),
           name);
}
}  // namespace

// The root is its own first filling section, so elements that arrive before a section start belong
// to it.
Conn_FormContainer::Conn_FormContainer() : Conn_FormSection(RootTag{}, Conn_ElementConn_Start_Message), filling(this) {
  if (CONN_LOG_ON(7)) trace_root_created(name);
}

Conn_FormContainer::~Conn_FormContainer() {}

void Conn_FormContainer::ResetContainer() {
  // Moved to the root before the sub-sections are deleted, which is why the reset need not correct
  // it and gets false.
  filling = this;
  reset_section(false);
}

int Conn_FormContainer::AddElement(Conn_Element* element) { return filling->AddConnElement(element); }

// Opens a sub-section in the filling section and makes it the new filling section. On -1 nothing
// has changed.
int Conn_FormContainer::AddSectionStartItem(unsigned int n, unsigned int /*flags*/) {
  CONN_LOG(7, "Conn_FormContainer::AddSectionStartItem", "AddSectionStartItem name <%s><%u>\n", Conn_Dict.GetName(n),
           n);
  // Tested before allocating: a new section would be one deeper than the filling one, so a section
  // at the limit takes no more.
  if (filling->GetDepth() >= kMaxSectionDepth) {
    CONN_LOG(3, "Conn_FormContainer::AddSectionStartItem",
             "section start <%s><%u> would nest deeper than %u sections, refused\n", Conn_Dict.GetName(n), n,
             kMaxSectionDepth);
    return -1;
  }
  Conn_FormSection* s = new Conn_FormSection(n, nullptr);   // AddSectionElement sets parent and depth
  if (filling->AddSectionElement(s) != 0) {
    // A refused section was not taken over, so it is still this function's to delete.
    delete s;
    return -1;
  }
  filling = s;
  return 0;
}

// Sections must close innermost first: with 7 open inside 5, an end for 5 is refused until 7 has
// ended. A refused end leaves the filling section as it was.
int Conn_FormContainer::AddSectionEndItem(unsigned int n, unsigned int /*flags*/) {
  if (filling->GetName() != n) {
    CONN_LOG(3, "Conn_FormContainer::AddSectionEndItem",
             "got section end item with non matching name section name <%s><%d>  received section name <%s><%d>\n",
             Conn_Dict.GetName(filling->GetName()), filling->GetName(), Conn_Dict.GetName(n), n);
    return -1;
  }
  // The name alone does not rule out the root, since an end item may carry the root's own number.
  // The root has no parent, so closing it would leave filling null.
  if (filling == this) {
    CONN_LOG(3, "Conn_FormContainer::AddSectionEndItem", "got section end item for root section\n");
    return -1;
  }
  // Marked finished while filling still points to it; its end item goes out with a later
  // SendSection.
  filling->SetSectionFinished();
  filling = filling->GetParent();
  return 0;
}
