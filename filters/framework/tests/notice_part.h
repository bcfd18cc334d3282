// The notice attachment that takes the place of a part in a delivered mail: its name and
// its text, for the end-to-end tests of both mail filters.
#pragma once

#include <string>

#include "mail/charset.h"

namespace notice {

struct Part {
  std::string name;  // empty: no attachment of that suffix
  std::string text;  // the notice's bytes; UTF-16LE after a byte order mark is read as ASCII
};

// The first attachment whose name ends with `suffix`.
inline Part Find(const std::string& mail, const std::string& suffix) {
  Part part;
  const std::string key = "\tname=\"";
  for (std::size_t at = mail.find(key); at != std::string::npos; at = mail.find(key, at + 1)) {
    const std::size_t from = at + key.size();
    const std::size_t to = mail.find('"', from);
    if (to == std::string::npos) break;
    const std::string name = mail.substr(from, to - from);
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::size_t body = mail.find("\r\n\r\n", to);
    if (body == std::string::npos) break;
    const std::size_t end = mail.find("\r\n\r\n", body + 4);
    std::string bytes;
    RodOdeda::Base64Decode(bytes, mail.data() + body + 4, (end == std::string::npos ? mail.size() : end) - body - 4);
    part.name = name;
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
      for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
        part.text += bytes[i + 1] == '\0' ? bytes[i] : '?';
    } else {
      part.text = bytes;
    }
    return part;
  }
  return part;
}

}  // namespace notice
