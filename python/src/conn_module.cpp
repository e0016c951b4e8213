// The native core of the Python package `conn` (module `conn._conn`).
//
// It does the work that needs the library: encoding a tree of typed items
// into a form and decoding a form back into such a tree (through the memory
// session, or on a connected session), connecting to services, and the
// ping client's tests; conn_capture.cpp reads capture files. The Python
// layer (conn/__init__.py) picks element types, builds Form and Section
// objects and raises its exception classes, which this module is handed at
// import (_set_exceptions).
//
// An item crosses the boundary as a tuple (number, type, value, flags);
// a section is (number, 3, [items], 0). Every call that may block on the
// network runs with the GIL released; Python values are converted to and
// from the C++ tree while the GIL is held.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "Conn/Conn_App.h"
#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Dictionary.h"
#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_FormContainer.h"
#include "Conn/Conn_FormReader.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_SSL.h"
#include "Conn/Conn_SSL_Handshake.h"
#include "Conn/Conn_ServerPingStatus.h"
#include "ToolCertificate.h"
#include "ToolProbe.h"

namespace py = pybind11;

void conn_py_bind_capture(py::module_& m);   // conn_capture.cpp

namespace {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

enum class ErrorKind { General, Read, TypeMismatch, Timeout, Connect, UnknownElement };

// Thrown inside the module, turned into the Python classes by the translator.
struct ConnError {
  ErrorKind kind;
  int code;
  std::string text;
};

// Indexed by ErrorKind; set by _set_exceptions and kept (one reference each)
// for the life of the process.
PyObject* g_exceptions[6] = {};

const char* error_text(int code) {
  switch (code) {
    case CONN_ERR_NONE: return "no error recorded";
    case CONN_ERR_CMD_ID_MISMATCH: return "another command identifier than expected";
    case CONN_ERR_CMD_VERSION_MISMATCH: return "the command's version differs from ours";
    case CONN_ERR_CMD_ID_MISSING: return "the form carries no command identifier";
    case CONN_ERR_NOT_FOUND: return "the element or section is not in the form";
    case CONN_ERR_READ: return "a header or payload could not be read or is malformed";
    case CONN_ERR_SECTION_END: return "section items do not nest";
    case CONN_ERR_EOF: return "the peer closed the stream before a form started";
    case CONN_ERR_TYPE_MISMATCH: return "an element's type contradicts the dictionary or the read";
    case CONN_ERR_BUFFER_TOO_SMALL: return "an element does not fit the caller's buffer";
    default: return "unknown error";
  }
}

// Text from the wire or the peer (a command identifier, a server's name),
// which need not be UTF-8: invalid bytes become lone surrogates, as in
// String elements, so that the text can be sent back unchanged.
py::str peer_text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// A text argument that the library takes as a C string: str (lone
// surrogates back to their bytes), bytes, or None where allowed; an embedded NUL would cut it
// short and name something else, so it is refused.
std::optional<std::string> c_text(const py::handle& v, const char* what, bool noneAllowed) {
  if (noneAllowed && v.is_none()) return std::nullopt;
  std::string out;
  if (py::isinstance<py::bytes>(v)) {
    out = v.cast<std::string>();
  } else if (py::isinstance<py::str>(v)) {
    PyObject* b = PyUnicode_AsEncodedString(v.ptr(), "utf-8", "surrogateescape");
    if (!b) throw py::error_already_set();
    out = py::reinterpret_steal<py::bytes>(b);
  } else {
    throw py::type_error(std::string(what) + " must be a str");
  }
  if (out.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " must not contain NUL");
  return out;
}

// A time-out in seconds as microseconds: None gives `unset`, 0 no bound.
// NaN and negative values are refused (a negative one would otherwise mean
// waiting for ever); any positive value bounds the wait (rounded up to a
// microsecond); very large ones and infinity are held at about 31 years.
long long timeout_us(std::optional<double> seconds, long long unset) {
  if (!seconds) return unset;
  const double t = *seconds;
  if (std::isnan(t)) throw py::value_error("timeout must be a number of seconds, not NaN");
  if (t < 0) throw py::value_error("timeout must not be negative");
  constexpr double kMaxUs = 1e15;
  const double us = std::ceil(t * 1e6);
  return us >= kMaxUs ? static_cast<long long>(kMaxUs) : static_cast<long long>(us);
}

// The session's recorded cause as an exception: a type mismatch, a
// time-out (the stream's wait ended with ETIME) or another read failure.
[[noreturn]] void throw_read_error(Conn_Session& s, const std::string& what, bool timedOut) {
  int code = s.GetError();
  if (timedOut) throw ConnError{ErrorKind::Timeout, code == CONN_ERR_NONE ? CONN_ERR_READ : code, what + ": timed out"};
  if (code == CONN_ERR_NONE) code = CONN_ERR_READ;
  ErrorKind kind = code == CONN_ERR_TYPE_MISMATCH ? ErrorKind::TypeMismatch : ErrorKind::Read;
  throw ConnError{kind, code, what + ": " + error_text(code)};
}

// ---------------------------------------------------------------------------
// The item tree
// ---------------------------------------------------------------------------

struct Item {
  unsigned int number = 0;
  unsigned int type = 0;
  unsigned int flags = 0;
  unsigned long long integer = 0;
  std::string bytes;       // string and binary payloads (UTF-8 for strings)
  std::wstring wide;       // wide strings
  bool null = false;       // an element without payload
  std::vector<Item> children;
};

const char* type_name(unsigned int type) {
  switch (type) {
    case CONN_ELEMENTTYPE_NULL: return "Null";
    case CONN_ELEMENTTYPE_CHAR: return "Char";
    case CONN_ELEMENTTYPE_LONG: return "Long";
    case CONN_ELEMENTTYPE_INT64: return "Int64";
    case CONN_ELEMENTTYPE_STRING: return "String";
    case CONN_ELEMENTTYPE_WIDE_STRING: return "WideString";
    case CONN_ELEMENTTYPE_BINARY: return "Binary";
    case CONN_ELEMENTTYPE_START_SECTION: return "Section";
    default: return "unsupported";
  }
}

[[noreturn]] void mismatch(unsigned int number, unsigned int type, const std::string& why) {
  throw ConnError{ErrorKind::TypeMismatch, CONN_ERR_TYPE_MISMATCH,
                  "element " + std::to_string(number) + " (" + type_name(type) + "): " + why};
}

unsigned long long to_unsigned(const py::handle& v, unsigned int number, unsigned int type, unsigned long long max) {
  if (!py::isinstance<py::int_>(v)) mismatch(number, type, "expected an int or bool");
  // Through Python's own comparison, so huge and negative values are caught.
  py::int_ i = py::reinterpret_borrow<py::int_>(v);
  if (i < py::int_(0) || i > py::int_(max)) mismatch(number, type, "value out of range");
  return PyLong_AsUnsignedLongLong(i.ptr());
}

void from_python(Item& item, const py::handle& tuple, int depth);

void children_from_python(Item& item, const py::handle& list, int depth) {
  if (depth > static_cast<int>(Conn_FormSection::kMaxSectionDepth))
    throw ConnError{ErrorKind::General, CONN_ERR_SECTION_END, "sections nest too deep"};
  if (!py::isinstance<py::list>(list) && !py::isinstance<py::tuple>(list))
    mismatch(item.number, item.type, "a section holds a list of items");
  for (py::handle h : list) {
    item.children.emplace_back();
    from_python(item.children.back(), h, depth + 1);
  }
}

void from_python(Item& item, const py::handle& tuple, int depth) {
  py::tuple t = py::reinterpret_borrow<py::tuple>(tuple);
  if (t.size() != 4) throw ConnError{ErrorKind::General, -1, "an item is (number, type, value, flags)"};
  item.number = t[0].cast<unsigned int>();
  item.type = t[1].cast<unsigned int>();
  item.flags = t[3].cast<unsigned int>();
  py::handle v = t[2];
  if (item.type != CONN_ELEMENTTYPE_START_SECTION &&
      Conn_Dict.CheckNameMatchType(item.number, item.type, false) == CONN_DICT_TYPE_MISMATCH) {
    const Conn_Dictionary_element* e = Conn_Dict.FindName(item.number);
    mismatch(item.number, item.type,
             std::string("the dictionary gives type ") + type_name(static_cast<unsigned>(e->type)));
  }
  switch (item.type) {
    case CONN_ELEMENTTYPE_NULL:
      if (!v.is_none()) mismatch(item.number, item.type, "a Null element carries no value (None)");
      item.null = true;
      break;
    case CONN_ELEMENTTYPE_CHAR: item.integer = to_unsigned(v, item.number, item.type, 0xFF); break;
    case CONN_ELEMENTTYPE_LONG: item.integer = to_unsigned(v, item.number, item.type, 0xFFFFFFFFull); break;
    case CONN_ELEMENTTYPE_INT64: item.integer = to_unsigned(v, item.number, item.type, ~0ull); break;
    case CONN_ELEMENTTYPE_STRING:
      if (py::isinstance<py::str>(v)) {
        // Lone surrogates (from bytes decoded with surrogateescape) go back
        // to the bytes they came from.
        PyObject* b = PyUnicode_AsEncodedString(v.ptr(), "utf-8", "surrogateescape");
        if (!b) throw py::error_already_set();
        item.bytes = py::reinterpret_steal<py::bytes>(b);
      } else if (py::isinstance<py::bytes>(v)) {
        item.bytes = v.cast<std::string>();
      } else {
        mismatch(item.number, item.type, "expected str or bytes");
      }
      break;
    case CONN_ELEMENTTYPE_WIDE_STRING:
    {
      if (!py::isinstance<py::str>(v)) mismatch(item.number, item.type, "expected str");
      // Code points as they are, lone surrogates included (a peer's unpaired
      // units come back as such and must survive being sent again).
      Py_ssize_t size = 0;
      wchar_t* w = PyUnicode_AsWideCharString(v.ptr(), &size);
      if (!w) throw py::error_already_set();
      item.wide.assign(w, static_cast<size_t>(size));
      PyMem_Free(w);
      break;
    }
    case CONN_ELEMENTTYPE_BINARY:
      if (py::isinstance<py::bytes>(v)) item.bytes = v.cast<std::string>();
      else if (py::isinstance<py::bytearray>(v) || py::isinstance<py::memoryview>(v)) {
        PyObject* b = PyBytes_FromObject(v.ptr());
        if (!b) throw py::error_already_set();
        item.bytes = py::reinterpret_steal<py::bytes>(b);
      } else mismatch(item.number, item.type, "expected bytes, bytearray or memoryview");
      break;
    case CONN_ELEMENTTYPE_START_SECTION: children_from_python(item, v, depth); break;
    default: mismatch(item.number, item.type, "not a type a form can carry");
  }
}

py::object to_python(const Item& item);

py::list children_to_python(const std::vector<Item>& items) {
  py::list out;
  for (const Item& i : items) out.append(to_python(i));
  return out;
}

py::object to_python(const Item& item) {
  py::object value;
  switch (item.type) {
    case CONN_ELEMENTTYPE_CHAR:
    case CONN_ELEMENTTYPE_LONG:
    case CONN_ELEMENTTYPE_INT64: value = py::int_(item.integer); break;
    case CONN_ELEMENTTYPE_STRING: {
      PyObject* s = PyUnicode_DecodeUTF8(item.bytes.data(), static_cast<Py_ssize_t>(item.bytes.size()),
                                         "surrogateescape");
      if (!s) throw py::error_already_set();
      value = py::reinterpret_steal<py::object>(s);
      break;
    }
    case CONN_ELEMENTTYPE_WIDE_STRING: {
      PyObject* s = PyUnicode_FromWideChar(item.wide.data(), static_cast<Py_ssize_t>(item.wide.size()));
      if (!s) throw py::error_already_set();
      value = py::reinterpret_steal<py::object>(s);
      break;
    }
    case CONN_ELEMENTTYPE_START_SECTION: value = children_to_python(item.children); break;
    case CONN_ELEMENTTYPE_BINARY: value = py::bytes(item.bytes); break;
    default:
      // Null elements, and types the reader keeps but does not interpret:
      // their raw payload, or None without one.
      value = item.null ? py::object(py::none()) : py::object(py::bytes(item.bytes));
  }
  return py::make_tuple(item.number, item.type, value, item.flags);
}

// ---------------------------------------------------------------------------
// Writing and reading forms on a session
// ---------------------------------------------------------------------------

void write_items(Conn_FormWriter& w, const std::vector<Item>& items) {
  for (const Item& i : items) {
    int rc = 0;
    switch (i.type) {
      case CONN_ELEMENTTYPE_NULL:
        rc = w.WriteRawElementName(i.number, nullptr, 0, CONN_ELEMENTTYPE_NULL, i.flags, CONN_DATA_DONT_OWN);
        break;
      case CONN_ELEMENTTYPE_CHAR: rc = w.WriteCharValue(i.number, static_cast<unsigned char>(i.integer), i.flags); break;
      case CONN_ELEMENTTYPE_LONG: rc = w.WriteLongValue(i.number, static_cast<unsigned int>(i.integer), i.flags); break;
      case CONN_ELEMENTTYPE_INT64: rc = w.WriteInt64Value(i.number, i.integer, i.flags); break;
      case CONN_ELEMENTTYPE_STRING:
        if (i.bytes.size() > 0xFFFFFFFFull) throw ConnError{ErrorKind::General, -1, "string too long"};
        rc = w.WriteStringValueWithLength(i.number, const_cast<char*>(i.bytes.data()),
                                          static_cast<unsigned int>(i.bytes.size()), CONN_DATA_DONT_OWN, i.flags);
        break;
      case CONN_ELEMENTTYPE_WIDE_STRING:
        if (i.wide.empty()) {
          wchar_t none[1] = {0};
          rc = w.WriteWideStringValueWithLength(i.number, none, 0, CONN_DATA_DONT_OWN, i.flags);
        } else {
          rc = w.WriteWideStringValueWithLength(i.number, const_cast<wchar_t*>(i.wide.data()),
                                                static_cast<unsigned int>(i.wide.size()), CONN_DATA_DONT_OWN, i.flags);
        }
        break;
      case CONN_ELEMENTTYPE_BINARY:
        rc = w.WriteBinaryValue(i.number, const_cast<char*>(i.bytes.data()), i.bytes.size(), CONN_DATA_DONT_OWN,
                                i.flags);
        break;
      case CONN_ELEMENTTYPE_START_SECTION:
        rc = w.WriteSectionStartItem(i.number, 0);
        if (rc == 0) write_items(w, i.children);
        if (rc == 0) rc = w.WriteSectionEndItem(i.number, 0);
        break;
    }
    if (rc != 0)
      throw ConnError{ErrorKind::General, rc, "writing element " + std::to_string(i.number) + " failed"};
  }
}

// Writes one form: start, command (when given), the items, end, flush.
void write_form(Conn_Session& s, const std::string* command, const std::vector<Item>& items) {
  int st = -1;
  {
    Conn_Form f(&s, CONN_OUTPUT, command ? command->c_str() : nullptr, st);
    if (st != 0) throw ConnError{ErrorKind::General, st, "the form could not be started"};
    write_items(*f.GetWriter(), items);
    st = f.FlushFormAndEndForm();
  }
  if (st != 0) throw ConnError{ErrorKind::General, st, "the form could not be ended and sent"};
}

// Access to a section's sub-section lists, which the container keeps
// protected: a member pointer formed through a derived class may be applied
// to any section.
struct SectionLists : Conn_FormSection {
  static const Conn_NumberMap<Conn_SectionContainer>& of(const Conn_FormSection& s) {
    return s.*(&SectionLists::sections);
  }
};

// Reads every unread item of the reader's current section `s` into `out`:
// the elements, grouped by number in order of first arrival, then the
// sub-sections. Values are read through the reader's typed reads, so byte
// order and compression are handled as for any caller.
void read_section(Conn_AppReader& r, Conn_Session& session, Conn_FormSection& s, std::vector<Item>& out) {
  struct Pending {
    unsigned int number;
    std::vector<std::pair<unsigned int, unsigned int>> kept;   // type, flags
  };
  std::vector<Pending> pending;
  s.ForEachCommand([&](unsigned int number, Conn_ElementContainer& c) {
    Pending p{number, {}};
    for (unsigned int i = c.GetCurrrentItem(); i < c.GetNumOfItems(); ++i) {
      Conn_Element* e = c.GetConnElement(i);
      p.kept.emplace_back(e ? e->GetType() : 0, e ? e->GetFlags() : 0);
    }
    if (!p.kept.empty()) pending.push_back(std::move(p));
  });
  for (const Pending& p : pending) {
    for (const auto& k : p.kept) {
      const unsigned int type = k.first;
      Item it;
      it.number = p.number;
      it.type = type;
      it.flags = k.second;
      int rc = 0;
      switch (type) {
        case CONN_ELEMENTTYPE_CHAR: {
          char c = 0;
          rc = r.ReadCharValue(p.number, c);
          it.integer = static_cast<unsigned char>(c);
          break;
        }
        case CONN_ELEMENTTYPE_LONG: {
          unsigned int v = 0;
          rc = r.ReadU32Value(p.number, v);
          it.integer = v;
          break;
        }
        case CONN_ELEMENTTYPE_INT64: rc = r.ReadInt64Value(p.number, it.integer); break;
        case CONN_ELEMENTTYPE_STRING: {
          char* text = nullptr;
          unsigned int length = 0;
          rc = r.ReadStringValue(p.number, &text, &length);
          if (rc == 0 && text) it.bytes.assign(text, length);
          std::free(text);
          break;
        }
        case CONN_ELEMENTTYPE_WIDE_STRING: {
          wchar_t* text = nullptr;
          unsigned int units = 0;
          rc = r.ReadWideStringValue(p.number, &text, &units);
          if (rc == 0 && text) it.wide.assign(text, units);
          std::free(text);
          break;
        }
        case CONN_ELEMENTTYPE_BINARY: {
          void* data = nullptr;
          unsigned long long length = 0;
          rc = r.ReadBinaryValue(p.number, &data, length);
          if (rc == 0 && data) it.bytes.assign(static_cast<const char*>(data), length);
          std::free(data);
          break;
        }
        default: {
          // No typed read: take the element as it is kept.
          Conn_ElementContainer* c = s.GetElementContainer(p.number);
          Conn_Element* e = c ? c->ReadConnElement(CONN_OWNER_TAKE_NONE) : nullptr;
          if (!e) {
            rc = -1;
            break;
          }
          it.flags = e->GetFlags();
          if (e->GetLength() == 0) it.null = true;
          else if (const void* d = e->GetData()) it.bytes.assign(static_cast<const char*>(d), e->GetLength());
        }
      }
      if (rc != 0) throw_read_error(session, "reading element " + std::to_string(p.number), false);
      out.push_back(std::move(it));
    }
  }
  std::vector<std::pair<unsigned int, unsigned int>> sections;   // number, how many unread
  SectionLists::of(s).for_each([&](unsigned int number, Conn_SectionContainer* c) {
    if (c && c->GetCurrrentItem() < c->GetNumOfItems())
      sections.emplace_back(number, c->GetNumOfItems() - c->GetCurrrentItem());
  });
  for (const auto& sec : sections) {
    for (unsigned int k = 0; k < sec.second; ++k) {
      Conn_SectionContainer* c = s.GetSectionContainer(sec.first);
      Conn_FormSection* child = c ? c->GetSection(c->GetCurrrentItem()) : nullptr;
      if (!child || r.ReadSection(sec.first) != 0)
        throw_read_error(session, "entering section " + std::to_string(sec.first), false);
      Item it;
      it.number = sec.first;
      it.type = CONN_ELEMENTTYPE_START_SECTION;
      read_section(r, session, *child, it.children);
      if (r.ExitSection() != 0) throw_read_error(session, "leaving section " + std::to_string(sec.first), false);
      out.push_back(std::move(it));
    }
  }
}

struct Decoded {
  bool hasCommand = false;
  std::string command;
  std::vector<Item> items;
};

// Bounds every read of the session's input stream while it lives.
class TimeoutGuard {
public:
  TimeoutGuard(Conn_Session& s, long long us) : in_(us > 0 ? s.GetInputStream() : nullptr) {
    if (in_) in_->SetTimeOut(static_cast<long>(us / 1000000), static_cast<long>(us % 1000000));
  }
  ~TimeoutGuard() {
    if (in_) in_->UnsetTimeOut();
  }
  TimeoutGuard(const TimeoutGuard&) = delete;
  TimeoutGuard& operator=(const TimeoutGuard&) = delete;

private:
  Conn_iHandleStream* in_;
};

// Reads one whole form from the session. `expected` (when given) must be
// its command identifier. `timeoutUs` > 0 bounds every read, the reading of
// the connection's prologue by the first reader included; a read that
// ends at that bound raises the time-out error.
Decoded read_form(Conn_Session& s, const std::string* expected, long long timeoutUs) {
  Decoded d;
  s.SetError(CONN_ERR_NONE);
  TimeoutGuard bound(s, timeoutUs);   // outlives the form, so its teardown is bounded too
  errno = 0;
  int st = -1;
  Conn_Form f(&s, CONN_INPUT, nullptr, st);
  Conn_AppReader* r = f.GetReader();
  if (st != 0 || !r) throw_read_error(s, "the form could not be opened", errno == ETIME);
  errno = 0;
  char* command = nullptr;
  if (r->ReadCommandID(&command) == 0) {
    d.hasCommand = true;
    d.command = command ? command : "";
    std::free(command);
  } else if (s.GetError() != CONN_ERR_CMD_ID_MISSING) {
    throw_read_error(s, "reading the form", errno == ETIME);
  }
  if (expected && (!d.hasCommand || d.command != *expected))
    throw ConnError{ErrorKind::Read, CONN_ERR_CMD_ID_MISMATCH,
                    "expected command \"" + *expected + "\", got " +
                        (d.hasCommand ? "\"" + d.command + "\"" : std::string("none"))};
  errno = 0;
  if (r->ReadAllFormToContainer() != 0) throw_read_error(s, "reading the form", errno == ETIME);
  read_section(*r, s, *r->GetFormContainer(), d.items);
  return d;
}

std::vector<Item> items_from_python(const py::handle& list) {
  Item root;
  root.type = CONN_ELEMENTTYPE_START_SECTION;
  children_from_python(root, list, 0);
  return std::move(root.children);
}

py::tuple decoded_to_python(const Decoded& d) {
  return py::make_tuple(d.hasCommand ? py::object(peer_text(d.command)) : py::object(py::none()),
                        children_to_python(d.items));
}

// ---------------------------------------------------------------------------
// Memory encoding
// ---------------------------------------------------------------------------

py::bytes encode(const py::object& commandText, const py::list& items) {
  const std::optional<std::string> command = c_text(commandText, "command", true);
  std::vector<Item> tree = items_from_python(items);
  Conn_MemorySession s;
  write_form(s, command ? &*command : nullptr, tree);
  return py::bytes(s.GetOutputData(), static_cast<size_t>(s.GetOutputLength()));
}

py::tuple decode(const py::bytes& data, const py::object& commandText) {
  const std::optional<std::string> command = c_text(commandText, "command", true);
  std::string bytes = data;
  Conn_MemorySession s;
  if (s.SetInput(bytes.data(), bytes.size(), CONN_DATA_DONT_OWN) != 0)
    throw ConnError{ErrorKind::General, -1, "out of memory"};
  Decoded d = read_form(s, command ? &*command : nullptr, 0);
  return decoded_to_python(d);
}

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------

enum class Kind { Plain, Tls, DirectSecured };

Kind parse_kind(const std::string& kind) {
  if (kind == "plain") return Kind::Plain;
  if (kind == "tls") return Kind::Tls;
  if (kind == "connssl") return Kind::DirectSecured;
  throw py::value_error("kind must be \"plain\", \"tls\" or \"connssl\", not \"" + kind + "\"");
}

// Trusts a CA file in the process TLS context, once per path.
void trust_ca(const std::optional<std::string>& file) {
  if (!file || file->empty()) return;
  static std::mutex m;
  static std::set<std::string> loaded;
  std::lock_guard<std::mutex> lock(m);
  if (!loaded.insert(*file).second) return;
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  if (ctx) ctx->load_trusted_ca(file->c_str());
}

class Session {
public:
  Session(const py::object& hostText, int port, const py::object& serviceText, const std::string& kind,
          const std::optional<std::string>& caFile, std::optional<double> timeout, bool retry)
      : port_(port) {
    host_ = *c_text(hostText, "host", false);
    service_ = *c_text(serviceText, "service", false);
    if (port <= 0 || port > 65535) throw py::value_error("port must be 1 to 65535");
    if (service_.empty()) throw py::value_error("the service name is empty");
    Kind k = parse_kind(kind);
    timeoutUs_ = timeout_us(timeout, 0);
    trust_ca(caFile);
    Bsl_TNLToken token(RWCString("python"), Bsl_TNLToken::LINE_SPEED_FAST,
                       k == Kind::Plain ? Bsl_TNLToken::SEC_TYPE_PLAIN : Bsl_TNLToken::SEC_TYPE_SECURED,
                       Bsl_TNLToken::Token_Prop_None, false, RWCString("python"), RWCString(host_.c_str()), port,
                       port);
    token.SetRequestedService(service_.c_str());
    int rc;
    {
      py::gil_scoped_release nogil;
      if (k == Kind::Plain) connector_.reset(new Conn_PlainConnector(token));
      else if (k == Kind::Tls) connector_.reset(new Conn_SSLConnector(token));
      else connector_.reset(new Conn_DirectSecuredConnector(token));
      if (!retry) connector_->SetOneTimeConnection();
      rc = connector_->Connect(service_.c_str(), "CONNECT_");
    }
    if (rc != 0) {
      connector_.reset();
      throw ConnError{ErrorKind::Connect, rc,
                      "cannot connect to " + service_ + " at " + host_ + ":" + std::to_string(port) + " (" + kind +
                          ")"};
    }
    fd_ = static_cast<int>(Conn_VoidToHandle(connector_->getACEHandle()));
    open_ = true;
  }
  ~Session() { close(); }

