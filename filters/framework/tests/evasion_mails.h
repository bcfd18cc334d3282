// Mails that hide the test virus where the part checks alone did not look: a boundary
// made of every character the MIME rules allow, text outside every part, a uuencoded
// block inside a text part, MIME nested past the model's depth, a yEnc block in a text
// part, a part whose base64 lines follow its fields with no empty line between (a body
// for a reader that ends the header block at a line that is no field), a base64 part in
// the message a message/news part holds, and in a message/rfc822 part in base64; and
// attachments in archive and stream forms the engine's own reader did not open (made by
// Debian's tools, see testkit/archives.h). The end-to-end tests of both mail filters send
// them through the real scanning service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <stdlib.h>

#include "testkit/archives.h"

namespace evasion {

inline const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline const std::string kEicarBase64 =
    "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNULUZJTEUhJEgrSCo=";
inline const std::string kEicarUu =
    "begin 644 eicar.com\r\n"
    "M6#5/(5 E0$%06S1<4%I8-30H4%XI-T-#*3=])$5)0T%2+5-404Y$05)$+4%.\r\n"
    "75$E625)54RU415-4+49)3$4A)$@K2\"H \r\n"
    "`\r\n"
    "end\r\n";

// The multipart body of a big mail of about `size` bytes: a text part and an attachment
// of pseudo-random base64 lines (from `seed`), then `extra` (more parts);
// its headers are kBigMailHeaders.
inline const std::string kBigMailHeaders = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n";
inline std::string BigMailBody(std::size_t size, const std::string& extra, std::uint32_t seed) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body = "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n.a line with a dot\r\n--XYZ\r\n"
                     "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n";
  body.reserve(size + 4096);
  std::uint32_t x = seed;
  while (body.size() < size) {
    for (int i = 0; i < 76; ++i) {
      x = x * 1103515245u + 12345u;
      body += kAlphabet[(x >> 16) & 63];
    }
    body += "\r\n";
  }
  body += extra + "--XYZ--\r\n";
  return body;
}

enum class Expect {
  kReplaced,  // delivered, the infected part (a single part: the whole content) replaced by the
              // notice attachment
  kWithheld,  // not delivered: an infected message with no part to take out
  kNoVirus,   // delivered or not, but never with the virus in it
  kNotice,    // delivered, its content replaced by the notice of a part that could not be checked
              // (the Default profile's anti-virus texts: kNoticeSuffix, kNoticeReason)
};

// What the Default profile's notice of a part that could not be checked is named and says.
inline const std::string kNoticeSuffix = "_unchecked.txt";
inline const std::string kNoticeReason = "could not be scanned";

struct Case {
  std::string name;  // also the Subject
  std::string content_type;
  std::string body;
  Expect expect;
  std::string hidden = std::string();  // an attachment's base64 as sent: none of it may reach the client
};

inline std::string Multipart(const std::string& boundary, const std::string& preamble, const std::string& epilogue) {
  return preamble + "--" + boundary + "\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--" + boundary +
         "\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "ZGF0YQ==\r\n--" +
         boundary + "--\r\n" + epilogue;
}

inline std::string Deep(int levels) {
  std::string body;
  for (int i = 1; i < levels; ++i)
    body += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
            "\r\n\r\n";
  return body + "--b" + std::to_string(levels - 1) +
         "\r\nContent-Type: application/octet-stream; name=\"deep.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         kEicarBase64 + "\r\n";
}

// EICAR as a yEnc block (each byte plus 42; NUL, LF, CR and "=" escaped).
inline std::string EicarYenc() {
  std::string out = "=ybegin line=128 size=" + std::to_string(kEicar.size()) + " name=eicar.com\r\n";
  for (unsigned char c : kEicar) {
    const unsigned char o = static_cast<unsigned char>(c + 42);
    if (o == 0 || o == '\n' || o == '\r' || o == '=') {
      out += '=';
      out += static_cast<char>(static_cast<unsigned char>(o + 64));
    } else {
      out += static_cast<char>(o);
    }
  }
  return out + "\r\n=yend size=" + std::to_string(kEicar.size()) + "\r\n";
}

