#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Conn/Conn_Form.h"
#include "Conn/Conn_MemorySession.h"

namespace {

const unsigned kA = 9990001;

// Writes `forms` forms, each "SYNC_REQUEST" with kA = its index.
void write_forms(Conn_MemorySession& s, int forms) {
  for (int i = 0; i < forms; ++i) {
    int status = -1;
    Conn_Form f(&s, CONN_OUTPUT, "SYNC_REQUEST", status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(0, f.GetWriter()->WriteLongValue(kA, static_cast<unsigned>(i), 0));
  }
}

}  // namespace

TEST(ConnForm, OutputFormWritesOneEndElement) {
  Conn_MemorySession s;
  {
    int status = -1;
    Conn_Form f(&s, CONN_OUTPUT, nullptr, status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(nullptr, f.GetReader());
    EXPECT_EQ(0, f.FlushFormAndEndForm());
  }
  EXPECT_EQ(24u, s.GetOutputLength());   // start, end: destruction adds no second end
  EXPECT_EQ(nullptr, s.GetWriter());
}

TEST(ConnForm, AutoFlushOffWritesTheEndButDoesNotFlush) {
  Conn_MemorySession s;
  {
    int status = -1;
    Conn_Form f(&s, CONN_OUTPUT, "CONNECT_", status);
    f.SetAutoFlushFlag(false);
  }
  EXPECT_EQ(0u, s.Output().FlushCount());
  std::string out(s.GetOutputData(), s.GetOutputLength());
  EXPECT_EQ(std::string("\x00\x00\x00\x00\xa2\x88\x54\x00\x02\x00\x00\x00", 12), out.substr(out.size() - 12));
}

TEST(ConnForm, ConsecutiveInputFormsEachWithItsOwnReader) {
  Conn_MemorySession s;
  write_forms(s, 2);
  s.LoopOutputToInput();
  for (unsigned i = 0; i < 2; ++i) {
    int status = -1;
    Conn_Form f(&s, CONN_INPUT, "SYNC_REQUEST", status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(f.GetReader(), s.GetReader());
    // Nothing read: the destructor skips the form.
    if (i == 1) {
      unsigned v = 99;
      ASSERT_EQ(0, f.GetReader()->ReadU32Value(kA, v));
      EXPECT_EQ(1u, v);
    }
  }
  EXPECT_EQ(nullptr, s.GetReader());
}

TEST(ConnForm, SessionReaderIsReusedAndReset) {
  Conn_MemorySession s;
  write_forms(s, 2);
  s.LoopOutputToInput();
  int status = -1;
  Conn_AppReader reader(&s, status);
  ASSERT_EQ(0, status);
  for (unsigned i = 0; i < 2; ++i) {
    Conn_Form f(&s, CONN_INPUT, "SYNC_REQUEST", status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(&reader, f.GetReader());
    unsigned v = 99;
    ASSERT_EQ(0, f.GetReader()->ReadU32Value(kA, v));
    EXPECT_EQ(i, v);
  }
  EXPECT_EQ(&reader, s.GetReader());   // not deleted by the forms
}

TEST(ConnForm, WrongCommandAndNullSession) {
  Conn_MemorySession s;
  write_forms(s, 1);
  s.LoopOutputToInput();
  int status = 0;
  {
    Conn_Form f(&s, CONN_INPUT, "SYNC_RESPONSE", status);
    EXPECT_EQ(-1, status);
    EXPECT_EQ(CONN_ERR_CMD_ID_MISMATCH, s.GetError());
  }
  EXPECT_THROW(Conn_Form(nullptr, CONN_INPUT, "X", status), std::invalid_argument);
  Conn_Form none(nullptr, CONN_OUTPUT, "X", status);   // no crash: the writer refuses
  EXPECT_NE(0, status);
  Conn_Form empty;
  EXPECT_EQ(-1, empty.FlushForm());
  EXPECT_EQ(-1, empty.FlushFormAndEndForm());
}
