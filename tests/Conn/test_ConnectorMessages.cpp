// The connectors' failure lines: the numeric address and port that was
// tried (no reverse lookup), the real source line of template log lines,
// and error texts that never pass an OpenSSL code to strerror.
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Service.h"
#include "CryptLib/TlsTestSupport.h"

TEST(ConnectorMessages, FailedConnectNamesTheNumericAddressAndItsLine) {
  Conn_Service closed;
  ASSERT_EQ(0, closed.Listen("127.0.0.1", 0));
  int port = closed.GetPort();
  closed.Stop();
  tls_test::TempDir dir;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    tls_test::LogCapture log(dir.file(std::string("connect-") + host + ".log"));
    Bsl_TNLToken token(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN,
                       Bsl_TNLToken::Token_Prop_None, false, RWCString("grid"), RWCString(host), port, port);
    Conn_PlainConnector c(token);
    c.SetOneTimeConnection();
    EXPECT_NE(0, c.Connect("PING_SERVICE", "CONNECT_"));
    std::string text = log.text();
    std::smatch m;
    static const std::regex line("Conn_ConnectorT::connect:(\\d+) Error in Connect to server (\\S+), error=111, "
                                 "Connection refused\\.");
    ASSERT_TRUE(std::regex_search(text, m, line)) << text;
    EXPECT_NE("0", m[1].str()) << "a template's log line carries its line number";
    std::string address = m[2].str();
    EXPECT_EQ(std::string::npos, address.find("localhost")) << address;
    EXPECT_TRUE(address == "127.0.0.1:" + std::to_string(port) ||
                address == "[::ffff:127.0.0.1]:" + std::to_string(port) ||
                address == "[::1]:" + std::to_string(port))
        << address;
  }
}

TEST(ConnectorMessages, ErrorTextsOfSystemAndOpenSslCodes) {
  EXPECT_EQ("Connection refused", conn_connector::error_text(ECONNREFUSED));
  // An OpenSSL code as a connect attempt may leave it: its own text.
  int ssl = static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED));
  std::string text = conn_connector::error_text(ssl);
  EXPECT_EQ(std::string::npos, text.find("Unknown error")) << text;
  EXPECT_NE(std::string::npos, text.find("certificate verify failed")) << text;
  EXPECT_EQ("error 0", conn_connector::error_text(0));
}