// The engine's test file known by its digest alone (47 bytes), uuencoded.
inline const std::string kHashFileUu =
    "begin 644 known.txt\r\n"
    "M5EA,(&AA<V@@=&5S=\"!F:6QE.B!A(&9I;&4@:VYO=VX@8GD@:71S(&1I9V5S\r\n"
    "\"=`H`\r\n"
    "`\r\n"
    "end\r\n";

// EICAR uuencoded under another "begin" line ("begin 0644 eicar.com", "begin 7777 x",
// "begin 644"): the lines of kEicarUu after its own.
inline std::string EicarUuAs(const std::string& begin_line) {
  return begin_line + "\r\n" + kEicarUu.substr(kEicarUu.find("\r\n") + 2);
}

// EICAR in uuencode's base64 form (uuencode -m).
inline std::string EicarBeginBase64() { return "begin-base64 644 eicar.com\r\n" + kEicarBase64 + "\r\n====\r\n"; }

// A file in BinHex 4.0 as its encoders write it: the comment line, then ":", the six-bit
// text of the header, the data fork and an empty resource fork with their CRCs (0x90
// escaped), in lines of 64, and ":".
inline std::string BinHex(const std::string& data, const std::string& name) {
  const auto crc = [](const std::string& bytes) {
    unsigned c = 0;
    for (unsigned char b : bytes) {
      c ^= static_cast<unsigned>(b) << 8;
      for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) & 0xFFFF : (c << 1) & 0xFFFF;
    }
    return c;
  };
  const auto be = [](std::uint32_t v, int n) {
    std::string out;
    for (int k = n - 1; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
    return out;
  };
  std::string head = std::string(1, static_cast<char>(name.size())) + name + std::string(1, '\0') + "TEXTttxt" +
                     std::string(2, '\0') + be(static_cast<std::uint32_t>(data.size()), 4) + be(0, 4);
  std::string plain = head + be(crc(head), 2) + data + be(crc(data), 2) + be(0, 2);
  std::string escaped;
  for (char c : plain) {
    escaped += c;
    if (static_cast<unsigned char>(c) == 0x90) escaped += '\0';
  }
  static const char kAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string text = ":";
  unsigned acc = 0;
  int bits = 0;
  std::size_t column = 1;
  const auto put = [&](unsigned six) {
    text += kAlphabet[six & 63];
    if (++column == 64) {
      text += "\r\n";
      column = 0;
    }
  };
  for (unsigned char c : escaped) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      put(acc >> bits);
    }
  }
  if (bits > 0) put(acc << (6 - bits));
  return "(This file must be converted with BinHex 4.0)\r\n\r\n" + text + ":\r\n";
}

// A delivery report as mail servers send it: the human text, the machine-readable status
// (message/delivery-status) and the returned message, whose body is `returned_body`.
inline const std::string kReportContentType = "multipart/report; report-type=delivery-status; boundary=\"DSN\"";
inline std::string DeliveryReportBody(const std::string& returned_body) {
  return "--DSN\r\nContent-Description: Notification\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
         "This is the mail system at host mx.example.com.\r\n\r\nYour message could not be delivered.\r\n\r\n"
         "--DSN\r\nContent-Description: Delivery report\r\nContent-Type: message/delivery-status\r\n\r\n"
         "Reporting-MTA: dns; mx.example.com\r\nArrival-Date: Fri,  1 Jan 2027 05:00:00 +0000\r\n\r\n"
         "Final-Recipient: rfc822; nobody@example.org\r\nAction: failed\r\nStatus: 5.1.1\r\n"
         "Diagnostic-Code: smtp; 550 5.1.1 <nobody@example.org>: Recipient address rejected\r\n\r\n"
         "--DSN\r\nContent-Description: Undelivered Message\r\nContent-Type: message/rfc822\r\n\r\n"
         "From: Alice <alice@example.com>\r\nTo: nobody@example.org\r\nSubject: the file\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"IN\"\r\n\r\n"
         "--IN\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--IN\r\n"
         "Content-Type: application/octet-stream; name=\"file.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         returned_body + "\r\n--IN--\r\n\r\n--DSN--\r\n";
}

