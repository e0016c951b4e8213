#define CONN_SRC "src/Conn/Conn_App"
#include "Conn/Conn_App.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Conn/Conn_Log.h"

// ==== Conn_CmdIdDictionary ====

std::atomic<bool> Conn_CmdIdDictionary::m_built{false};

namespace {
std::mutex& cmd_id_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

Conn_CmdIdDictionary::Conn_CmdIdDictionary() : slots(), count(0) {}

Conn_CmdIdDictionary* Conn_CmdIdDictionary::GetInstance() {
  // Built under the lock by the first caller; every later caller sees the
  // flag (release/acquire) and reads the finished table without locking.
  static Conn_CmdIdDictionary* instance = nullptr;
  if (!m_built.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(cmd_id_mutex());
    if (!m_built.load(std::memory_order_relaxed)) {
      static Conn_CmdIdDictionary dictionary;
      dictionary.build_cmd_id_dictionary();
      instance = &dictionary;
      m_built.store(true, std::memory_order_release);
    }
  }
  return instance;
}

namespace {
// The command's bytes a word at a time, each word mixed in by a multiply
// and a shift: eight bytes per step, the last word overlapping the one
// before; a shorter text as two overlapping 4-byte words, or its first,
// middle and last byte. Only the slot's spread depends on it: a lookup
// compares the whole text.
uint64_t word_at(const char* p, size_t n) {
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}
unsigned hash_of(const char* text, size_t length) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  };
  if (length >= 8) {
    for (size_t i = 0; i + 8 < length; i += 8) mix(word_at(text + i, 8));
    mix(word_at(text + length - 8, 8));
  } else if (length >= 4) {
    mix(word_at(text, 4) | word_at(text + length - 4, 4) << 32);
  } else if (length > 0) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(text);
    mix(u[0] | u[length / 2] << 8 | u[length - 1] << 16);
  }
  return static_cast<unsigned>(h ^ h >> 32);
}
}  // namespace

int Conn_CmdIdDictionary::find(const char* text, size_t length) const {
  for (size_t i = hash_of(text, length) & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
    const Slot& s = slots[i];
    if (!s.text) return -1;
    if (s.length == length && std::memcmp(s.text, text, length) == 0) return s.version;
  }
}

int Conn_CmdIdDictionary::GetCommandIdVersion(RWCString& commandId) {
  return find(commandId.data(), commandId.length());
}

int Conn_CmdIdDictionary::GetCommandIdVersion(char const* commandId) {
  return commandId ? find(commandId, std::strlen(commandId)) : -1;
}

// `commandId` is kept, not copied: the built-in list's literals.
void Conn_CmdIdDictionary::add_dictionary_item(char const* commandId, int version) {
  const size_t length = std::strlen(commandId);
  if (find(commandId, length) >= 0 || (count + 1) * 3 > kSlots) {
    CONN_LOG(3, "Conn_CmdIdDictionary::add_dictionary_item",
             "Conn_CmdIdDictionary::add_dictionary_item Failed adding %s\n", commandId);
    return;
  }
  size_t i = hash_of(commandId, length) & (kSlots - 1);
  while (slots[i].text) i = (i + 1) & (kSlots - 1);
  slots[i] = Slot{commandId, static_cast<unsigned>(length), version};
  ++count;
}

