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
  EXPECT_EQ(-1, d->GetCommandIdVersion("sync_request"));
  EXPECT_EQ(-1, d->GetCommandIdVersion("CONNECT_"));
  RWCString q("QUERY___");
  EXPECT_EQ(1, d->GetCommandIdVersion(q));
}

TEST(ConnCmdIdDictionary, ConcurrentFirstUseSeesOneFilledInstance) {
  std::vector<std::thread> threads;
  std::vector<Conn_CmdIdDictionary*> seen(8);
  std::vector<int> versions(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      seen[i] = Conn_CmdIdDictionary::GetInstance();
      versions[i] = seen[i]->GetCommandIdVersion("DIDB_BURN");
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[0], seen[i]);
    EXPECT_EQ(1, versions[i]);
  }
}

namespace {

std::string write_form(const char* command, int version = 0) {
  Conn_MemorySession s;
  int status = -1;
  {
    Conn_AppWriter w(&s, status);
    EXPECT_EQ(0, w.WriteStringValue(5540006, command, CONN_DATA_DONT_OWN, 0));
    if (version) {
      EXPECT_EQ(0, w.WriteLongValue(5540017, static_cast<unsigned>(version), 0));
    }
  }
  return std::string(s.GetOutputData(), s.GetOutputLength());
}

}  // namespace

TEST(ConnAppWriter, VersionOnlyForKnownCommands) {
  Conn_MemorySession s;
  int status = -1;
  {
    Conn_AppWriter w(&s, status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(0, w.WriteCommandID("DIDB_BURN"));
  }
  // start; 5540006 "DIDB_BURN"; 5540017 = 1; end
  EXPECT_EQ("00 00 00 00 a1 88 54 00 01 00 00 00 "
            "09 00 00 00 a6 88 54 00 0f 00 00 00 44 49 44 42 5f 42 55 52 4e "
            "04 00 00 00 b1 88 54 00 0d 00 00 00 01 00 00 00 "
            "00 00 00 00 a2 88 54 00 02 00 00 00",
            to_hex(std::string(s.GetOutputData(), s.GetOutputLength())));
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
  struct Case { std::string form; const char* expected; int rc; Conn_Error error; const char* read; } cases[] = {
      {write_form("DIDB_BURN", 1), "DIDB_BURN", 0, CONN_ERR_NONE, "DIDB_BURN"},
      {write_form("DIDB_BURN"), "DIDB_BURN", 0, CONN_ERR_NONE, "DIDB_BURN"},                       // missing version: 1
      {write_form("DIDB_BURN", 2), "DIDB_BURN", 0, CONN_ERR_CMD_VERSION_MISMATCH, "DIDB_BURN"},   // accepted, flagged
      {write_form("CONNECT_", 7), "CONNECT_", 0, CONN_ERR_NONE, "CONNECT_"},                      // unknown: no check
      {write_form("SYNC_RESPONSE"), "SYNC_REQUEST", -1, CONN_ERR_CMD_ID_MISMATCH, "SYNC_RESPONSE"},
  };
  for (const Case& c : cases) {
    Conn_MemorySession s;
    s.SetInput(c.form.data(), c.form.size(), CONN_DATA_DONT_OWN);
    int status = -1;
    {
      Conn_AppReader r(&s, status);
      ASSERT_EQ(0, status);
      RWCString id;
      ASSERT_EQ(0, r.ReadCommandID(id));
      EXPECT_EQ(c.read, std::string(id.data()));
      EXPECT_EQ(c.error == CONN_ERR_CMD_ID_MISMATCH ? CONN_ERR_NONE : c.error, s.GetError()) << c.expected;
    }
    s.SetInput(c.form.data(), c.form.size(), CONN_DATA_DONT_OWN);
    s.SetError(CONN_ERR_NONE);
    Conn_AppReader r(&s, status);
    EXPECT_EQ(c.rc, r.ReadAndValidateCommandId(c.expected)) << c.expected;
    EXPECT_EQ(c.error, s.GetError()) << c.expected;
  }
}

TEST(ConnAppReader, MissingCommandIdentifier) {
  Conn_MemorySession s;
  {
    int status = -1;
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