// A message holding EICAR as a base64 attachment, itself in base64 (as a message/rfc822
// part must not be), in lines of 76.
inline std::string Base64Lines(const std::string& held) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (std::size_t i = 0; i < held.size(); i += 3) {
    std::uint32_t v = 0;
    const std::size_t n = held.size() - i < 3 ? held.size() - i : 3;
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(held[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) line += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    if (line.size() == 76) {
      out += line + "\r\n";
      line.clear();
    }
  }
  return out + (line.empty() ? "" : line + "\r\n");
}

inline std::string EncodedHeldMessage() {
  return Base64Lines("X-Held: 1\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" + kEicarBase64 + "\r\n");
}

// A multipart body in base64, a coding a multipart must not have.
inline std::string EncodedMultipart() {
  return Base64Lines("--in\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" + kEicarBase64 + "\r\n--in--\r\n");
}

inline std::vector<Case> Cases() {
  const std::string odd = "'()+_,-./:=? x";
  return {
      {"boundary", "multipart/mixed; boundary=\"" + odd + "\"",
       "--" + odd + "\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--" + odd +
           "\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           kEicarBase64 + "\r\n--" + odd + "--\r\n",
       Expect::kReplaced},
      {"preamble", "multipart/mixed; boundary=\"XYZ\"", Multipart("XYZ", kEicar + "\r\n", ""), Expect::kWithheld},
      {"epilogue", "multipart/mixed; boundary=\"XYZ\"", Multipart("XYZ", "", kEicar + "\r\n"), Expect::kWithheld},
      {"after-the-end", "multipart/mixed; boundary=\"XYZ\"",
       Multipart("XYZ", "",
                 "--XYZ\r\nContent-Type: application/octet-stream; name=\"tail.com\"\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\n" +
                     kEicarBase64 + "\r\n--XYZ--\r\n"),
       Expect::kWithheld},
      {"uuencoded", "text/plain", "see the file below\r\n\r\n" + kEicarUu, Expect::kReplaced},
      // Readers decode these too: other "begin" lines, uuencode's base64 form, BinHex, and
      // a second file after a clean one (the test file known by its digest alone).
      {"uu-0644", "text/plain", "see the file below\r\n\r\n" + EicarUuAs("begin 0644 eicar.com"), Expect::kReplaced},
      {"uu-7777", "text/plain", "see the file below\r\n\r\n" + EicarUuAs("begin 7777 eicar.com"), Expect::kReplaced},
      {"uu-no-name", "text/plain", "see the file below\r\n\r\n" + EicarUuAs("begin 644"), Expect::kReplaced},
      {"uu-base64", "text/plain", "see the file below\r\n\r\n" + EicarBeginBase64(), Expect::kReplaced},
      {"uu-second-file", "text/plain",
       "two files\r\n\r\nbegin 644 clean.txt\r\n-82!C;&5A;B!F:6QE\"@  \r\n`\r\nend\r\n" + kHashFileUu, Expect::kReplaced},
      {"uu-part-second-file", "multipart/mixed; boundary=\"XYZ\"",
       "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
       "Content-Type: application/octet-stream; name=\"files\"\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
       "begin 644 clean.txt\r\n-82!C;&5A;B!F:6QE\"@  \r\n`\r\nend\r\n" + kHashFileUu + "--XYZ--\r\n",
       Expect::kReplaced},
      {"binhex", "multipart/mixed; boundary=\"XYZ\"",
       "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\nContent-Type: text/plain\r\n\r\n"
       "the file below\r\n" + BinHex(kEicar, "eicar.com") + "--XYZ--\r\n",
       Expect::kReplaced},
      {"depth-100", "multipart/mixed; boundary=b0", Deep(100), Expect::kNoVirus},
      {"yenc", "multipart/mixed; boundary=\"XYZ\"",
       "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\nContent-Type: text/plain\r\n\r\n"
       "the file below\r\n" + EicarYenc() + "--XYZ--\r\n",
       Expect::kReplaced},
      {"fields-into-body", "multipart/mixed; boundary=\"XYZ\"",
       "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
       "Content-Type: application/octet-stream; name=\"eicar.com\"\r\nContent-Transfer-Encoding: base64\r\n" +
           kEicarBase64 + "\r\n--XYZ--\r\n",
       Expect::kNotice},
      {"news-holds-a-part", "multipart/mixed; boundary=\"XYZ\"",
       "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\nContent-Type: message/news\r\n\r\n"
       "X-Held: 1\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           kEicarBase64 + "\r\n--XYZ--\r\n",
       Expect::kNotice},
      {"encoded-message", "multipart/mixed; boundary=\"XYZ\"",
       "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\nContent-Type: message/rfc822\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n" +
           EncodedHeldMessage() + "--XYZ--\r\n",
       Expect::kNotice},
      {"encoded-multipart", "multipart/mixed; boundary=\"XYZ\"",
       "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
       "Content-Type: multipart/mixed; boundary=in\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           EncodedMultipart() + "--XYZ--\r\n",
       Expect::kNotice},
  };
}