void Conn_CmdIdDictionary::build_cmd_id_dictionary() {
  static const char* const kCommands[] = {
      "LDR_LDRQ", "LDR_DLRQ",
      "DIDB_MST_SYNC", "DIDB_LOCK_CMD", "DIDB_UPDATE_S", "DIDB_UPDATE_TAGS", "DIDB_STUDY_MEDIA", "DIDB_ALL_NOTES",
      "DIDB_UPDATE_NOTE", "DIDB_ADD_NOTE", "DIDB_REM_NOTE", "DIDB_REMALL_NOTE", "DIDB_WRITE_Q", "DIDB_BURN",
      "DIDB_ALL_PRE", "DIDB_PRE_LIST", "DIDB_GET_PRE", "DIDB_GET_CONF_PRE", "DIDB_UPDATE_PRE", "DIDB_ADD_PRE",
      "DIDB_REM_PRE", "DIDB_LOCK_PRE", "DIDB_UNLOCK_PRE", "DIDB_UPDATE_PRE_U", "DIDB_REM_PRE_U", "DIDB_GET_FIRAE",
      "DIDB_READ_Q", "DIDB_EMPTY_Q",
      "QUERY___",
      "REP_FETCH_REP", "REP_ORDER_BYDATE", "REP_ORDER_SP", "REP_ORDER", "REP_HASREPORT", "REP_MLRE", "REP_REPHEADER",
      "REP_REPHEADER_SP", "REP_FETCH_REP_SP", "REP_GETHEADER_DCM", "REP_GETHEADER_SP_DCM", "REP_FETCH_REP_DCM",
      "CFG_GET_SUB_INX", "CFG_GET_VAL", "CFG_GET_VAL_INX", "CFG_GET_VAL_NAME", "CFG_GET_VAL_NUM", "CFG_GET_SUB_NUM",
      "CFG_GET_SUB_TREE_ONLY_WITH_VALUES", "CFG_GET_SUB_MERGE", "CFG_GET_SUB_PATHS", "CFG_SET_VALUE", "CFG_DEL_SUB",
      "CFG_DEL_VAL", "CFG_GET_SUB_EXISTS", "CFG_GET_NODE_NAME", "CFG_GET_NODE_NAME_BY_IP", "CFG_GET_SUB_LONG_VALUE",
      "CFG_GET_SUB_LONG_VALUE_WILDCARD", "CFG_GET_SUB_WITH_VALUE_PRECENT_WILDCARD", "CFG_FILL_PATH_NAME_VALUE",
      "CFG_FILL_PATH", "CFG_GET_VALUE_BY_SEARCH_RULE", "CFG_WRITE_SUB", "CFG_GET_DB_DATETIME", "CFG_GET_SUB_SEQ",
      "CFG_GET_SUB_DEL_SEQ", "CFG_GET_DEL_MIN_SEQ", "CFG_GET_MAX_SEQ", "CFG_GET_MAX_SEQ_PATH", "CFG_SERV_NODE_NAME",
      "SVREG_REGISTER_CMD", "SVREG_REGISTER_RPL", "SVREG_UNREGISTER_CMD", "SVREG_RETRIEVE_CMD", "SVREG_RETRIEVE_RPL",
      "SVREG_ADD_REGISTER_CMD",
      "SYNC_REQUEST", "SYNC_RESPONSE",
      "FIR_STUDY_MIGRATE_REQUEST", "FIR_STUDY_MIGRATE_RESPONSE"};
  static_assert(sizeof kCommands / sizeof kCommands[0] * 3 <= kSlots, "the command table is kept at most a third full");
  for (const char* c : kCommands) add_dictionary_item(c, 1);
}

// ==== Conn_AppWriter ====

Conn_AppWriter::Conn_AppWriter(Conn_Session* session_, int& status) : Conn_FormWriter(session_) {
  CONN_LOG(7, "Conn_AppWriter::Conn_AppWriter", "Conn_AppWriter CTOR conn session ID <%p>  \n",
           static_cast<void*>(session_));
  status = 0;
  write_start(status);
}

Conn_AppWriter::Conn_AppWriter(Conn_Session* session_, bool writeStart, int& status) : Conn_FormWriter(session_) {
  CONN_LOG(7, "Conn_AppWriter::Conn_AppWriter", "Conn_AppWriter CTOR conn session ID <%p>  \n",
           static_cast<void*>(session_));
  status = 0;
  if (writeStart) write_start(status);
  else if (!finalised) started = true;
  else status = -1;
}

int Conn_AppWriter::write_start(int& status) {
  // The base operation, not an override: the start goes on this writer's stream.
  status = Conn_FormWriter::write_element_from_data(Conn_ElementConn_Start_Message, nullptr, 0,
                                                    CONN_ELEMENTTYPE_START_MESSAGE, 0, CONN_DATA_DONT_OWN);
  if (status == 0) started = true;
  return status;
}

Conn_AppWriter::~Conn_AppWriter() { CONN_LOG(7, "Conn_AppWriter::~Conn_AppWriter", "Conn_AppWriter DTOR\n"); }

int Conn_AppWriter::write_version(int version) {
  return WriteLongValue(Conn_ElementConn_Form_Version, static_cast<unsigned int>(version), 0);
}

