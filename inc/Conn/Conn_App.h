// Command identifiers: which request or reply a form carries.
//
// On the wire, right after the form's start element:
//   5540006 (type 15) the command text, no terminator;
//   5540017 (type 13) the command's version, only for commands in the
//                     process-wide command-identifier dictionary.
// A form without version element is read as version 1. Commands of the
// library's own protocols ("CONNECT_" and others) are not in the dictionary
// and travel without version.
#ifndef CONN_APP_H
#define CONN_APP_H

#include <atomic>
#include <string>
#include <unordered_map>

#include "Bsl/Bsl_RWTypes.h"
#include "Conn/Conn_FormReader.h"
#include "Conn/Conn_FormWriter.h"

// The process-wide table of command identifiers and their versions. Built
// once, on the first GetInstance (thread-safe), then only read.
class Conn_CmdIdDictionary {
public:
  static Conn_CmdIdDictionary* GetInstance();
  // The version, or -1 when the command is not in the table (exact,
  // case-sensitive comparison).
  int GetCommandIdVersion(RWCString& commandId);
  int GetCommandIdVersion(char const* commandId);
  size_t Size() const { return count; }

private:
  // Open addressing in one flat array, at most a third full: a lookup
  // reads one slot (rarely the next) and, on a length match, the text.
  struct Slot {
    const char* text;   // a literal of the built-in list; null: free
    unsigned length;
    int version;
  };
  static const size_t kSlots = 256;

  Conn_CmdIdDictionary();
  void add_dictionary_item(char const* commandId, int version);
  void build_cmd_id_dictionary();
  int find(const char* text, size_t length) const;

  Slot slots[kSlots];
  size_t count;
  static std::atomic<bool> m_built;
};

class Conn_AppWriter : public Conn_FormWriter {
public:
  // Registers with the session and writes the form's start element;
  // `status` is the result.
  Conn_AppWriter(Conn_Session* session, int& status);
  // With `writeStart` false nothing is written and the form counts as
  // started (the start went out on another stream).
  Conn_AppWriter(Conn_Session* session, bool writeStart, int& status);
  // Ends the form (see Conn_FormWriter).
  ~Conn_AppWriter() override;

  // The command element and, for a command in the dictionary, its version.
  int WriteCommandID(RWCString& commandId);
  int WriteCommandID(char const* commandId);

private:
  int write_start(int& status);
  int write_version(int version);
};

class Conn_AppReader : public Conn_FormReader {
public:
  // The reader; nothing is read yet.
  Conn_AppReader(Conn_Session* session, int& status);
  ~Conn_AppReader() override;

  // Reads the command identifier (a malloc string the caller frees) and
  // checks its version: a missing command fails with CONN_ERR_CMD_ID_MISSING;
  // a version that differs from ours returns 0 but leaves
  // CONN_ERR_CMD_VERSION_MISMATCH in the session.
  int ReadCommandID(char** commandId);
  int ReadCommandID(RWCString& commandId);
  // ReadCommandID, then -1 with CONN_ERR_CMD_ID_MISMATCH unless the command
  // is exactly `expected`.
  int ReadAndValidateCommandId(char const* expected);

private:
  int read_version(int& version);
  int check_version(const char* commandId);
  int command_missing(int rc);
};

#endif
