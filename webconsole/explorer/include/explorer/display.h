// The console's words for the store's codes, the display text of a store value, the date
// format of the date pickers and the pattern of a host address.
#pragma once

#include <cstdint>
#include <string>

#include "confclient/confclient.h"

namespace QVN {
namespace WC {

const std::string& ValueTypeName(std::uint32_t code);
const std::string& AttributeName(std::uint32_t bits);
// Every code not in the table (negative ones too) reads "Invalid operation!".
const std::string& ResultText(std::int64_t code);
const std::string& LogLevelName(std::int32_t level);
const std::string& LogLevelIcon(std::int32_t level);
// The level of a name; any other text is 3 ("Debug").
std::int32_t LogLevelFromName(const std::string& name);

extern const char* const DateFormat;          // "dd.MM.yyyy"
extern const char* const HostAddressPattern;  // dotted IPv4 or a name, then ":" and a port
bool IsHostAddress(const std::string& text);

// Seconds since 1970 broken down as UTC: "Thu Jan 01 03:00:00 1970\n" (leading zero) or,
// with blankPaddedDay, "Thu Jan  1 03:00:00 1970\n". Empty when the time cannot be broken down.
std::string TimeText(std::int64_t seconds, bool blankPaddedDay);
// Bytes as lower-case hex pairs separated by one blank.
std::string BinaryText(const char* data, std::uint32_t length);
// Pairs of hex digits read at every third character (the one between pairs unchecked);
// false when a pair does not read.
bool DecodeBinary(const std::string& text, std::string* bytes);

// An incident record's text (the registrator's nine tagged fields, "<app>...</app>" to
// "<dt>...</dt>") as a reader takes it in: "Name: eicar.com; Source: ...; Destination: ...;
// Protocol: SMTP; Threat: ...; Action: Moved to quarantine; Profile: Default", the values
// with "&lt;" and "&amp;" decoded. False, with nothing written, for any other text.
bool IncidentText(const std::string& message, std::string* text);

// The display text of one store value; the client gives the host's offset for Time values.
// Passwords and unreadable values give the empty text.
std::string ValueText(MS::Value* value, MS::SyncClient* client);

// The user's level at "/KVD_1.0/Security/Users/<user>/UserLevel" through a logged-in
// client; false when it cannot be read as an unsigned 32-bit value (such a user is let in
// by neither console).
bool GetUserLevel(MS::SyncClient* client, const std::string& user, std::uint32_t* level);

}  // namespace WC
}  // namespace QVN