int Conn_AppWriter::WriteCommandID(RWCString& commandId) { return WriteCommandID(commandId.data()); }

int Conn_AppWriter::WriteCommandID(char const* commandId) {
  int rc = WriteStringValue(Conn_ElementConn_Command_String, commandId, CONN_DATA_DONT_OWN, 0);
  if (rc != 0) {
    CONN_LOG(3, "Conn_AppWriter::WriteCommandID", "failed writing command ID %s\n", commandId ? commandId : "");
    return rc;
  }
  int version = Conn_CmdIdDictionary::GetInstance()->GetCommandIdVersion(commandId);
  if (version < 0) return 0;
  rc = write_version(version);
  if (rc != 0) {
    CONN_LOG(3, "Conn_AppWriter::WriteCommandID", "failed writing version for command ID %s\n", commandId);
    return rc;
  }
  return 0;
}

// ==== Conn_AppReader ====

Conn_AppReader::Conn_AppReader(Conn_Session* session_, int& status) : Conn_FormReader(session_, status) {}

Conn_AppReader::~Conn_AppReader() {}

int Conn_AppReader::read_version(int& version) {
  return ReadIntValueWithDefault(Conn_ElementConn_Form_Version, version, 1);
}

// A command that failed to read because it is not there is reported as missing.
int Conn_AppReader::command_missing(int rc) {
  if (session && session->GetError() == CONN_ERR_NOT_FOUND) session->SetError(CONN_ERR_CMD_ID_MISSING);
  return rc;
}

// The version element that follows a command of the dictionary, compared
// with ours.
int Conn_AppReader::check_version(const char* commandId) {
  int local = Conn_CmdIdDictionary::GetInstance()->GetCommandIdVersion(commandId);
  if (local < 0) return 0;
  int received = 1;
  int rc = read_version(received);
  if (rc != 0) {
    CONN_LOG(3, "Conn_AppReader::ReadCommandID", "failed reding version for command ID %s\n", commandId);
    return rc;
  }
  if (received != local) {
    CONN_LOG(3, "Conn_AppReader::ReadCommandID",
             "Found version missmach command Id <%s> intarnal version is <%d> received version <%d>\n", commandId,
             local, received);
    if (session) session->SetError(CONN_ERR_CMD_VERSION_MISMATCH);
  }
  return 0;
}

int Conn_AppReader::ReadCommandID(char** commandId) {
  if (!commandId) return -1;
  int rc = ReadStringValue(Conn_ElementConn_Command_String, commandId, nullptr);
  if (rc != 0) return command_missing(rc);
  rc = check_version(*commandId);
  if (rc != 0) {
    std::free(*commandId);
    *commandId = nullptr;
  }
  return rc;
}

int Conn_AppReader::ReadCommandID(RWCString& commandId) {
  // Read into a string of our own first: the caller's is left as it was on failure.
  RWCString text;
  int rc = ReadStringValue(Conn_ElementConn_Command_String, text);
  if (rc != 0) return command_missing(rc);
  // The text up to its first NUL, as the malloc'd form gives it.
  if (std::strlen(text.data()) != text.length()) text = RWCString(text.data());
  rc = check_version(text.data());
  if (rc != 0) return rc;
  commandId = text;
  CONN_LOG(7, "Conn_AppReader::ReadCommandID", "Command ID read : <%s>\n", commandId.data());
  return 0;
}

int Conn_AppReader::ReadAndValidateCommandId(char const* expected) {
  // The command is read into a short string on the stack (no allocation for
  // the usual command of up to 15 bytes) and compared up to its first NUL.
  RWCString text;
  int rc = ReadStringValue(Conn_ElementConn_Command_String, text);
  if (rc != 0) return command_missing(rc);
  rc = check_version(text.data());
  if (rc != 0) return rc;
  if (!expected || std::strcmp(text.data(), expected) != 0) {
    CONN_LOG(5, "Conn_AppReader::ReadAndValidateCommandId", "Nonmatching cmd id: expected <%s>, got <%s>\n",
             expected ? expected : "", text.data());
    if (session) session->SetError(CONN_ERR_CMD_ID_MISMATCH);
    return -1;
  }
  return 0;
}
