/*
 * Checks a token that carries grid names, host, ports, properties and a session id. Tests that
 * need a filled token get it from one helper with fixed values, and the expected texts and ports
 * refer back to those. The text form is held to two rules: secrets appear only as present or
 * absent, and no field's content may hide the fields after it. Session ids must be distinct across
 * tokens, threads and a forked child, so those tests collect the ids and look for repeats.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Bsl/Bsl_TNLToken.h"

namespace {

using Token = Bsl_TNLToken;

// Only the security type varies. The two ports differ (14002 plain, 14003 secured), so a test can
// tell which one was picked.
Token make_token(Token::SEC_TYPE security) {
  return Token("target-grid", Token::LINE_SPEED_SLOW, security, Token::Token_Prop_DirectSecured, true,
               "default-grid", "10.1.2.3", 14002, 14003);
}

TEST(BslToken, ConstructorFillsTheFields) {
  Token t = make_token(Token::SEC_TYPE_SECURED);
  EXPECT_EQ(RWCString("target-grid"), t.GetTargetGridName());
  EXPECT_EQ(RWCString("default-grid"), t.GetDefaultGridName());
  EXPECT_EQ(RWCString("10.1.2.3"), t.GetHost());
  // The constructor takes a single host, and the next host starts out equal to it.
  EXPECT_EQ(RWCString("10.1.2.3"), t.GetNextHost());
  EXPECT_EQ(Token::LINE_SPEED_SLOW, t.GetLineSpeed());
  EXPECT_EQ(Token::SEC_TYPE_SECURED, t.GetSecurityType());
  EXPECT_TRUE(t.GetFlag());
  EXPECT_EQ(14002, t.GetPlainPort());
  EXPECT_EQ(14003, t.GetSecuredPort());
  EXPECT_EQ(static_cast<unsigned>(Token::Token_Prop_DirectSecured), t.GetProperties());
}

TEST(BslToken, PortFollowsTheSecurityType) {
  struct Case {
    Token::SEC_TYPE security;
    int port;
  } cases[] = {{Token::SEC_TYPE_PLAIN, 14002}, {Token::SEC_TYPE_SECURED, 14003}};
  for (const Case& c : cases) {
    Token t = make_token(c.security);
    EXPECT_EQ(c.port, t.GetPort()) << c.security;
    // Changing the type afterwards moves the port with it.
    t.SetSecurityType(c.security == Token::SEC_TYPE_PLAIN ? Token::SEC_TYPE_SECURED : Token::SEC_TYPE_PLAIN);
    // For the plain row GetPort gave 14002 before the switch, so anything still returning 14002
    // here has kept the old type's port.
    EXPECT_NE(c.port, t.GetPort()) << c.security;
  }
}

TEST(BslToken, PropertiesAreABitSet) {
  Token t;
  EXPECT_FALSE(t.IsPropertySet(Token::Token_Prop_DirectSecured));
  // The extra bit 1u is there so that the last check can show that clearing one property leaves
  // unrelated bits alone.
  t.SetProperties(Token::Token_Prop_DirectSecured | Token::Token_Prop_DeIdentify | 1u);
  EXPECT_TRUE(t.IsPropertySet(Token::Token_Prop_DirectSecured));
  EXPECT_TRUE(t.IsPropertySet(Token::Token_Prop_DeIdentify));
  EXPECT_FALSE(t.IsPropertySet(Token::Token_Prop_None));  // "none" is never "set"

  t.UnSetProperty(Token::Token_Prop_DirectSecured);
  EXPECT_FALSE(t.IsPropertySet(Token::Token_Prop_DirectSecured));
  EXPECT_TRUE(t.IsPropertySet(Token::Token_Prop_DeIdentify));
  EXPECT_EQ(Token::Token_Prop_DeIdentify | 1u, t.GetProperties());  // other bits untouched
}

TEST(BslToken, SerializeShowsSecretsOnlyAsPresent) {
  // The NUL splits the secret: a leak through a C string would show the part before it, a leak by
  // length would show "tail" as well.
  const std::string buffer = std::string("SECBUF-") + std::string(64, 'Q') + std::string(1, '\0') + "tail";
  const char* key = "ENCKEY-5f3a9c";
  Token t = make_token(Token::SEC_TYPE_SECURED);
  t.SetSourceGridName("source-grid");
  t.SetSourceIP("192.0.2.7");
  t.SetRequestedService("svc-A");
  t.SetSessionID(4711);

  // Taken before either secret is set, so "present" further down can only come from the two
  // setters.
  std::string plain = t.Serialize().str();
  EXPECT_NE(std::string::npos, plain.find("securityToken=absent")) << plain;
  EXPECT_NE(std::string::npos, plain.find("encryptedKey=absent")) << plain;

  t.SetSecurityBuffer(std::make_shared<const std::string>(buffer));
  t.SetEncryptedKey(key);
  std::string text = t.Serialize().str();
  for (const char* part : {"target-grid", "default-grid", "source-grid", "192.0.2.7", "svc-A", "10.1.2.3",
                           "14002", "14003", "4711", "securityToken=present", "encryptedKey=present"})
    EXPECT_NE(std::string::npos, text.find(part)) << part << " missing from " << text;
  // Fragments are searched rather than whole secrets, so a shortened or partial leak is found too.
  for (const char* secret : {"SECBUF", "QQQQ", "tail", "ENCKEY", "5f3a9c"})
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret << " leaked into " << text;
}

TEST(BslToken, CopiesShareTheSecurityBufferAndNothingElse) {
  Token a = make_token(Token::SEC_TYPE_PLAIN);
  a.SetSecurityBuffer(std::make_shared<const std::string>("bytes"));
  Token b(a);
  // Equal pointers mean that the copy holds the same string object, not a second one with equal
  // bytes.
  EXPECT_EQ(a.GetSecurityBuffer().get(), b.GetSecurityBuffer().get());
  b.SetHost("other");
  // Resetting the copy's pointer gives up only its own share; the string lives on through the
  // original.
  b.SetSecurityBuffer(nullptr);
  EXPECT_EQ(RWCString("10.1.2.3"), a.GetHost());
  ASSERT_NE(nullptr, a.GetSecurityBuffer());
  EXPECT_EQ("bytes", *a.GetSecurityBuffer());
  Token c;
  c = a;
  // The text says only whether a buffer is present, so this compares the visible fields and not
  // the buffer's bytes.
  EXPECT_EQ(a.Serialize(), c.Serialize());
}

TEST(BslToken, AddressFamilyOfTheHost) {
  struct Case {
    const char* host;
    int family;
  } cases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6},           {"fe80::1:2", AF_INET6},
               {"host.example", AF_UNSPEC}, {"", AF_UNSPEC}, {"1.2.3.256", AF_UNSPEC}};
  for (const Case& c : cases) {
    Token t;
    t.SetHost(c.host);
    EXPECT_EQ(c.family, t.GetNextHostAF()) << c.host;
  }
}

TEST(BslToken, SessionIdsAreUniqueAndPositive) {
  // More than 16 bits' worth: ids must stay apart past 65536 sessions.
  const int kIds = 70000;
  std::set<int> seen;
  Token t;
  for (int i = 0; i < kIds; ++i) {
    int id = t.GenerateSessionID();
    ASSERT_GT(id, 0);
    ASSERT_EQ(id, t.GetSessionID());
    // insert reports false in second when the id is already in the set, and the ASSERT ends the
    // test at the first repeat instead of failing thousands of times.
    ASSERT_TRUE(seen.insert(id).second) << "repeated id " << id << " after " << i << " ids";
  }

  // Threads drawing at once get distinct ids too.
  std::vector<std::vector<int>> drawn(4);
  std::vector<std::thread> threads;
  // Each thread appends to its own inner vector and the outer one keeps its size, so no lock is
  // needed. The set is touched again only after the joins.
  for (auto& ids : drawn)
    threads.emplace_back([&ids] {
      // Every thread has its own token, so distinct ids cannot come from state kept per token.
      Token own;
      for (int i = 0; i < 2000; ++i) ids.push_back(own.GenerateSessionID());
    });
  for (auto& th : threads) th.join();
  // The set still holds the first 70000 ids, so the 4 x 2000 new ones must differ from those as
  // well: 78000 distinct ids in all.
  for (auto& ids : drawn)
    for (int id : ids) EXPECT_TRUE(seen.insert(id).second) << id;
}

// A process forked after drawing ids (a service that starts workers)
// draws other ids than its parent goes on to draw.
TEST(BslToken, AForkedChildDrawsOtherIdsThanItsParent) {
  Token t;
  t.GenerateSessionID();   // the parent has started counting
  // After the fork the child has its own copy of memory, so its ids come back through a pipe.
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  const int kIds = 200;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it never returns into the test runner or flushes output
  // buffers copied from the parent. Exit code 0 means that each id was written whole.
  if (child == 0) {
    ::close(fds[0]);
    Token own;
    bool ok = true;
    for (int i = 0; i < kIds && ok; ++i) {
      int id = own.GenerateSessionID();
      ok = ::write(fds[1], &id, sizeof id) == static_cast<ssize_t>(sizeof id);
    }
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  // With the parent's write end closed, the read loop below ends when the child exits; left open,
  // it would wait forever. The parent can draw first because 200 small ids fit in the pipe without
  // blocking the child.
  std::set<int> parent;
  for (int i = 0; i < kIds; ++i) parent.insert(t.GenerateSessionID());
  std::vector<int> childIds;
  int id;
  while (::read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) childIds.push_back(id);
  ::close(fds[0]);
  int status = -1;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(static_cast<size_t>(kIds), childIds.size());
  std::set<int> seen(childIds.begin(), childIds.end());
  EXPECT_EQ(static_cast<size_t>(kIds), seen.size());
  int shared = 0;
  for (int c : childIds) {
    EXPECT_GT(c, 0);
    shared += parent.count(c) ? 1 : 0;
  }
  EXPECT_EQ(0, shared);
}

TEST(BslToken, SerializeShowsEveryFieldWhateverTheTexts) {
  Token t = make_token(Token::SEC_TYPE_SECURED);
  // These values show the number formats: the id prints signed as -7, the full property mask
  // unsigned as 4294967295.
  t.SetSessionID(-7);
  t.SetProperties(0xffffffffu);
  EXPECT_EQ(std::string("TNLToken{target=target-grid default=default-grid source= sourceIP= service= host=10.1.2.3 "
                        "port=14002/14003 speed=0 security=1 properties=4294967295 flag=1 session=-7 raiseLogs=0 "
                        "securityToken=absent encryptedKey=absent}"),
            t.Serialize().str());

  // Peers' texts: very long, holding the text's own separators, control
  // bytes, a NUL byte. Each appears whole (up to a NUL) and every field
  // after it is still there.
  const std::string huge(5000, 'h');
  struct Case { std::string value, shown; };
  // The length 12 is given because the literal alone would stop at its NUL: 6 bytes of "before",
  // the NUL and 5 of "after".
  const Case cases[] = {
      {huge, huge},
      {"svc port=1/2 flag=0}", "svc port=1/2 flag=0}"},
      {"line\nnext\r\x01\x7f", "line\nnext\r\x01\x7f"},
      {std::string("before\0after", 12), "before"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Token u = make_token(Token::SEC_TYPE_PLAIN);
    u.SetRequestedService(RWCString(c.value.data(), c.value.size()));
    u.SetHost(RWCString(c.value.data(), c.value.size()));
    u.SetSessionID(99);
    const std::string text = u.Serialize().str();
    // The neighbouring field names pin both ends of each value, so a cut or dropped text does not
    // match.
    EXPECT_NE(std::string::npos, text.find(" service=" + c.shown + " host=" + c.shown + " port=14002/14003 "))
        << c.value.size();
    const std::string tail = " session=99 raiseLogs=0 securityToken=absent encryptedKey=absent}";
    // Without this stop, a text shorter than the tail would make the subtraction wrap and substr
    // throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << c.value.size();
  }
}

}  // namespace
