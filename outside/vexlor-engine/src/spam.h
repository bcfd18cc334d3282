// The anti-spam side of the engine stand-in: the black and white list, then
// spamd over the spamc protocol.
#pragma once

#include <cstdint>
#include <string>

namespace vexlor_engine {

struct SpamVerdict {
  int32_t verdict = -1;  // 1 spam, 0 ham, negative: no answer
  int32_t score = 0;     // round(100 x spamd's score)
  std::string details;   // the rule names, comma-separated (UTF-8)
};

// The address of the first From header of a message, lower-cased; empty when none.
std::string FromAddress(const std::string& message);

// The BWL text ("-" black and "+" white lines, any line ends): 1 when the From
// address is on the black list, 0 when on the white list (which wins), -1 when
// on neither. An entry "@domain" or "*@domain" stands for every address of the domain.
int ListDecision(const std::string& list, const std::string& from);

class SpamChecker {
 public:
  // host:port of spamd (loopback only); time-outs in milliseconds.
  explicit SpamChecker(std::string address, int timeout_ms = 30000);
  SpamVerdict Check(const std::string& list, const std::string& message) const;
  // spamd's answer to PING: "SPAMD/x.y" and whether it answered.
  bool Version(std::string* text) const;
  const std::string& address() const { return address_; }

  // The longest message sent to spamd, and the most of its answer read.
  static constexpr size_t kMaxMessage = size_t(32) << 20;
  static constexpr size_t kMaxAnswer = size_t(256) << 10;

 private:
  bool Exchange(const std::string& request, std::string* answer) const;
  std::string address_;
  int timeout_ms_;
};

}  // namespace vexlor_engine
