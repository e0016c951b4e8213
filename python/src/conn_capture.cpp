// Capture files from Python (conn.read_capture), through the library's
// capture reader (Conn_CaptureReader): each record becomes a dict of its
// fields, which the Python layer turns into a CaptureRecord. The reader
// withholds the data of secret elements; such a record has `masked` set,
// empty `data` and no value.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "Conn/Conn_CaptureReader.h"
#include "Conn/Conn_Dictionary.h"
#include "Conn/Conn_FormElements.h"
#include "Conn/Conn_Session.h"
#include "Conn/Conn_Sniffer.h"

namespace py = pybind11;

namespace {

// Text that may not be UTF-8 (a peer's string): invalid bytes become U+FFFD.
py::str text_of(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

[[noreturn]] void raise_read_error(const std::string& text) {
  // conn.ReadError with the library's code for a read failure.
  py::object error = py::module_::import("conn").attr("ReadError");
  PyErr_SetObject(error.ptr(), py::make_tuple(static_cast<int>(CONN_ERR_READ), text_of(text)).ptr());
  throw py::error_already_set();
}

// Iterates over a file's records, skipping the banners (each record names
// the banner of its capture). A damaged file raises ReadError once the
// records before the damage were handed out; every later call raises again.
class CaptureIterator {
public:
  CaptureIterator(const std::string& path, size_t maxData) : reader_(new Conn_CaptureReader(maxData)) {
    int rc;
    int error;
    {
      py::gil_scoped_release nogil;
      errno = 0;
      rc = reader_->Open(path.c_str());
      error = errno;
    }
    if (rc != 0) {
      // A file that cannot be opened is an OSError (FileNotFoundError, ...),
      // one that is not a regular file a ReadError.
      if (error != 0) {
        PyErr_SetObject(PyExc_OSError, py::make_tuple(error, std::string(std::strerror(error)), path).ptr());
        throw py::error_already_set();
      }
      raise_read_error("capture file " + reader_->GetError());
    }
  }

  py::dict next() {
    Conn_CaptureRecord r;
    Conn_CaptureReader::Item item;
    {
      py::gil_scoped_release nogil;
      do item = reader_->Next(r);
      while (item == Conn_CaptureReader::ITEM_BANNER);
    }
    if (item == Conn_CaptureReader::ITEM_END) throw py::stop_iteration();
    if (item == Conn_CaptureReader::ITEM_ERROR) raise_read_error("capture file: " + reader_->GetError());

    const bool elementKind = Conn_CaptureReader::IsElementKind(r.content);
    const char* kind = Conn_CaptureReader::KindName(r.content);
    // The whole of the data kept is decoded, so `value` is cut only where the data was.
    Conn_CaptureValue v = Conn_CaptureReader::Decode(r, r.data.size() + 1, r.data.size());
    py::object value = py::none();
    switch (v.kind) {
      case Conn_CaptureValue::VALUE_NUMBER: value = py::int_(v.number); break;
      case Conn_CaptureValue::VALUE_TEXT: value = text_of(v.text); break;
      case Conn_CaptureValue::VALUE_BYTES: value = py::bytes(v.text); break;
      case Conn_CaptureValue::VALUE_NONE:
      case Conn_CaptureValue::VALUE_MASKED: break;
    }

    py::dict d;
    d["offset"] = r.offset;
    d["session"] = r.session;
    d["message"] = r.message;
    d["thread"] = r.thread;
    d["seconds"] = r.seconds;
    d["milliseconds"] = r.milliseconds;
    d["time"] = static_cast<double>(r.seconds) + r.milliseconds / 1000.0;
    d["result"] = r.result;
    d["direction"] = r.op == SNIFF_WRITE ? "write" : "read";
    d["kind"] = kind ? kind : "unknown";
    d["length"] = r.length;
    d["element"] = elementKind ? py::object(py::int_(r.element)) : py::object(py::none());
    d["description"] = elementKind ? py::object(py::str(Conn_Dict.GetName(r.element))) : py::object(py::none());
    d["type"] = elementKind ? py::object(py::int_(r.type)) : py::object(py::none());
    d["type_name"] = elementKind ? py::object(py::str(Conn_CaptureReader::TypeName(r.type))) : py::object(py::none());
    d["flags"] = r.flags;
    d["compressed"] = elementKind && (r.flags & CONN_ELEMENT_FLAG_COMPRESSED) != 0;
    d["masked"] = r.masked;
    d["data"] = py::bytes(r.data);
    d["value"] = value;
    d["truncated"] = r.content != SNIFF_ELEMENT_HEADER && !r.masked && r.length > r.data.size();
    d["little_endian"] = r.littleEndianPayload;
    d["banner"] = text_of(reader_->GetBanner());   // written by whatever made the file
    return d;
  }

private:
  std::unique_ptr<Conn_CaptureReader> reader_;
};

}  // namespace

void conn_py_bind_capture(py::module_& m) {
  py::class_<CaptureIterator>(m, "CaptureReader")
      .def(py::init<const std::string&, size_t>(), py::arg("path"), py::arg("max_data"))
      .def("__iter__", [](CaptureIterator& self) -> CaptureIterator& { return self; })
      .def("__next__", &CaptureIterator::next);
}