  void send(const py::object& command, const py::list& items) {
    const std::optional<std::string> cmd = c_text(command, "command", true);
    std::vector<Item> tree = items_from_python(items);
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(m_);
    Conn_Connector& c = open();
    guarded([&] { write_form(c, cmd ? &*cmd : nullptr, tree); });
  }

  py::tuple receive(const py::object& command, std::optional<double> timeout) {
    const std::optional<std::string> expected = c_text(command, "command", true);
    const long long us = timeout_us(timeout, timeoutUs_);
    Decoded d;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(m_);
      Conn_Connector& c = open();
      guarded([&] { d = read_form(c, expected ? &*expected : nullptr, us); });
    }
    return decoded_to_python(d);
  }

  // A request and its reply under one hold of the session, so that threads
  // sharing a session each get the reply to their own request.
  py::tuple request(const py::object& command, const py::list& items, const py::object& reply,
                    std::optional<double> timeout) {
    const std::optional<std::string> cmd = c_text(command, "command", true);
    const std::optional<std::string> expected = c_text(reply, "reply", true);
    std::vector<Item> tree = items_from_python(items);
    const long long us = timeout_us(timeout, timeoutUs_);
    Decoded d;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(m_);
      Conn_Connector& c = open();
      guarded([&] {
        write_form(c, cmd ? &*cmd : nullptr, tree);
        d = read_form(c, expected ? &*expected : nullptr, us);
      });
    }
    return decoded_to_python(d);
  }

  // Safe from any thread, also while another one waits in a read or a
  // write: the socket is shut down first, which ends that wait at once (it
  // fails, and the session is closed), then the session is disconnected.
  void close() {
    py::gil_scoped_release nogil;
    cancel();
    std::lock_guard<std::mutex> lock(m_);
    drop();
  }

  bool closed() const { return !open_; }
  py::str peer() const { return peer_text(host_ + ":" + std::to_string(port_)); }
  py::str service() const { return peer_text(service_); }

