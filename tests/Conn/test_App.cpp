/*
 * Checks how a command identifier, with a version for known commands, is written into a form and
 * validated on the way back. A shared dictionary gives the version of each known command and -1
 * for anything else; both the writer and the reader are tested against it. A writer completes its
 * form when it is destroyed, so the tests close its scope before taking the session's output.
 * Readers report through their return value and through the error left on the session, and the two
 * do not always agree.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Conn/Conn_App.h"
#include "Conn/Conn_MemorySession.h"
#include "support/ConnTestUtil.h"

using conn_test::to_hex;

TEST(ConnCmdIdDictionary, Lookups) {
  Conn_CmdIdDictionary* d = Conn_CmdIdDictionary::GetInstance();
  EXPECT_EQ(80u, d->Size());
  EXPECT_EQ(1, d->GetCommandIdVersion("SYNC_REQUEST"));
  EXPECT_EQ(1, d->GetCommandIdVersion("FIR_STUDY_MIGRATE_RESPONSE"));
  // Lookups are case-sensitive. CONNECT_ is used below as a command that the dictionary does not
  // know.
  EXPECT_EQ(-1, d->GetCommandIdVersion("sync_request"));
  EXPECT_EQ(-1, d->GetCommandIdVersion("CONNECT_"));
  RWCString q("QUERY___");
  EXPECT_EQ(1, d->GetCommandIdVersion(q));
  // Exact matches only: neighbours of the same length, prefixes, longer
  // texts and texts with a NUL inside are other commands.
  struct Row { std::string text; int version; } rows[] = {
      {"LDR_LDRQ", 1}, {"LDR_DLRQ", 1}, {"LDR_LDRR", -1}, {"CFG_GET_SUB_TREE_ONLY_WITH_VALUES", 1},
      {"CFG_GET_SUB_TREE_ONLY_WITH_VALUE", -1}, {"SYNC_REQUEST_", -1}, {"SYNC_REQUES", -1}, {"", -1},
      {std::string("SYNC_REQUEST\0", 13), -1}, {"FIR_STUDY_MIGRATE_REQUEST", 1},
  };
  for (const Row& r : rows) {
    RWCString text(r.text.data(), r.text.size());
    EXPECT_EQ(r.version, d->GetCommandIdVersion(text)) << r.text;
    // A C string cannot carry an inner NUL: "SYNC_REQUEST\0" would arrive as the known command and
    // give 1, not the -1 of its row.
    if (r.text.find('\0') == std::string::npos) {
      EXPECT_EQ(r.version, d->GetCommandIdVersion(r.text.c_str())) << r.text;
    }
  }
  // The cast selects the const char* overload, for which null is simply an unknown command.
  EXPECT_EQ(-1, d->GetCommandIdVersion(static_cast<const char*>(nullptr)));
}

TEST(ConnCmdIdDictionary, ConcurrentFirstUseSeesOneFilledInstance) {
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes only its own slot, without a lock.
  std::vector<Conn_CmdIdDictionary*> seen(8);
  std::vector<int> versions(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      seen[i] = Conn_CmdIdDictionary::GetInstance();
      // Looking up inside the thread shows that the instance was already filled when it was handed
      // out, not merely that the pointers agree.
      versions[i] = seen[i]->GetCommandIdVersion("DIDB_BURN");
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[0], seen[i]);
    EXPECT_EQ(1, versions[i]);
  }
}

namespace {

// A form with the command (all its bytes, a NUL inside too) and, unless 0,
// a version element; a negative version: the form is cut after the command.
std::string write_form(const std::string& command, int version = 0) {
  Conn_MemorySession s;
  int status = -1;
  {
    Conn_AppWriter w(&s, status);
    // The data is only borrowed, so command must stay alive during the write. Passing its size
    // keeps bytes after a NUL in the form.
    EXPECT_EQ(0, w.WriteStringValueWithLength(5540006, const_cast<char*>(command.data()), command.size(),
                                              CONN_DATA_DONT_OWN, 0));
    if (version > 0) {
      EXPECT_EQ(0, w.WriteLongValue(5540017, static_cast<unsigned>(version), 0));
    }
  }
  // The last 12 bytes are the end element (length, number and type of 4 bytes each, no data).
  // Without them the reader runs out of input while looking for the version.
  if (version < 0) return std::string(s.GetOutputData(), s.GetOutputLength() - 12);
  return std::string(s.GetOutputData(), s.GetOutputLength());
}

}  // namespace

TEST(ConnAppWriter, VersionOnlyForKnownCommands) {
  Conn_MemorySession s;
  int status = -1;
  {
    Conn_AppWriter w(&s, status);
    ASSERT_EQ(0, status);
    // In the expected bytes each element is length, number and type, low byte first, then the
    // data. 09 00 00 00 is the length of DIDB_BURN and a6 88 54 00 is 5540006.
    ASSERT_EQ(0, w.WriteCommandID("DIDB_BURN"));
  }
  // start; 5540006 "DIDB_BURN"; 5540017 = 1; end
  EXPECT_EQ("00 00 00 00 a1 88 54 00 01 00 00 00 "
            "09 00 00 00 a6 88 54 00 0f 00 00 00 44 49 44 42 5f 42 55 52 4e "
            "04 00 00 00 b1 88 54 00 0d 00 00 00 01 00 00 00 "
            "00 00 00 00 a2 88 54 00 02 00 00 00",
            to_hex(std::string(s.GetOutputData(), s.GetOutputLength())));
  // Drops the first form, so the next dump begins at its own start element.
  s.ClearOutput();
  {
    Conn_AppWriter w(&s, status);
    ASSERT_EQ(0, w.WriteCommandID("CONNECT_"));
  }
  // no version element
  EXPECT_EQ("00 00 00 00 a1 88 54 00 01 00 00 00 "
            "08 00 00 00 a6 88 54 00 0f 00 00 00 43 4f 4e 4e 45 43 54 5f "
            "00 00 00 00 a2 88 54 00 02 00 00 00",
            to_hex(std::string(s.GetOutputData(), s.GetOutputLength())));
}

TEST(ConnAppReader, CommandIdentifierCases) {
  // The rows keep pointers from c_str(), so this string has to outlive them.
  const std::string longCommand = "CFG_GET_SUB_TREE_ONLY_WITH_VALUES";   // longer than a short string holds
  // The two return codes differ for a wrong command: ReadCommandID succeeds because it is not told
  // what to expect, and only ReadAndValidateCommandId fails. A version mismatch returns 0 from
  // both and shows only in the session's error.
  struct Case {
    std::string form;
    const char* expected;
    int readRc;   // ReadCommandID
    int rc;       // ReadAndValidateCommandId
    Conn_Error error;
    const char* read;
  } cases[] = {
      {write_form("DIDB_BURN", 1), "DIDB_BURN", 0, 0, CONN_ERR_NONE, "DIDB_BURN"},
      {write_form("DIDB_BURN"), "DIDB_BURN", 0, 0, CONN_ERR_NONE, "DIDB_BURN"},   // missing version: 1
      {write_form("DIDB_BURN", 2), "DIDB_BURN", 0, 0, CONN_ERR_CMD_VERSION_MISMATCH, "DIDB_BURN"},   // flagged
      {write_form("CONNECT_", 7), "CONNECT_", 0, 0, CONN_ERR_NONE, "CONNECT_"},   // unknown: no check
      {write_form("SYNC_RESPONSE"), "SYNC_REQUEST", 0, -1, CONN_ERR_CMD_ID_MISMATCH, "SYNC_RESPONSE"},
      {write_form(longCommand, 1), longCommand.c_str(), 0, 0, CONN_ERR_NONE, longCommand.c_str()},
      {write_form(longCommand, 3), longCommand.c_str(), 0, 0, CONN_ERR_CMD_VERSION_MISMATCH, longCommand.c_str()},
      // The command is its text up to a NUL, checked and compared as such.
      {write_form(std::string("DIDB_BURN\0xyz", 13), 2), "DIDB_BURN", 0, 0, CONN_ERR_CMD_VERSION_MISMATCH, "DIDB_BURN"},
      // A version that cannot be read (the form is cut) fails the command.
      {write_form("DIDB_BURN", -1), "DIDB_BURN", -1, -1, CONN_ERR_READ, nullptr},
  };
  for (const Case& c : cases) {
    Conn_MemorySession s;
    s.SetInput(c.form.data(), c.form.size(), CONN_DATA_DONT_OWN);
    int status = -1;
    {
      Conn_AppReader r(&s, status);
      ASSERT_EQ(0, status);
      RWCString id("untouched");
      ASSERT_EQ(c.readRc, r.ReadCommandID(id)) << c.expected;
      // On failure the caller's string keeps its old content.
      EXPECT_EQ(c.read ? c.read : "untouched", std::string(id.data(), id.length()));
      // A mismatch of identifiers cannot arise here, where no expected command is given, but a
      // wrong version is already flagged.
      EXPECT_EQ(c.error == CONN_ERR_CMD_ID_MISMATCH ? CONN_ERR_NONE : c.error, s.GetError()) << c.expected;
    }
    {
      // The first reader has consumed the input and may have left an error, so both are set again
      // before the same form is read through the other overload.
      s.SetInput(c.form.data(), c.form.size(), CONN_DATA_DONT_OWN);
      s.SetError(CONN_ERR_NONE);
      Conn_AppReader r(&s, status);
      char* id = nullptr;
      ASSERT_EQ(c.readRc, r.ReadCommandID(&id)) << c.expected;
      EXPECT_EQ(c.read ? std::string(c.read) : std::string("(null)"), id ? std::string(id) : std::string("(null)"));
      // This overload hands out a block that the caller frees; after a failed read the pointer is
      // null and free does nothing.
      std::free(id);
    }
    s.SetInput(c.form.data(), c.form.size(), CONN_DATA_DONT_OWN);
    s.SetError(CONN_ERR_NONE);
    {
      Conn_AppReader r(&s, status);
      EXPECT_EQ(c.rc, r.ReadAndValidateCommandId(c.expected)) << c.expected;
      EXPECT_EQ(c.error, s.GetError()) << c.expected;
    }
    // The session's next form reads whatever happened to this one.
    std::string next = write_form("QUERY___", 1);
    s.SetInput(next.data(), next.size(), CONN_DATA_DONT_OWN);
    s.SetError(CONN_ERR_NONE);
    Conn_AppReader r(&s, status);
    EXPECT_EQ(0, r.ReadAndValidateCommandId("QUERY___")) << c.expected;
  }
}

TEST(ConnAppReader, MissingCommandIdentifier) {
  Conn_MemorySession s;
  {
    int status = -1;
    // Built and destroyed without a call in between, the writer leaves a form with a start and an
    // end but no command.
    Conn_AppWriter w(&s, status);
  }
  s.LoopOutputToInput();
  int status = -1;
  Conn_AppReader r(&s, status);
  char* id = nullptr;
  EXPECT_EQ(-1, r.ReadCommandID(&id));
  EXPECT_EQ(CONN_ERR_CMD_ID_MISSING, s.GetError());
  EXPECT_EQ(nullptr, id);
}

// Writers and readers without a session fail at construction and every
// later call fails too; a second writer the session refuses writes
// nothing, and the first one's form reads back whole.
TEST(ConnAppWriter, WithoutASessionOrRefusedNothingIsWritten) {
  // Starting from 5 shows that the constructor itself stores the -1.
  int status = 5;
  {
    Conn_AppWriter w(nullptr, status);
    EXPECT_EQ(-1, status);
    EXPECT_EQ(-1, w.WriteCommandID("DIDB_BURN"));
  }
  {
    Conn_AppWriter w(nullptr, false, status);
    EXPECT_EQ(-1, status);
    EXPECT_EQ(-1, w.WriteCommandID("DIDB_BURN"));
  }
  {
    Conn_AppReader r(nullptr, status);
    EXPECT_EQ(-1, status);
    char* id = nullptr;
    EXPECT_EQ(-1, r.ReadCommandID(&id));
    EXPECT_EQ(nullptr, id);
    RWCString text("untouched");
    EXPECT_EQ(-1, r.ReadCommandID(text));
    EXPECT_EQ("untouched", std::string(text.data()));
    EXPECT_EQ(-1, r.ReadAndValidateCommandId("DIDB_BURN"));
    // The cast picks the char** overload; a null place for the result must give -1 and not be
    // written through.
    EXPECT_EQ(-1, r.ReadCommandID(static_cast<char**>(nullptr)));
  }
  Conn_MemorySession s;
  int first = -1, second = 5;
  {
    Conn_AppWriter w1(&s, first);
    // The session accepts one open output form at a time, so this writer is refused while w1 is
    // alive. It is also destroyed first, and that must not end the form of w1.
    Conn_AppWriter w2(&s, second);
    EXPECT_EQ(0, first);
    EXPECT_EQ(-1, second);
    EXPECT_EQ(-1, w2.WriteCommandID("SYNC_RESPONSE"));
    EXPECT_EQ(0, w1.WriteCommandID("SYNC_REQUEST"));
  }
  s.LoopOutputToInput();
  Conn_AppReader r(&s, status);
  ASSERT_EQ(0, status);
  EXPECT_EQ(0, r.ReadAndValidateCommandId("SYNC_REQUEST"));
  EXPECT_EQ(CONN_ERR_NONE, s.GetError());
}
