#include "Bsl/Bsl_TNLToken.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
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
  // The start is kept with the process id it was picked for: a child
  // forked from a process that already counted picks its own start instead
  // of drawing the very ids its parent draws next.
  static std::atomic<uint64_t> seed{0};   // process id << 32 | start
  static std::atomic<unsigned> counter{0};
  const uint64_t pid = static_cast<uint32_t>(getpid());
  uint64_t current = seed.load(std::memory_order_acquire);
  if ((current >> 32) != pid) {
    const unsigned start =
        ((static_cast<unsigned>(pid) << 16) ^ static_cast<unsigned>(time(nullptr))) & 0x7fffffffu;
    const uint64_t fresh = pid << 32 | start;
    // The first thread of the process to get here picks the start.
    if (seed.compare_exchange_strong(current, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
      current = fresh;
  }
  const unsigned base = static_cast<unsigned>(current & 0xffffffffu);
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
  // Built piece by piece: texts of any length appear whole (a fixed-size
  // buffer cut long names, and with them the fields that follow). A text
  // shows up to its first NUL byte, as the C texts of the logs do.
  std::string text = "TNLToken{";
  auto field = [&text](const char* name, const char* value) {
    text += name;
    text += '=';
    text += value;
  };
  auto number = [](long long value) { return std::to_string(value); };
  field("target", target_.data());
  field(" default", default_.data());
  field(" source", sourceGrid_.data());
  field(" sourceIP", sourceIP_.data());
  field(" service", service_.data());
  field(" host", host_.data());
  field(" port", (number(plainPort_) + "/" + number(securedPort_)).c_str());
  field(" speed", number(static_cast<int>(speed_)).c_str());
  field(" security", number(static_cast<int>(security_)).c_str());
  field(" properties", number(props_).c_str());
  field(" flag", flag_ ? "1" : "0");
  field(" session", number(sessionId_).c_str());
  field(" raiseLogs", raiseLogs_ ? "1" : "0");
  field(" securityToken", securityBuffer_ ? "present" : "absent");
  field(" encryptedKey", encryptedKey_.isNull() ? "absent" : "present");
  text += '}';
  return RWCString(std::move(text));
}