// EICAR as an attachment in each archive or stream form of testkit::ArchiveForms: each is
// replaced by the notice of an infected object.
inline std::vector<Case> ArchiveCases() {
  std::vector<Case> out;
  char dir[] = "/tmp/vxl-evasion-XXXXXX";
  if (!::mkdtemp(dir)) return out;
  for (const auto& f : testkit::ArchiveForms(dir, "eicar.com", kEicar)) {
    const std::string coded = Base64Lines(f.bytes);
    out.push_back({"archive-" + f.label, "multipart/mixed; boundary=\"XYZ\"",
                   "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
                   "Content-Type: application/octet-stream; name=\"" + f.file + "\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" + coded + "--XYZ--\r\n",
                   Expect::kReplaced, coded.substr(0, 60)});
  }
  testkit::ShellIn("/tmp", std::string("rm -rf '") + dir + "'");
  return out;
}

// Every case above.
inline std::vector<Case> AllCases() {
  std::vector<Case> all = Cases();
  for (auto& c : ArchiveCases()) all.push_back(c);
  return all;
}

// With a Date, as mail clients write: spamd scores a mail without one into "Probably spam".
inline std::string Mail(const Case& c) {
  return "From: Sender <sender@example.com>\r\nTo: alice@example.com\r\nDate: Fri, 01 Jan 2027 10:00:00 +0000\r\n"
         "Subject: " + c.name + "\r\nMessage-ID: <" +
         c.name + "@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: " + c.content_type + "\r\n\r\n" + c.body;
}

// The virus in any form a mail can carry it here.
inline bool HasVirus(const std::string& mail) {
  return mail.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") != std::string::npos ||
         mail.find(kEicarBase64.substr(0, 40)) != std::string::npos ||
         mail.find("M6#5/(5 E0$%06S1<4%I8-30H4%XI") != std::string::npos ||
         mail.find(EicarYenc().substr(EicarYenc().find("\r\n") + 2, 30)) != std::string::npos ||
         mail.find(EncodedHeldMessage().substr(0, 76)) != std::string::npos ||
         mail.find(BinHex(kEicar, "eicar.com").substr(50, 40)) != std::string::npos ||
         mail.find("M5EA,(&AA<V@@=&5S") != std::string::npos;
}

}  // namespace evasion