private:
  Conn_Connector& open() {
    if (!connector_) throw ConnError{ErrorKind::General, -1, "the session is closed"};
    return *connector_;
  }

  // Runs one exchange (with m_ held). After a failed read or write the
  // position in the stream is unknown, so the session is closed before the
  // error is raised, whatever Python does next (a KeyboardInterrupt taken
  // on the way out included); only a reply with another command, read to
  // its end, leaves it usable.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const ConnError& e) {
      if (e.code != CONN_ERR_CMD_ID_MISMATCH || e.kind == ErrorKind::Timeout) drop();
      throw;
    } catch (...) {
      drop();
      throw;
    }
  }

  // Shuts the socket down (without m_); the descriptor stays valid until
  // drop() has forgotten it, so no other file is ever shut down.
  void cancel() {
    std::lock_guard<std::mutex> lock(fdm_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // Disconnects (with m_ held).
  void drop() {
    {
      std::lock_guard<std::mutex> lock(fdm_);
      fd_ = -1;
      open_ = false;
    }
    if (connector_) connector_->DisConnect();
    connector_.reset();
  }

  std::string host_;
  int port_;
  std::string service_;
  long long timeoutUs_ = 0;
  std::unique_ptr<Conn_Connector> connector_;
  std::mutex m_;              // one exchange at a time
  std::mutex fdm_;            // guards fd_ against its reuse after the disconnect
  int fd_ = -1;
  std::atomic<bool> open_{false};
};

// ---------------------------------------------------------------------------
// Ping
// ---------------------------------------------------------------------------

std::string version_text(const Bsl_Version& v) {
  char* t = v.ToString();
  std::string s = t ? t : "";
  delete[] t;
  return s;
}

double mbit(double bytes, double seconds) { return seconds > 0.0 ? bytes * 8.0 / seconds / 1e6 : 0.0; }

py::object number_or_none(double v) { return std::isfinite(v) ? py::object(py::float_(v)) : py::object(py::none()); }

// The exit statuses of conn-ping, which a failed test's `error` carries as
// its code, so that a script and the tool name a failure alike.
enum PingExit {
  PING_EXIT_CONNECT = 1,
  PING_EXIT_SEND = 2,
  PING_EXIT_RESPONSE = 3,
  PING_EXIT_RESOLVE = 6,
  PING_EXIT_TLS = 7,
  PING_EXIT_WRONG_SERVICE = 8
};

// Why a test failed: conn-ping's "error" object (code, kind, message).
struct PingFailure {
  int code = 0;
  std::string kind, message;
};


// One target and its settings; every test opens its own connection (the
// ping client's way), so one Pinger may be used from several threads.
// Results follow `conn-ping --json`: a field the server did not send is
// None, values after a failure are None, and a failure carries `error`.
class Pinger {
public:
  Pinger(const py::object& host, int port, const std::string& kind, const std::optional<std::string>& caFile,
         std::optional<double> timeout, std::optional<int> window, bool certificate, bool retry)
      : host_(*c_text(host, "host", false)), port_(port), kind_(parse_kind(kind)), ca_(caFile.value_or("")),
        timeout_(timeout), window_(window), certificate_(certificate), retry_(retry) {
    if (port <= 0 || port > 65535) throw py::value_error("port must be 1 to 65535");
    timeout_us(timeout, 0);   // refuses NaN and negative values
    // Held where the seconds and milliseconds below cannot overflow.
    if (timeout_ && *timeout_ > kMaxTimeout) timeout_ = kMaxTimeout;
    if (window && *window < 0) throw py::value_error("window must not be negative");
    trust_ca(caFile);
  }

  py::dict ping() {
    Conn_ServerPingStatus st;
    Conn_PingResult r;
    PingFailure f;
    {
      py::gil_scoped_release nogil;
      Conn_PingClient c = client();
      if (certificate_) c.AddCertificateRequest();
      Conn_SSL_Failure::set_last_in_thread(Conn_SSL_Failure());   // this call's TLS failure only
      r = c.PingServer(RWCString(host_.c_str()), port_, st, mode(), props());
      f = failure(r, st.GetResponseError(), st.GetReplyTime());
    }
    const bool answered = r == PING_SUCCEEDED;
    auto field = [&](Conn_ServerPingStatus::Field which, const RWCString& value) -> py::object {
      if (!answered || st.IsFieldAbsent(which)) return py::none();
      return peer_text(std::string(value.str()));
    };
    py::dict d;
    d["result"] = static_cast<int>(r);
    d["result_text"] = Conn_ServerPingStatus::PingResultAsString(r);
    d["reply_time_ms"] = number_or_none(st.GetReplyTime() * 1000.0);
    d["conn_version"] = answered ? py::object(peer_text(version_text(st.GetServerConnVersion()))) : py::object(py::none());
    d["general_version"] =
        answered ? py::object(peer_text(version_text(st.GetServerGeneralVersion()))) : py::object(py::none());
    d["grid_name"] = field(Conn_ServerPingStatus::FIELD_GRID_NAME, st.GetServerGridName());
    d["node_name"] = field(Conn_ServerPingStatus::FIELD_NODE_NAME, st.GetServerNodeName());
    d["ip"] = field(Conn_ServerPingStatus::FIELD_IP, st.GetServerIP());
    d["fir_ae"] = field(Conn_ServerPingStatus::FIELD_FIR_AE, st.GetServerFirAE());
    d["issuer"] = field(Conn_ServerPingStatus::FIELD_ISSUER, st.GetServerIssuer());
    py::object cert = py::none();
    if (certificate_ && answered && !st.IsFieldAbsent(Conn_ServerPingStatus::FIELD_CERTIFICATE)) {
      std::string pem = st.GetServerCertificate().str();
      conn_tools::CertificateInfo info = conn_tools::describe_certificate(pem);
      py::dict c;
      c["pem"] = peer_text(pem);
      c["parsed"] = info.ok;
      if (info.ok) {
        // A server's certificate may carry names that are not UTF-8.
        c["subject"] = peer_text(info.subject);
        c["issuer"] = peer_text(info.issuer);
        py::list names;
        for (const std::string& n : info.names) names.append(peer_text(n));
        c["names"] = names;
        c["not_before"] = info.notBefore;
        c["not_after"] = info.notAfter;
        c["sha256"] = info.sha256;
      }
      cert = c;
    }
    d["certificate"] = cert;
    d["error"] = error_object(f);
    return d;
  }

  py::dict latency(unsigned int rounds) {
    check_rounds(rounds);
    Conn_ServerPingStatus st;
    Conn_PingResult r;
    PingFailure f;
    {
      py::gil_scoped_release nogil;
      Clock::time_point t0 = Clock::now();
      Conn_SSL_Failure::set_last_in_thread(Conn_SSL_Failure());   // this call's TLS failure only
      r = client().CheckLatency(RWCString(host_.c_str()), port_, rounds, st, nullptr, mode(), props());
      f = failure(r, 0, since(t0));
    }
    py::dict d = latency_dict(r, rounds, st);
    d["error"] = error_object(f);
    return d;
  }

  py::dict download(unsigned int bits, int sockets) {
    if (sockets < 1 || sockets > Conn_PingClient::kMaxSockets)
      throw py::value_error("sockets must be 1 to " + std::to_string(Conn_PingClient::kMaxSockets));
    Conn_ServerPingStatus st;
    Conn_PingResult r;
    PingFailure f;
    {
      py::gil_scoped_release nogil;
      Clock::time_point t0 = Clock::now();
      RWCString host(host_.c_str());
      Conn_SSL_Failure::set_last_in_thread(Conn_SSL_Failure());   // this call's TLS failure only
      r = sockets > 1 ? client().CheckBandwidthMultiSocket(host, port_, bits, sockets, st, mode(), props())
                      : client().CheckBandwidth(host, port_, bits, st, mode(), props());
      f = failure(r, 0, since(t0));
    }
    py::dict d = download_dict(r, st);
    d["error"] = error_object(f);
    return d;
  }

  py::dict upload(unsigned int bits) {
    Conn_PingTransactionParams p;
    p.tests = BANDWIDTH_TRANSACTION_UPLOAD;
    p.upload_expected_bandwidth = bits;
    Conn_ServerPingStatus st;
    PingFailure f;
    Conn_PingResult r = transact(p, st, f);
    py::dict d = upload_dict(r, st);
    d["error"] = error_object(f);
    return d;
  }

  // The selected tests in one bandwidth transaction; the sub-results of the
  // tests not asked for are None. The failure is the transaction's.
  py::dict transaction(std::optional<unsigned int> latencyRounds, std::optional<unsigned int> downloadBits,
                       std::optional<unsigned int> uploadBits) {
    Conn_PingTransactionParams p;
    if (uploadBits) p.tests |= BANDWIDTH_TRANSACTION_UPLOAD, p.upload_expected_bandwidth = *uploadBits;
    if (downloadBits) p.tests |= BANDWIDTH_TRANSACTION_DOWNLOAD, p.download_expected_bandwidth = *downloadBits;
    if (latencyRounds) {
      check_rounds(*latencyRounds);
      p.tests |= BANDWIDTH_TRANSACTION_LATENCY, p.latency_num_tests = *latencyRounds;
    }
    if (p.tests == 0) throw py::value_error("a transaction needs at least one of latency, download, upload");
    Conn_ServerPingStatus st;
    PingFailure f;
    Conn_PingResult r = transact(p, st, f);
    py::object error = error_object(f);
    auto part = [&](py::dict d) {
      d["error"] = error;
      return d;
    };
    py::dict d;
    d["result"] = static_cast<int>(r);
    d["result_text"] = Conn_ServerPingStatus::PingResultAsString(r);
    d["latency"] = latencyRounds ? py::object(part(latency_dict(r, *latencyRounds, st))) : py::object(py::none());
    d["download"] = downloadBits ? py::object(part(download_dict(r, st))) : py::object(py::none());
    d["upload"] = uploadBits ? py::object(part(upload_dict(r, st))) : py::object(py::none());
    d["error"] = error;
    return d;
  }

private:
  static constexpr double kMaxTimeout = 1e6;   // seconds, some 11 days
  // No rounds measure nothing: their minimum and maximum would be the
  // client's "none yet" marks (-1 ms) reported as results.
  static void check_rounds(unsigned int rounds) {
    if (rounds == 0) throw py::value_error("a latency test needs at least 1 round");
  }
  using Clock = std::chrono::steady_clock;
  static double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  Conn_PingClient client() const {
    Conn_PingClient c;
    if (timeout_ && *timeout_ > 0) {
      const long long us = timeout_us(timeout_, 0);   // a tiny time-out still bounds the wait
      c.SetTimeOut(static_cast<long>(us / 1000000), static_cast<long>(us % 1000000));
    }
    if (window_) c.SetWindowSize(*window_);
    c.SetOneTimeConnection(!retry_);
    return c;
  }
  const char* mode() const { return kind_ == Kind::Tls ? "secure" : "plain"; }
  Conn_PingClient::Properties props() const {
    return kind_ == Kind::DirectSecured ? Bsl_TNLToken::Token_Prop_DirectSecured : Bsl_TNLToken::Token_Prop_None;
  }
  Conn_PingResult transact(Conn_PingTransactionParams& p, Conn_ServerPingStatus& st, PingFailure& f) {
    py::gil_scoped_release nogil;
    Clock::time_point t0 = Clock::now();
    Conn_SSL_Failure::set_last_in_thread(Conn_SSL_Failure());   // this call's TLS failure only
    Conn_PingResult r = client().CheckBandwidthTransaction(RWCString(host_.c_str()), port_, p, st, mode(), props());
    f = failure(r, 0, since(t0));
    return r;
  }
  std::string target() const {
    return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
  }

  // Why `r` failed, in conn-ping's terms. A failed connect is looked at once
  // more (resolve, TCP, then the TLS handshake under the same trust) to
  // name its cause. Runs without the GIL: the look may take the time-out.
  PingFailure failure(Conn_PingResult r, int responseError, double seconds) const {
    PingFailure f;
    auto set = [&f](int code, const char* kind, const std::string& message) {
      f.code = code;
      f.kind = kind;
      f.message = message;
    };
    const double timeout = timeout_.value_or(0.0);
    const int probeMs = timeout > 0 ? std::max(1, static_cast<int>(timeout * 1000)) : 30000;
    switch (r) {
      case PING_SUCCEEDED:
        break;
      case PING_CONNECT_FAILED: {
        // The library's record of a failed TLS handshake of this thread
        // names its cause at once; a direct secured start that the service
        // broke off is a refused start, not a TLS verdict.
        const Conn_SSL_Failure tlsFailure = Conn_SSL_Failure::last_in_thread();
        if ((kind_ == Kind::Tls && tlsFailure.failed()) ||
            (kind_ == Kind::DirectSecured && tlsFailure.deterministic())) {
          set(PING_EXIT_TLS, "tls", target() + ": TLS: " + tlsFailure.text());
          break;
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int gai = getaddrinfo(host_.c_str(), nullptr, &hints, &res);
        if (gai != 0 || !res) {
          set(PING_EXIT_RESOLVE, "resolve",
              "cannot resolve \"" + host_ + "\": " + (gai != 0 ? gai_strerror(gai) : "no address"));
          break;
        }
        freeaddrinfo(res);
        int error = 0;
        int fd = conn_tools::tcp_connect(host_, port_, probeMs, error);
        if (fd < 0) {
          set(PING_EXIT_CONNECT, "connect", target() + ": " + conn_tools::error_text(error));
        } else if (kind_ == Kind::Tls) {
          set(PING_EXIT_WRONG_SERVICE, "wrong-service", target() + ": TLS connected, but the session start failed");
        } else if (kind_ == Kind::DirectSecured) {
          set(PING_EXIT_CONNECT, "connect", target() + ": the direct secured start was refused or its TLS handshake failed");
        } else {
          set(PING_EXIT_WRONG_SERVICE, "wrong-service", target() + ": connected, but the session start failed");
        }
        if (fd >= 0) ::close(fd);
        break;
      }
      case PING_SEND_FAILED:
        set(PING_EXIT_SEND, "send", target() + ": the request could not be sent (the connection closed)");
        break;
      case PING_RESPONSE_FAILED:
        if (timeout > 0 && seconds >= timeout * 0.95) {
          char t[64];
          std::snprintf(t, sizeof t, "%g", timeout);
          set(PING_EXIT_RESPONSE, "timeout", target() + ": no answer within " + t + " s");
        } else if (responseError == CONN_ERR_EOF || responseError == CONN_ERR_CMD_ID_MISMATCH ||
                   responseError == CONN_ERR_CMD_ID_MISSING) {
          set(PING_EXIT_WRONG_SERVICE, "wrong-service",
              target() + ": not a ping service: " + conn_tools::response_problem(responseError, "kind \"tls\""));
        } else {
          set(PING_EXIT_RESPONSE, "response",
              target() + ": " + conn_tools::response_problem(responseError, "kind \"tls\""));
        }
        break;
      default:
        set(static_cast<int>(r), "general", target() + ": " + Conn_ServerPingStatus::PingResultAsString(r));
        break;
    }
    return f;
  }
  static py::object error_object(const PingFailure& f) {
    if (f.code == 0) return py::none();
    py::dict d;
    d["code"] = f.code;
    d["kind"] = f.kind;
    d["message"] = f.message;
    return d;
  }

  static py::dict result_dict(Conn_PingResult r) {
    py::dict d;
    d["result"] = static_cast<int>(r);
    d["result_text"] = Conn_ServerPingStatus::PingResultAsString(r);
    return d;
  }
  static py::dict latency_dict(Conn_PingResult r, unsigned int rounds, const Conn_ServerPingStatus& st) {
    const bool ok = r == PING_SUCCEEDED;
    py::dict d = result_dict(r);
    d["rounds"] = rounds;
    d["min_ms"] = ok ? number_or_none(st.GetMinReplyTime()) : py::object(py::none());
    d["avg_ms"] = ok ? number_or_none(st.GetAvgReplyTime()) : py::object(py::none());
    d["max_ms"] = ok ? number_or_none(st.GetMaxReplyTime()) : py::object(py::none());
    return d;
  }
  static py::dict bandwidth_dict(Conn_PingResult r, unsigned int bytes, double seconds) {
    const bool ok = r == PING_SUCCEEDED;
    py::dict d = result_dict(r);
    d["bytes"] = ok ? py::object(py::int_(bytes)) : py::object(py::none());
    d["seconds"] = ok ? number_or_none(seconds) : py::object(py::none());
    d["mbit_per_s"] = ok ? number_or_none(mbit(bytes, seconds)) : py::object(py::none());
    return d;
  }
  static py::dict download_dict(Conn_PingResult r, const Conn_ServerPingStatus& st) {
    return bandwidth_dict(r, st.GetDataSize(), st.GetReplyTime());
  }
  static py::dict upload_dict(Conn_PingResult r, const Conn_ServerPingStatus& st) {
    return bandwidth_dict(r, st.GetUploadDataSize(), st.GetUploadReplyTime());
  }

  std::string host_;
  int port_;
  Kind kind_;
  std::string ca_;
  std::optional<double> timeout_;
  std::optional<int> window_;
  bool certificate_;
  bool retry_;
};

// ---------------------------------------------------------------------------
// The dictionary
// ---------------------------------------------------------------------------

// (type, description, symbol, version) of a number, or None.
py::object element(unsigned int number) {
  const Conn_Dictionary_element* e = Conn_Dict.FindName(number);
  if (!e) return py::none();
  const char* symbol = Conn_Dict.GetSymbol(number);
  return py::make_tuple(static_cast<unsigned int>(e->type), e->description ? e->description : "",
                        symbol ? symbol : "", e->version ? e->version : "");
}

// The number of a symbol, or None.
py::object number_of(const std::string& symbol) {
  unsigned int n = Conn_Dict.GetNumber(symbol.c_str());
  return n ? py::object(py::int_(n)) : py::object(py::none());
}

}  // namespace

PYBIND11_MODULE(_conn, m) {
  m.doc() = "Native core of the conn package; use the conn package itself.";

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ConnError& e) {
      PyObject* cls = g_exceptions[static_cast<int>(e.kind)];
      // The text may quote the peer (a command it sent): its bytes that are
      // not UTF-8 are shown escaped.
      PyObject* text = PyUnicode_DecodeUTF8(e.text.data(), static_cast<Py_ssize_t>(e.text.size()), "backslashreplace");
      PyObject* args = text ? Py_BuildValue("(iN)", e.code, text) : nullptr;
      if (args) {
        PyErr_SetObject(cls ? cls : PyExc_RuntimeError, args);
        Py_DECREF(args);
      }
    }
  });

  m.def("_set_exceptions", [](py::object general, py::object read, py::object type, py::object timeout,
                              py::object connect, py::object unknown) {
    py::object all[6] = {general, read, type, timeout, connect, unknown};
    for (int i = 0; i < 6; ++i) {
      Py_XDECREF(g_exceptions[i]);
      g_exceptions[i] = all[i].inc_ref().ptr();
    }
  });

  m.def("element", &element, py::arg("number"));
  m.def("number_of", &number_of, py::arg("symbol"));
  m.def("dictionary_size", []() { return Conn_Dict.Size(); });
  m.def("encode", &encode, py::arg("command"), py::arg("items"));
  m.def("decode", &decode, py::arg("data"), py::arg("command"));
  m.def("set_retry_pause_ms", [](int ms) { conn_connector::set_retry_pause_ms(ms); }, py::arg("ms"));
  m.def("set_latency_round_pause_ms", [](int ms) { Conn_PingClient::SetLatencyRoundPauseMs(ms); }, py::arg("ms"));

  py::class_<Session>(m, "Session")
      .def(py::init<const py::object&, int, const py::object&, const std::string&, const std::optional<std::string>&,
                    std::optional<double>, bool>(),
           py::arg("host"), py::arg("port"), py::arg("service"), py::arg("kind"), py::arg("ca_file"),
           py::arg("timeout"), py::arg("retry"))
      .def("send", &Session::send, py::arg("command"), py::arg("items"))
      .def("receive", &Session::receive, py::arg("command"), py::arg("timeout"))
      .def("request", &Session::request, py::arg("command"), py::arg("items"), py::arg("reply"), py::arg("timeout"))
      .def("close", &Session::close)
      .def_property_readonly("closed", &Session::closed)
      .def_property_readonly("peer", &Session::peer)
      .def_property_readonly("service", &Session::service);

  conn_py_bind_capture(m);

  py::class_<Pinger>(m, "Pinger")
      .def(py::init<const py::object&, int, const std::string&, const std::optional<std::string>&,
                    std::optional<double>, std::optional<int>, bool, bool>(),
           py::arg("host"), py::arg("port"), py::arg("kind"), py::arg("ca_file"), py::arg("timeout"),
           py::arg("window"), py::arg("certificate"), py::arg("retry"))
      .def("ping", &Pinger::ping)
      .def("latency", &Pinger::latency, py::arg("rounds"))
      .def("download", &Pinger::download, py::arg("bits"), py::arg("sockets"))
      .def("upload", &Pinger::upload, py::arg("bits"))
      .def("transaction", &Pinger::transaction, py::arg("latency"), py::arg("download"), py::arg("upload"));
}
