/*
 * Checks which connector class the shared factory hands out for a token. The tests come at it two
 * ways: through the encoded attribute value that selects a creator, and through GetConnector,
 * which adds what the service name and the factory's tables say and writes the outcome back into
 * the token. The helper kind() turns the returned object into a short text, so a wrong class shows
 * up as a readable mismatch. The factory is one instance for the whole process, so a test that
 * changes a flag or a de-identify entry sets it back for the tests that run after it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Conn/Conn_ConnectorFactory.h"
#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_MultiConnectorT.h"

namespace {

typedef Conn_ConnectorT<ACE_SOCK_Stream, ACE_SOCK_Connector> Plain;
typedef Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector> Secured;

// The class a connector is, as a short name.
std::string kind(Conn_Connector* c) {
  if (!c) return "none";
  // dynamic_cast also succeeds for a base class, so the first match decides the name; the
  // multi-socket classes are asked first and carry their socket count in the text.
  if (auto* m = dynamic_cast<Conn::Conn_MultiConnector<Conn_DirectSecuredConnector>*>(c))
    return "multi-connssl:" + std::to_string(m->GetNumberOfSockets());
  if (auto* m = dynamic_cast<Conn::Conn_MultiConnector<Secured>*>(c)) return "multi-tls:" + std::to_string(m->GetNumberOfSockets());
  if (auto* m = dynamic_cast<Conn::Conn_MultiConnector<Plain>*>(c)) return "multi-plain:" + std::to_string(m->GetNumberOfSockets());
  if (dynamic_cast<Conn_DirectSecuredConnector*>(c)) return "connssl";
  if (dynamic_cast<Secured*>(c)) return "tls";
  if (dynamic_cast<Plain*>(c)) return "plain";
  return "other";
}

// By default a fast, plain token without properties. Tests build a fresh one per request, because
// GetConnector changes the token it is given.
Bsl_TNLToken token(Bsl_TNLToken::LINE_SPEED speed = Bsl_TNLToken::LINE_SPEED_FAST,
                   Bsl_TNLToken::SEC_TYPE sec = Bsl_TNLToken::SEC_TYPE_PLAIN, unsigned props = 0) {
  return Bsl_TNLToken(RWCString("grid"), speed, sec, static_cast<Bsl_TNLToken::Addtitional_Token_Properties>(props),
                      false, RWCString(), RWCString("127.0.0.1"), 1, 2);
}

}  // namespace

TEST(ConnConnectorFactory, EveryAttributeValue) {
  Conn_ConnectorFactory& f = Conn_ConnectorFactory::Instance();
  // The values are sums of bits: 1 slow, 2 secured, 8 DMX, 16 connssl, 32 multi-socket. So 50 = 32
  // + 16 + 2 is a multi-socket connssl connector. Connssl needs both 16 and 2; 16 alone has no
  // creator, nor has any value with bit 4.
  const std::map<long, std::string> expected = {
      {0, "plain"},          {2, "tls"},           {18, "connssl"},       {32, "multi-plain:1"}, {34, "multi-tls:1"},
      {50, "multi-connssl:1"}, {8, "plain"},       {10, "tls"},           {26, "connssl"},       {1, "plain"},
      {3, "tls"},            {19, "connssl"},      {33, "multi-plain:1"}, {35, "multi-tls:1"},   {51, "multi-connssl:1"}};
  Bsl_TNLToken t = token();
  // Six bits give 0 to 63, so combinations without a creator are checked too: they must yield
  // null, not a fallback.
  for (long a = 0; a < 64; ++a) {
    Conn_ConnectorCreator* c = f.GetCreator(a);
    auto it = expected.find(a);
    if (it == expected.end()) {
      EXPECT_EQ(nullptr, c) << a;
      continue;
    }
    ASSERT_NE(nullptr, c) << a;
    // Create gets no socket count here, which is why the multi kinds above end in ":1". The made
    // connector belongs to the caller; the creator is not freed.
    std::unique_ptr<Conn_Connector> made(c->Create(t));
    EXPECT_EQ(it->second, kind(made.get())) << a;
  }
  // All six inputs set give 1 + 2 + 4 + 8 + 16 + 32 = 63.
  EXPECT_EQ(63, Conn_ConnectorFactory::GetEncodedAttributes(Bsl_TNLToken::LINE_SPEED_SLOW,
                                                            Bsl_TNLToken::SEC_TYPE_SECURED, 1, 1, 1, true));
  // Speed and security values outside their enums add no bit, so the result stays 0.
  EXPECT_EQ(0, Conn_ConnectorFactory::GetEncodedAttributes(static_cast<Bsl_TNLToken::LINE_SPEED>(5),
                                                           static_cast<Bsl_TNLToken::SEC_TYPE>(7), 0, 0, 0, false));
}

// Property 4 asks for connssl and 8 for de-identification. With both set the service decides: ping
// keeps de-identification and loses connssl, viewer the reverse.
TEST(ConnConnectorFactory, RoutingTables) {
  Conn_ConnectorFactory& f = Conn_ConnectorFactory::Instance();
  struct Case { unsigned props; const char* subApp; Bsl_TNLToken::LINE_SPEED speed; std::string kind; } cases[] = {
      {4, "webload", Bsl_TNLToken::LINE_SPEED_FAST, "plain"},   // webload opts out of connssl
      {4, "viewer", Bsl_TNLToken::LINE_SPEED_FAST, "connssl"},
      {4 | 8, "ping", Bsl_TNLToken::LINE_SPEED_FAST, "plain"},  // de-identified: no connssl
      {4 | 8, "viewer", Bsl_TNLToken::LINE_SPEED_FAST, "connssl"},
      {0, "viewer", Bsl_TNLToken::LINE_SPEED_SLOW, "plain"},
  };
  for (const Case& k : cases) {
    Bsl_TNLToken t = token(k.speed, Bsl_TNLToken::SEC_TYPE_PLAIN, k.props);
    std::unique_ptr<Conn_Connector> c(f.GetConnector(t, k.subApp));
    EXPECT_EQ(k.kind, kind(c.get())) << k.subApp << " " << k.props;
    // GetConnector records the requested service in the caller's token.
    EXPECT_EQ(RWCString(k.subApp), t.GetRequestedService());
    if (k.props == (4 | 8) && std::string(k.subApp) == "ping") {
      // Dropping connssl must also leave the token plain, or it would no longer describe the
      // connector that was made.
      EXPECT_EQ(Bsl_TNLToken::SEC_TYPE_PLAIN, t.GetSecurityType());
      EXPECT_FALSE(t.IsPropertySet(Bsl_TNLToken::Token_Prop_DirectSecured));
    }
    if (k.props == (4 | 8) && std::string(k.subApp) == "viewer") {
      EXPECT_TRUE(t.IsPropertySet(Bsl_TNLToken::Token_Prop_DirectSecured));
      EXPECT_FALSE(t.IsPropertySet(Bsl_TNLToken::Token_Prop_DeIdentify));
    }
  }
  EXPECT_TRUE(f.ServiceRequiresDeidentification("ping"));
  EXPECT_FALSE(f.ServiceRequiresDeidentification("viewer"));
}

TEST(ConnConnectorFactory, DmxTableAndSettings) {
  Conn_ConnectorFactory& f = Conn_ConnectorFactory::Instance();
  // The factory takes over the table; the first one set stays for the rest of the process.
  auto* table = new Conn_ConnectorFactory::SubAppTable(16);
  table->insert(RWCString("dmx-app"), 1);
  f.SetTable(table);
  f.SetTable(new Conn_ConnectorFactory::SubAppTable(4));   // refused, not leaked
  // With the use-table flag off the table is never consulted.
  Bsl_TNLToken slow = token(Bsl_TNLToken::LINE_SPEED_SLOW);
  std::unique_ptr<Conn_Connector> c(f.GetConnector(slow, "dmx-app"));
  EXPECT_EQ("plain", kind(c.get()));
  // The same service now gets bit 8: the slow token encodes to 1 + 8 = 9, the fast one to 8.
  f.SetUseTable(1);
  Bsl_TNLToken slow2 = token(Bsl_TNLToken::LINE_SPEED_SLOW);
  c.reset(f.GetConnector(slow2, "dmx-app"));
  EXPECT_EQ("none", kind(c.get()));   // slow with DMX: attribute 9 has no creator
  Bsl_TNLToken fast = token();
  c.reset(f.GetConnector(fast, "dmx-app"));
  EXPECT_EQ("plain", kind(c.get()));  // attribute 8
  f.SetUseTable(0);

  f.SetDMXTimeoutMS(5);
  // The getter returns 1000 times the number that was set.
  EXPECT_EQ(5000, f.GetDMXTimeout());
  f.SetDefaultSlow(1);
  // This overload builds the token itself from host, port and security text, so the default speed
  // shows only in the connector's own token.
  std::unique_ptr<Conn_Connector> made(f.getConnector("127.0.0.1", 7, "plain", "viewer",
                                                     Bsl_TNLToken::Token_Prop_None, false, 0));
  ASSERT_NE(nullptr, made);
  EXPECT_EQ(Bsl_TNLToken::LINE_SPEED_SLOW, made->GetToken()->GetLineSpeed());
  f.SetDefaultSlow(0);

  // Setting the value to 0 keeps the key. ServiceRequiresDeidentification looks at the key,
  // GetConnector at the value, so the two answers differ here.
  f.AddToDeIdentifyTable("ping", 0);
  EXPECT_TRUE(f.ServiceRequiresDeidentification("ping"));   // still a key
  Bsl_TNLToken t = token(Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN, 4 | 8);
  c.reset(f.GetConnector(t, "ping"));
  EXPECT_EQ("connssl", kind(c.get()));   // value 0: treated as not de-identified
  // RoutingTables expects ping to be de-identified, whichever test runs first.
  f.AddToDeIdentifyTable("ping", 1);
}

TEST(ConnConnectorFactory, MultiSocketCountsTravelWithTheRequest) {
  Conn_ConnectorFactory& f = Conn_ConnectorFactory::Instance();
  Bsl_TNLToken t = token();
  std::unique_ptr<Conn_Connector> c(f.GetConnector(t, true, 4, "default"));
  EXPECT_EQ("multi-plain:4", kind(c.get()));
  // Concurrent requests with different counts each get their own.
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own slot, so no lock is needed and
  // nothing reallocates.
  std::vector<std::string> got(16);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      Bsl_TNLToken ti = token();
      std::unique_ptr<Conn_Connector> ci(f.GetConnector(ti, true, static_cast<unsigned>(i + 1), "default"));
      got[i] = kind(ci.get());
    });
  for (auto& th : threads) th.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ("multi-plain:" + std::to_string(i + 1), got[i]);
  // A null security text is plain; nobody listens on port 1: the one attempt fails.
  EXPECT_EQ(-1, Conn_ConnectorFactory::Validate("127.0.0.1", 1, nullptr, true,
                                                static_cast<Bsl_TNLToken::Addtitional_Token_Properties>(0)));
  // A connssl token validates without traffic.
  EXPECT_EQ(0, Conn_ConnectorFactory::Validate("127.0.0.1", 1, "plain", true, Bsl_TNLToken::Token_Prop_DirectSecured));
}
