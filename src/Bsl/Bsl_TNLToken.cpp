#include "Bsl/Bsl_TNLToken.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <unistd.h>

Bsl_TNLToken::Bsl_TNLToken(const RWCString& gridName, LINE_SPEED speed, SEC_TYPE security,
                           Addtitional_Token_Properties properties, bool flag,
                           const RWCString& defaultGridName, const RWCString& host, int plainPort,
                           int securedPort)
    : target_(gridName), default_(defaultGridName), host_(host), speed_(speed), security_(security),
      props_(static_cast<unsigned>(properties)), flag_(flag), plainPort_(plainPort),
      securedPort_(securedPort) {}

int Bsl_TNLToken::GenerateSessionID() {
  // Process id and start time pick where the ids of a process begin, so
  // processes seldom share ids; counting on from there keeps the ids of one
  // process apart for 2^31 - 1 sessions (ids are positive 31-bit numbers).
  static const unsigned base =
      ((static_cast<unsigned>(getpid()) << 16) ^ static_cast<unsigned>(time(nullptr))) & 0x7fffffffu;
  static std::atomic<unsigned> counter{0};
  unsigned id;
  do {
    id = (base + ++counter) & 0x7fffffffu;
  } while (id == 0);
  sessionId_ = static_cast<int>(id);
  return sessionId_;
}

int Bsl_TNLToken::GetNextHostAF() const {
  unsigned char buf[16];
  if (inet_pton(AF_INET6, host_.data(), buf) == 1) return AF_INET6;
  if (inet_pton(AF_INET, host_.data(), buf) == 1) return AF_INET;
  return AF_UNSPEC;
}

RWCString Bsl_TNLToken::Serialize() const {
  char text[2048];
  std::snprintf(text, sizeof text,
                "TNLToken{target=%s default=%s source=%s sourceIP=%s service=%s host=%s port=%d/%d "
                "speed=%d security=%d properties=%u flag=%d session=%d raiseLogs=%d "
                "securityToken=%s encryptedKey=%s}",
                target_.data(), default_.data(), sourceGrid_.data(), sourceIP_.data(), service_.data(),
                host_.data(), plainPort_, securedPort_, static_cast<int>(speed_),
                static_cast<int>(security_), props_, flag_ ? 1 : 0, sessionId_, raiseLogs_ ? 1 : 0,
                securityBuffer_ ? "present" : "absent", encryptedKey_.isNull() ? "absent" : "present");
  return RWCString(text);
}
