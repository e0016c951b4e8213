// A reader of the traffic capture files that Conn_Sniffer writes, for tools
// (conn-capture), exports and language bindings: open a file, take its
// items one at a time, decode a record's value.
//
// File layout (one or more captures, each in the byte order of the machine
// that wrote it):
//   banner: u32 0x61626364, u32 n, n bytes "Conn Sniffer ver 2.1.0\0"
//   record: 56-byte header
//             0 session  4 message  8 thread  12 seconds  16 u16 ms
//            18 s16 result  20 op  24 content  28 pad(0)  32 u64 length
//            40 element  44 type  48 flags  52 pad(0)
//           then `length` data bytes for every kind but element headers
// The marker tells the byte order of each capture. Element payloads are the
// bytes as they travelled: written ones are little-endian (the library
// always writes 'L'); read ones are in the order the peer announced, which
// the capture records as "Read Endianity (X) ..." for that session. The
// reader tracks that record and gives each record its payload order.
//
// Bounds: a record keeps at most `maxDataBytes` of its data (the rest is
// skipped, never read into memory); a banner text longer than 4096 bytes
// is a fault. Secrets: the data of the security token (1970002) and of the
// encrypted key (5740021) are never handed out (`masked` is set instead).
//
// Errors name the offset of the item that is damaged; the items before it
// have been handed out. Not thread-safe: one reader per thread.
#ifndef CONN_CAPTUREREADER_H
#define CONN_CAPTUREREADER_H

#include <cstdio>
#include <map>
#include <string>

// One record of a capture, as the file holds it.
struct Conn_CaptureRecord {
  unsigned long long offset = 0;   // of the record's header in the file
  unsigned int session = 0;
  unsigned int message = 0;
  unsigned int thread = 0;
  unsigned int seconds = 0;        // time_t of the writing machine, 32 bits
  unsigned int milliseconds = 0;
  int result = 0;
  unsigned int op = 0;             // buf_op: 0 SNIFF_READ, 1 SNIFF_WRITE
  unsigned int content = 0;        // buf_content (1 to 6)
  unsigned long long length = 0;   // data bytes; for element headers the element's length
  unsigned int element = 0;
  unsigned int type = 0;           // CONN_ELEMENTTYPE
  unsigned int flags = 0;
  std::string data;                // the first bytes of the data (empty when masked)
  bool masked = false;             // a secret's data, withheld
  bool littleEndianPayload = true; // the order of the element payload's numbers
};

// A record's value, decoded by its kind and element type.
struct Conn_CaptureValue {
  enum Kind {
    VALUE_NONE,     // nothing to show (element header, empty data)
    VALUE_NUMBER,   // `number`
    VALUE_TEXT,     // `text`: the bytes of a string (not checked to be UTF-8), or UTF-8 of a wide string
    VALUE_BYTES,    // `text`: the first bytes of a binary, compressed or unknown payload
    VALUE_MASKED    // a secret
  };
  Kind kind = VALUE_NONE;
  unsigned long long number = 0;
  std::string text;
  bool truncated = false;   // `text` holds only the start of the value
  std::string note;         // "compressed", "uncompressed bytes", a character or a section's name
};

class Conn_CaptureReader {
public:
  // Results of Next.
  enum Item { ITEM_ERROR = -1, ITEM_END = 0, ITEM_BANNER = 1, ITEM_RECORD = 2 };

  // `maxDataBytes`: bytes of data kept for each record.
  explicit Conn_CaptureReader(size_t maxDataBytes = 4096);
  ~Conn_CaptureReader();
  Conn_CaptureReader(const Conn_CaptureReader&) = delete;
  Conn_CaptureReader& operator=(const Conn_CaptureReader&) = delete;

  // Opens a regular file: 0, or -1 with GetError() ("PATH: No such file or
  // directory"). A reader may be opened again on another file.
  int Open(const char* path);
  void Close();

  // The next item: ITEM_BANNER (GetBanner() and GetLittleEndian() describe
  // the capture that starts; `record.offset` is the banner's), ITEM_RECORD
  // (`record` filled), ITEM_END at the end of the file, ITEM_ERROR for a
  // damaged or unreadable file (GetError() names the offset; every later
  // call returns ITEM_ERROR again).
  Item Next(Conn_CaptureRecord& record);

  const std::string& GetBanner() const { return banner_; }
  bool GetLittleEndian() const { return little_; }
  const std::string& GetError() const { return error_; }
  unsigned long long GetFileSize() const { return size_; }

  // A record's value; strings keep at most `maxText` bytes (wide strings
  // `maxText` characters) and byte previews `maxBytes` bytes.
  static Conn_CaptureValue Decode(const Conn_CaptureRecord& record, size_t maxText = 80, size_t maxBytes = 16);

  // Names for display: "element-header", ..., or null for an unknown kind;
  // "string", "binary", ..., or "raw" for an unknown type.
  static const char* KindName(unsigned int content);
  static const char* TypeName(unsigned int type);
  // The elements whose data are secrets.
  static bool IsSecret(unsigned int element);
  // True for the element header, compressed-length and element-data kinds.
  static bool IsElementKind(unsigned int content);

private:
  Item fail(unsigned long long at, const std::string& what);
  bool read_at(unsigned long long at, void* into, size_t n);
  unsigned int u32(const unsigned char* h, size_t at) const;

  FILE* file_ = nullptr;
  std::string path_;
  size_t maxData_;
  unsigned long long size_ = 0;
  unsigned long long offset_ = 0;
  bool sawBanner_ = false;
  bool little_ = true;
  bool failed_ = false;
  std::string banner_;
  std::string error_;
  std::map<unsigned int, char> peerOrder_;   // session -> the order its peer announced
};

#endif
