// Capture files from Python (conn.read_capture): NOT BUILT YET.
//
// This binding waits for the library's public capture reader; until then
// this file is not compiled and the package has no capture support at all.
// It is written against the small interface below. Once the library offers
// it (under whatever names: adapt the lines marked ADAPT), add this file to
// conn_python_core in python/CMakeLists.txt together with the definition
// CONN_PY_CAPTURE, which makes conn_module.cpp call conn_py_bind_capture and
// conn/__init__.py define read_capture.
//
// Interface expected from the library (inc/Conn/Conn_CaptureReader.h):
//
//   struct Conn_CaptureRecord {
//     unsigned long long offset;   // of the record in the file
//     unsigned session, message, thread, seconds;
//     unsigned short millis;
//     short result;
//     unsigned direction;          // 0 written, 1 read
//     unsigned content;            // SNIFF_ELEMENT_HEADER ... SNIFF_ELEMENT_DATA
//     unsigned long long length;   // of the data as captured
//     unsigned element, type, flags;
//     std::string data;            // the data, values of secret elements masked
//   };
//   class Conn_CaptureReader {
//   public:
//     explicit Conn_CaptureReader(const char* path);
//     int Next(Conn_CaptureRecord& record);   // 1 a record, 0 the end, -1 a fault
//     const std::string& GetError() const;    // the fault, naming its offset
//     const std::string& GetBanner() const;   // banner of the capture being read
//   };
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "Conn/Conn_CaptureReader.h"   // ADAPT
#include "Conn/Conn_Dictionary.h"
#include "Conn/Conn_Sniffer.h"

namespace py = pybind11;

namespace {

const char* content_name(unsigned content) {
  switch (content) {
    case SNIFF_ELEMENT_HEADER: return "element-header";
    case SNIFF_COMPRESSED_LENGTH: return "compressed-length";
    case SNIFF_CONNECTION: return "connection";
    case SNIFF_PROTOCOL: return "protocol";
    case SNIFF_SECURED_CONNECTION: return "secured-connection";
    case SNIFF_ELEMENT_DATA: return "element-data";
    default: return "unknown";
  }
}

// Iterates over a file's records; each is a dict with the record's fields
// (the Python layer makes a CaptureRecord of it). A fault raises ReadError
// after the records before it were handed out.
class CaptureIterator {
public:
  explicit CaptureIterator(const std::string& path) : reader_(new Conn_CaptureReader(path.c_str())) {}   // ADAPT

  py::dict next() {
    Conn_CaptureRecord r;   // ADAPT
    int rc;
    {
      py::gil_scoped_release nogil;
      rc = reader_->Next(r);
    }
    if (rc == 0) throw py::stop_iteration();
    if (rc < 0) {
      // Through the Python layer's ReadError (code 5: a read failure).
      py::object error = py::module_::import("conn").attr("ReadError");
      PyErr_SetObject(error.ptr(), py::make_tuple(5, "capture file: " + reader_->GetError()).ptr());
      throw py::error_already_set();
    }
    py::dict d;
    d["offset"] = r.offset;
    d["session"] = r.session;
    d["message"] = r.message;
    d["thread"] = r.thread;
    d["time"] = static_cast<double>(r.seconds) + r.millis / 1000.0;
    d["result"] = r.result;
    d["direction"] = r.direction == 0 ? "write" : "read";
    d["kind"] = content_name(r.content);
    d["length"] = r.length;
    d["element"] = r.element;
    d["type"] = r.type;
    d["flags"] = r.flags;
    d["description"] = r.element ? Conn_Dict.GetName(r.element) : "";
    d["data"] = py::bytes(r.data);
    d["banner"] = reader_->GetBanner();
    return d;
  }

private:
  std::unique_ptr<Conn_CaptureReader> reader_;
};

}  // namespace

void conn_py_bind_capture(py::module_& m) {
  py::class_<CaptureIterator>(m, "CaptureReader")
      .def(py::init<const std::string&>(), py::arg("path"))
      .def("__iter__", [](CaptureIterator& self) -> CaptureIterator& { return self; })
      .def("__next__", &CaptureIterator::next);
}
