// The block page that the engine and the web filter answer with: head, reason, foot.
#pragma once

#include <string>

namespace http {

std::string BlockPage(const std::string& reason);
// The engine's 403 reply around the page (the reply a blocked or unchecked object gets).
std::string BlockReply(const std::string& reason);
// The 503 reply around the page with the reason kReasonInternal, for an object that could
// not be checked because the scanning service was busy: the client may try again later.
std::string BusyReply();
// The reason for an object the anti-virus check could not check, naming why (the engine's
// text, such as "Impossible to check: encrypted archive").
std::string UncheckedReason(const std::string& why);
extern const char* const kReasonPolicy;
extern const char* const kReasonThreat;
extern const char* const kReasonCorrupted;
extern const char* const kReasonInternal;
extern const char* const kReasonUnknown;

}  // namespace http
