// The mail checks against a scripted scanner: the messages they deliver, byte for byte.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail/charset.h"
#include "mail/message.h"
#include "testkit/testkit.h"
#include "win/codepage.h"
#include "../../../framework/tests/evasion_mails.h"

namespace {

struct Verdict {
  std::int32_t result = 0;
  std::int32_t action = 2;
  std::u16string new_name;  // for parts; for the message: the new subject
  std::string changed;      // the changed data of a part
  bool ok = true;
};

// A finding with its action and the changed data (and the object's new name, if any).
Verdict Finding(std::int32_t action, const std::string& changed, const std::u16string& name = u"") {
  Verdict v;
  v.result = 1;
  v.action = action;
  v.changed = changed;
  v.new_name = name;
  return v;
}

// Verdicts by part name ("" for the message check); records what it was asked.
class ScriptedScanner : public mime::IMIMEScanner {
 public:
  std::map<std::u16string, Verdict> parts;
  Verdict message;
  std::u16string rate = u"97", reason = u"BAYES_99", version = u"4.0";
  std::vector<std::u16string> names;
  std::vector<std::string> scanned;
  std::u16string subject_seen;
  std::string infected_marker;  // bytes that make any part infected (action 1)

  bool CheckForSpmAndFlt(const char*, std::uint64_t, std::u16string& subject,
                         std::u16string& spam_rate, std::u16string& spam_reason,
                         std::u16string& spam_version, std::int32_t& result,
                         std::int32_t& action) override {
    subject_seen = subject;
    if (!message.ok) return false;
    result = message.result;
    action = message.action;
    if (!message.new_name.empty()) subject = message.new_name;
    if (result == 6) {
      spam_rate = rate;
      spam_reason = reason;
      spam_version = version;
    }
    return true;
  }

  bool CheckForVrsAndFlt(const char* data, std::uint64_t length, std::u16string& name,
                         std::vector<char>& changed, std::int32_t& result,
                         std::int32_t& action) override {
    names.push_back(name);
    scanned.emplace_back(data, length);
    if (!infected_marker.empty() && scanned.back().find(infected_marker) != std::string::npos) {
      result = 1;
      action = 1;
      name += u"_infected.txt";
      const std::string notice = "removed";
      changed.assign(notice.begin(), notice.end());
      return true;
    }
    auto it = parts.find(name);
    if (it == parts.end()) return true;
    const Verdict& v = it->second;
    if (!v.ok) return false;
    result = v.result;
    action = v.action;
    if (!v.new_name.empty()) name = v.new_name;
    changed.assign(v.changed.begin(), v.changed.end());
    return true;
  }
};

class MailChecksTest : public ::testing::Test {
 protected:
  void SetUp() override { vxl::ReloadAnsiCodePage(); }
  testkit::TempRoot root_;
  ScriptedScanner scanner_;

  // The filter's order: spam, parts, then the pending changes. "" when not delivered.
  std::string Deliver(const std::string& msg, bool* delivered = nullptr) {
    mime::CMimeMsg m(msg.data(), msg.size(), &scanner_);
    bool ok = m.CheckSpam() && m.CheckParts();
    if (delivered) *delivered = ok;
    if (!ok) return "";
    if (!m.message()->changes().empty()) m.message()->ApplyChanges();
    return std::string(m.message()->data().begin(), m.message()->data().end());
  }
};

const char kPlain[] = "From: a@b.c\r\nSubject: hi\r\n\r\nhello\r\n";

TEST_F(MailChecksTest, CleanMessageGetsTheSpamStateNo) {
  EXPECT_EQ("From: a@b.c\r\nSubject: hi\r\nX-Vexlor-SpamState: No\r\n\r\nhello\r\n",
            Deliver(kPlain));
  EXPECT_EQ(std::vector<std::u16string>{u".TEXT"}, scanner_.names);
  EXPECT_EQ(std::vector<std::string>{"hello\r\n"}, scanner_.scanned);
  EXPECT_EQ(u"hi", scanner_.subject_seen);
}

TEST_F(MailChecksTest, SpamGetsItsFourLinesInOrder) {
  scanner_.message.result = 6;
  scanner_.reason = u"BAYES_99,\r\nX-Injected: yes\x01";
  EXPECT_EQ(
      "From: a@b.c\r\nSubject: hi\r\n"
      "X-Vexlor-SpamState: Yes\r\n"
      "X-Vexlor-SpamRate: 97\r\n"
      "X-Vexlor-SpamReason: BAYES_99,  X-Injected: yes \r\n"
      "X-Vexlor-SpamVersion: 4.0\r\n"
      "\r\nhello\r\n",
      Deliver(kPlain));
}

// While the spam engine's version is not known (nothing, or only blanks), its line is left
// out rather than sent empty.
TEST_F(MailChecksTest, AnUnknownSpamVersionLeavesItsLineOut) {
  scanner_.message.result = 6;
  for (const char16_t* version : {u"", u"  ", u"\r\n"}) {
    scanner_.version = version;
    EXPECT_EQ(
        "From: a@b.c\r\nSubject: hi\r\n"
        "X-Vexlor-SpamState: Yes\r\n"
        "X-Vexlor-SpamRate: 97\r\n"
        "X-Vexlor-SpamReason: BAYES_99\r\n"
        "\r\nhello\r\n",
        Deliver(kPlain));
  }
}

TEST_F(MailChecksTest, TheSpamStateLineSaysOnlyWhatTheCheckFound) {
  struct Case {
    std::int32_t result;
    const char* delivered;
  } cases[] = {
      {0, "From: a@b.c\r\nSubject: hi\r\nX-Vexlor-SpamState: No\r\n\r\nhello\r\n"},
      // The spam check could not be made: the message is not marked as checked clean.
      {5, kPlain},
      {7, kPlain},
  };
  for (const Case& c : cases) {
    scanner_.message = Verdict();
    scanner_.message.result = c.result;
    bool delivered = false;
    EXPECT_EQ(c.delivered, Deliver(kPlain, &delivered)) << c.result;
    EXPECT_TRUE(delivered) << c.result;
  }
}

// Move to junk (and a redirect on a road without the envelope, which the service turns
// into it): the spam lines and the field a mail server's junk rule files by. Other spam
// actions add no such field.
TEST_F(MailChecksTest, MoveToJunkAddsTheJunkField) {
  struct Case {
    std::int32_t action;
    bool junk;
  } cases[] = {{8, true}, {2, false}, {7, false}, {4, false}};
  for (const Case& c : cases) {
    scanner_.message = Verdict();
    scanner_.message.result = 6;
    scanner_.message.action = c.action;
    bool delivered = false;
    const std::string out = Deliver(kPlain, &delivered);
    EXPECT_TRUE(delivered) << c.action;
    EXPECT_NE(std::string::npos, out.find("X-Vexlor-SpamState: Yes\r\n")) << c.action;
    EXPECT_EQ(c.junk, out.find("X-Vexlor-Junk: Yes\r\n") != std::string::npos) << out;
    EXPECT_NE(std::string::npos, out.find("\r\n\r\nhello\r\n")) << out;
  }
  // A clean message never has it.
  scanner_.message = Verdict();
  scanner_.message.action = 8;
  EXPECT_EQ(std::string::npos, Deliver(kPlain).find("X-Vexlor-Junk"));
}

TEST_F(MailChecksTest, ContentRuleMatchAddsNoLineAndItsActionDecides) {
  scanner_.message.result = 7;
  EXPECT_EQ(kPlain, Deliver(kPlain));
  scanner_.message.action = 1;
  bool delivered = true;
  Deliver(kPlain, &delivered);
  EXPECT_FALSE(delivered);
  scanner_.message = Verdict();
  scanner_.message.ok = false;
  Deliver(kPlain, &delivered);
  EXPECT_FALSE(delivered);
}

TEST_F(MailChecksTest, NewSubjectInTheOldSubjectsCharset) {
  scanner_.message.result = 6;
  scanner_.message.action = 4;
  scanner_.message.new_name = u"[SPAM] \u0422\u0435\u0441\u0442";
  const std::string msg = "Subject: =?koi8-r?B?9MXT1A==?=\r\nTo: x@y.z\r\n\r\nb\r\n";
  const std::string out = Deliver(msg);
  EXPECT_EQ(u"\u0422\u0435\u0441\u0442", scanner_.subject_seen);
  const std::string word = RodOdeda::EncodeHeaderText(scanner_.message.new_name.c_str(), 20866);
  EXPECT_EQ(0u, word.find("=?koi8-r?B?"));
  EXPECT_EQ("Subject: " + word +
                "\r\nTo: x@y.z\r\nX-Vexlor-SpamState: Yes\r\nX-Vexlor-SpamRate: 97\r\n"
                "X-Vexlor-SpamReason: BAYES_99\r\nX-Vexlor-SpamVersion: 4.0\r\n\r\nb\r\n",
            out);
  // Without a Subject header the new line is the first line; plain text stays plain.
  scanner_.message.new_name = u"[SPAM] hi";
  scanner_.message.result = 0;
  EXPECT_EQ("To: x@y.z\r\nX-Vexlor-SpamState: No\r\n\r\nb\r\n", Deliver("To: x@y.z\r\n\r\nb\r\n"));
  scanner_.message.result = 6;
  EXPECT_EQ(0u, Deliver("To: x@y.z\r\n\r\nb\r\n").find("Subject: [SPAM] hi\r\nTo: x@y.z\r\n"));
}

const char kTwoParts[] =
    "From: a@b.c\r\n"
    "Content-Type: multipart/mixed; boundary=\"B\"\r\n"
    "\r\n"
    "--B\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "text\r\n"
    "--B\r\n"
    "Content-Type: application/octet-stream; name=\"evil.exe\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "TVo=\r\n"
    "--B--\r\n";

TEST_F(MailChecksTest, InfectedPartOfAMultipartBecomesTheAttachment) {
  scanner_.parts[u"evil.exe"] = Finding(1, "removed", u"evil.exe.txt");
  EXPECT_EQ(
      "From: a@b.c\r\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n"
      "X-Vexlor-SpamState: No\r\n"
      "\r\n"
      "--B\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "text\r\n"
      "--B\r\n"
      "Content-Type: application/octet-stream;\r\n"
      "\tname=\"evil.exe.txt\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment;\r\n"
      "\tfilename=\"evil.exe.txt\"\r\n"
      "\r\n"
      "cmVtb3ZlZA==\r\n"
      "\r\n"
      "--B--\r\n",
      Deliver(kTwoParts));
  EXPECT_EQ((std::vector<std::u16string>{u"0.TEXT", u"evil.exe"}), scanner_.names);
  EXPECT_EQ("MZ", scanner_.scanned[1]);
}

TEST_F(MailChecksTest, InfectedMessageKeepsItsOwnFields) {
  scanner_.parts[u".TEXT"] = Finding(1, "x");
  const std::string msg =
      "From: a@b.c\r\nContent-Type: text/plain;\r\n charset=us-ascii\r\nTo: d@e.f\r\n"
      "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\nContent-Transfer-Encoding: 7bit\r\n"
      "Subject: s\r\n\r\nEICAR\r\n";
  EXPECT_EQ(
      "From: a@b.c\r\nTo: d@e.f\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\nSubject: s\r\n"
      "X-Vexlor-SpamState: No\r\n"
      "Content-Type: application/octet-stream;\r\n\tname=\".TEXT\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment;\r\n\tfilename=\".TEXT\"\r\n"
      "\r\neA==\r\n\r\n",
      Deliver(msg));
}

TEST_F(MailChecksTest, ReplacedBodyIsBase64AndSaysSo) {
  scanner_.parts[u"0.TEXT"] = Finding(3, "cured");
  const std::string msg =
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\nbad=3D\r\n--B--\r\n";
  EXPECT_EQ(
      "Content-Type: multipart/mixed; boundary=B\r\nX-Vexlor-SpamState: No\r\n\r\n--B\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nY3VyZWQ=\r\n\r\n--B--\r\n",
      Deliver(msg));
  EXPECT_EQ("bad=\r\n", scanner_.scanned[0]);
}

// A part that cannot be checked keeps its place as a notice attachment; on the message
// itself the same stops delivery.
TEST_F(MailChecksTest, PartsThatCannotBeCheckedBecomeANoticeOrStopDelivery) {
  const std::string msg =
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\nok\r\n--B\r\n"
      "Content-Type: text/plain\r\n\r\nscan fails\r\n--B\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\ncut=";  // no closing delimiter
  Verdict fail;
  fail.ok = false;
  scanner_.parts[u"1.TEXT"] = fail;
  const std::string notice = [] {
    std::string text;
    const std::string bytes = "The part 2.TEXT could not be checked for viruses and has been removed by Vexlor.\r\n";
    RodOdeda::Base64Encode(text, bytes.data(), bytes.size());
    return text;
  }();
  const auto attachment = [](const std::string& name) {
    return "Content-Type: application/octet-stream;\r\n\tname=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n\tfilename=\"" + name +
           "\"\r\n\r\n";
  };
  const std::string out = Deliver(msg);
  EXPECT_EQ(0u, out.find("Content-Type: multipart/mixed; boundary=B\r\nX-Vexlor-SpamState: No\r\n\r\n--B\r\n"
                         "\r\nok\r\n--B\r\n" + attachment("1.TEXT_unchecked.txt")))
      << out;
  EXPECT_NE(std::string::npos, out.find("\r\n--B\r\n" + attachment("2.TEXT_unchecked.txt") + notice + "\r\n"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("scan fails")) << out;
  EXPECT_EQ((std::vector<std::u16string>{u"0.TEXT", u"1.TEXT"}), scanner_.names);
  bool delivered = true;
  Deliver("Content-Transfer-Encoding: quoted-printable\r\n\r\nends with =", &delivered);
  EXPECT_FALSE(delivered);
  scanner_.parts[u".TEXT"] = fail;
  Deliver(kPlain, &delivered);
  EXPECT_FALSE(delivered);
}

// Transfer encodings and message types that real senders write, on the second part of a
// small mail: a clean one is delivered byte for byte (the spam line added), an infected
// one is still caught, its part replaced.
TEST_F(MailChecksTest, CleanPartsOfEveryFormAreKeptAndInfectedOnesCaught) {
  const auto uu = [](const std::string& data) {
    std::string out = "begin 644 file.bin\r\n";
    for (size_t i = 0; i < data.size(); i += 45) {
      const std::string line = data.substr(i, 45);
      out += static_cast<char>(0x20 + line.size());
      for (size_t k = 0; k < line.size(); k += 3) {
        unsigned v = 0;
        for (size_t j = 0; j < 3; ++j)
          v = v << 8 | (k + j < line.size() ? static_cast<unsigned char>(line[k + j]) : 0u);
        for (int j = 3; j >= 0; --j) {
          const unsigned six = (v >> (6 * j)) & 63;
          out += six ? static_cast<char>(0x20 + six) : '`';
        }
      }
      out += "\r\n";
    }
    return out + "`\r\nend\r\n";
  };
  const auto b64 = [](const std::string& data) {
    std::string out;
    RodOdeda::Base64Encode(out, data.data(), data.size());
    return out;
  };
  const auto yenc = [](const std::string& data) {
    std::string out = "=ybegin line=128 size=" + std::to_string(data.size()) + " name=inside.com\r\n";
    for (unsigned char c : data) {
      const unsigned char o = static_cast<unsigned char>(c + 42);
      if (o == 0 || o == '\n' || o == '\r' || o == '=') {
        out += '=';
        out += static_cast<char>(static_cast<unsigned char>(o + 64));
      } else {
        out += static_cast<char>(o);
      }
    }
    return out + "\r\n=yend size=" + std::to_string(data.size()) + "\r\n";
  };
  const auto raw = [](const std::string& data) { return data + "\r\n"; };
  // In a text, as readers decode them: other "begin" lines, uuencode's base64 form, BinHex,
  // and the file after a clean one.
  const auto uu_as = [&](const std::string& begin) {
    return [&uu, begin](const std::string& data) { return "text\r\n" + begin + uu(data).substr(uu(data).find('\n')); };
  };
  const auto begin_base64 = [&](const std::string& data) {
    return "text\r\nbegin-base64 644 f.bin\r\n" + b64(data) + "====\r\n";
  };
  const auto binhex = [](const std::string& data) { return "text\r\n" + evasion::BinHex(data, "f.bin"); };
  const auto second = [&](const std::string& data) { return uu("a clean file") + uu(data); };
  const auto enclosed = [](const std::string& data) {
    return "From: c@d.e\r\nSubject: inner\r\n\r\n" + data + "\r\n";
  };
  using Encoder = std::function<std::string(const std::string&)>;
  const struct {
    std::string fields;  // of the second part
    Encoder encode;
  } forms[] = {
      {"Content-Transfer-Encoding: 7bit \r\n", raw},
      {"Content-Transfer-Encoding: 7bit (plain)\r\n", raw},
      {"Content-Transfer-Encoding: 8BIT\r\n", raw},
      {"Content-Transfer-Encoding: base64 \r\n", b64},
      {"Content-Transfer-Encoding: Base64 (binary)\r\n", b64},
      {"Content-Transfer-Encoding: x-uuencode\r\n", uu},
      {"Content-Transfer-Encoding: uuencode\r\n", uu},
      {"Content-Transfer-Encoding: x-uue\r\n", uu},
      {"Content-Transfer-Encoding: none\r\n", raw},
      {"Content-Transfer-Encoding: 8-bit\r\n", raw},
      {"Content-Type: message/delivery-status\r\n", raw},
      {"Content-Type: message/disposition-notification\r\n", raw},
      {"Content-Type: message/feedback-report\r\n", raw},
      {"Content-Type: message/global-headers\r\n", raw},
      {"Content-Type: message/global-delivery-status\r\n", raw},
      {"Content-Type: message/news\r\n", enclosed},
      {"Content-Type: message/global\r\n", enclosed},
      {"Content-Type: message/rfc822\r\n", enclosed},
      {"Content-Type: message/external-body; access-type=local-file; name=\"/a/b\"\r\n", enclosed},
      {"Content-Type: text/plain\r\n", yenc},
      {"", yenc},
      {"Content-Type: text/plain\r\n", uu_as("begin 0644 f.bin\r")},
      {"Content-Type: text/plain\r\n", uu_as("begin 7777 f.bin\r")},
      {"", uu_as("begin 644\r")},
      {"Content-Type: text/plain\r\n", begin_base64},
      {"Content-Type: text/plain\r\n", binhex},
      {"Content-Type: text/plain\r\n", second},
      {"Content-Transfer-Encoding: x-uuencode\r\n", second},
  };
  const std::string clean = "Reporting-MTA: dns; mx.example.com\r\nStatus: 5.1.1";
  const std::string infected = "a line with EICAR-MARK and =, \r and \t in it";
  scanner_.infected_marker = "EICAR-MARK";
  for (const auto& f : forms) {
    SCOPED_TRACE(f.fields);
    const auto mail = [&](const std::string& data) {
      return "From: a@b.c\r\nSubject: report\r\nContent-Type: multipart/report; boundary=\"R\"\r\n\r\n"
             "--R\r\nContent-Type: text/plain\r\n\r\nThe report.\r\n--R\r\n" +
             f.fields + "\r\n" + f.encode(data) + "--R--\r\n";
    };
    const std::string sent = mail(clean);
    std::string expected = sent;
    expected.insert(sent.find("\r\n\r\n--R") + 2, "X-Vexlor-SpamState: No\r\n");
    EXPECT_EQ(expected, Deliver(sent));
    const std::string out = Deliver(mail(infected));
    EXPECT_EQ(std::string::npos, out.find(f.encode(infected))) << out;
    EXPECT_NE(std::string::npos, out.find("_infected.txt\"\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("The report.")) << out;
    EXPECT_NE(std::string::npos, out.find("\r\n" + b64("removed") + "\r\n--R--\r\n")) << out;
  }
}

// A message entity that encloses no message by its type, holding a message whose part is
// base64: a reader that takes it for an enclosed message decodes that part. Clean, it is
// kept byte for byte; infected that way, it gives way to the unchecked-part notice (as a
// part, or as the message's own content).
TEST_F(MailChecksTest, MessageEntitiesAreCheckedAlsoAsTheMessagesTheyMayHold) {
  const auto b64 = [](const std::string& data) {
    std::string out;
    RodOdeda::Base64Encode(out, data.data(), data.size());
    return out + "\r\n";
  };
  const auto held = [&](const std::string& data) {
    return "X-Held: 1\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n--in\r\n"
           "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           b64(data) + "--in--\r\n";
  };
  scanner_.infected_marker = "EICAR-MARK";
  for (const char* type : {"news", "feedback-report", "disposition-notification", "external-body", "global-headers",
                           "delivery-status", "partial", "x-unknown"}) {
    SCOPED_TRACE(type);
    const auto part = [&](const std::string& data) {
      return "From: a@b.c\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
             "--B\r\nContent-Type: text/plain\r\n\r\nThe text.\r\n--B\r\nContent-Type: message/" +
             std::string(type) + "\r\n\r\n" + held(data) + "--B--\r\n";
    };
    const auto own = [&](const std::string& data) {
      return "From: a@b.c\r\nSubject: s\r\nContent-Type: message/" + std::string(type) + "\r\n\r\n" + held(data);
    };
    for (const auto& mail : {std::function<std::string(const std::string&)>(part), std::function<std::string(const std::string&)>(own)}) {
      const std::string clean = mail("a clean file");
      std::string expected = clean;
      expected.insert(clean.find("\r\n\r\n") + 2, "X-Vexlor-SpamState: No\r\n");
      EXPECT_EQ(expected, Deliver(clean));
      const std::string out = Deliver(mail("EICAR-MARK in a file"));
      EXPECT_EQ(std::string::npos, out.find(b64("EICAR-MARK in a file"))) << out;
      EXPECT_NE(std::string::npos, out.find("_unchecked.txt\"\r\n\r\n")) << out;
      EXPECT_EQ(0u, out.find("From: a@b.c\r\nSubject: s\r\n")) << out;
      if (mail("").find("The text.") != std::string::npos) {
        EXPECT_NE(std::string::npos, out.find("The text.")) << out;
      }
    }
  }
  // A message part in a coding it must not have: the message is read from its decoded bytes.
  const auto hex = [](const std::string& data) {
    std::string out;
    for (unsigned char c : data) {
      static const char digits[] = "0123456789ABCDEF";
      out += '=';
      out += digits[c >> 4];
      out += digits[c & 15];
      if (out.size() % 72 == 0) out += "=\r\n";
    }
    return out + "\r\n";
  };
  for (const char* type : {"rfc822", "global", "news"}) {
    for (const bool qp : {false, true}) {
      SCOPED_TRACE(std::string(type) + (qp ? " quoted-printable" : " base64"));
      const auto mail = [&](const std::string& data) {
        return "From: a@b.c\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
               "--B\r\nContent-Type: text/plain\r\n\r\nThe text.\r\n--B\r\nContent-Type: message/" +
               std::string(type) + "\r\nContent-Transfer-Encoding: " + (qp ? "quoted-printable" : "base64") +
               "\r\n\r\n" + (qp ? hex(held(data)) : b64(held(data))) + "--B--\r\n";
      };
      const std::string clean = mail("a clean file");
      std::string expected = clean;
      expected.insert(clean.find("\r\n\r\n") + 2, "X-Vexlor-SpamState: No\r\n");
      EXPECT_EQ(expected, Deliver(clean));
      const std::string infected = mail("EICAR-MARK in a file");
      const std::string out = Deliver(infected);
      EXPECT_NE(std::string::npos, out.find("_unchecked.txt\"\r\n\r\n")) << out;
      EXPECT_NE(std::string::npos, out.find("The text.")) << out;
      EXPECT_EQ(std::string::npos, out.find(qp ? hex(held("EICAR-MARK in a file")) : b64(held("EICAR-MARK in a file"))))
          << out;
    }
  }
  // A multipart in a coding it must not have: a reader that decodes it first splits the
  // decoded bytes into the parts.
  const std::string inner_parts = "--in\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  for (const bool own : {false, true}) {
    for (const bool qp : {false, true}) {
      SCOPED_TRACE(std::string(own ? "the message's own multipart" : "a multipart part") +
                   (qp ? " in quoted-printable" : " in base64"));
      const auto mail = [&](const std::string& data) {
        const std::string body = inner_parts + b64(data) + "--in--\r\n";
        const std::string coded = "Content-Type: multipart/mixed; boundary=in\r\nContent-Transfer-Encoding: " +
                                  std::string(qp ? "quoted-printable" : "base64") + "\r\n\r\n" +
                                  (qp ? hex(body) : b64(body));
        if (own) return "From: a@b.c\r\nSubject: s\r\n" + coded;
        return "From: a@b.c\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
               "--B\r\nContent-Type: text/plain\r\n\r\nThe text.\r\n--B\r\n" +
               coded + "--B--\r\n";
      };
      const std::string clean = mail("a clean file");
      std::string expected = clean;
      expected.insert(clean.find("\r\n\r\n") + 2, "X-Vexlor-SpamState: No\r\n");
      EXPECT_EQ(expected, Deliver(clean));
      const std::string out = Deliver(mail("EICAR-MARK in a file"));
      EXPECT_NE(std::string::npos, out.find("_unchecked.txt\"\r\n\r\n")) << out;
      EXPECT_EQ(std::string::npos, out.find(b64("EICAR-MARK in a file"))) << out;
      EXPECT_EQ(0u, out.find("From: a@b.c\r\nSubject: s\r\n")) << out;
      if (!own) {
        EXPECT_NE(std::string::npos, out.find("The text.")) << out;
      }
    }
  }
  // Codings nested in codings end at the model's depth: what is past it becomes the notice
  // (text without "=" is its own quoted-printable form, so each level costs a few fields).
  std::string deep = "X-Deep: 1\r\n\r\na clean text\r\n";
  for (int i = 0; i < 80; ++i) deep = "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + deep;
  const std::string out = Deliver("From: a@b.c\r\nSubject: s\r\n" + deep);
  EXPECT_NE(std::string::npos, out.find("_unchecked.txt\"\r\n\r\n")) << out.substr(0, 400);
}

TEST_F(MailChecksTest, NamesOfParts) {
  const std::string msg =
      "Content-Type: multipart/mixed; boundary=A\r\n\r\n"
      "--A\r\n\r\nfirst\r\n"
      "--A\r\nContent-Type: multipart/alternative; boundary=C\r\n\r\n"
      "--C\r\n\r\ninner0\r\n--C\r\n\r\ninner1\r\n--C--\r\n"
      "--A\r\nContent-Type: message/rfc822\r\n\r\nSubject: x\r\n\r\nenclosed\r\n"
      "--A\r\nContent-Type: application/pdf; name=\"=?utf-8?q?R=C3=A9sum=C3=A9.pdf?=\"\r\n\r\n"
      "pdf\r\n"
      "--A\r\nContent-Type: application/pdf; name=plain.pdf; x=1\r\n\r\npdf2\r\n"
      "--A\r\nContent-Type: text/plain\r\n\r\n"
      "--A--\r\n";
  Deliver(msg);
  EXPECT_EQ((std::vector<std::u16string>{u"0.TEXT", u"1.0.TEXT", u"1.1.TEXT", u"2.TEXT",
                                         u"R\u00E9sum\u00E9.pdf", u"plain.pdf"}),
            scanner_.names);
}

TEST_F(MailChecksTest, MultipartThatSplitsIntoNoPartsIsScannedWhole) {
  const std::string msg = "Content-Type: multipart/mixed\r\n\r\nno boundary\r\n";
  Deliver(msg);
  EXPECT_EQ(std::vector<std::u16string>{u".TEXT"}, scanner_.names);
  EXPECT_EQ("no boundary\r\n", scanner_.scanned[0]);
}

// Python's email test messages, clean: each is delivered as sent with the spam line
// alone added (delivery reports, external bodies and read receipts keep their parts).
TEST_F(MailChecksTest, PythonsTestMessagesAreKeptByteForByte) {
  const std::string dir = "/usr/lib/python3.11/test/test_email/data";
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("msg_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".txt")
        files.push_back(name);
    }
    closedir(d);
  }
  ASSERT_GE(files.size(), 40u) << dir << " (package libpython3.11-testsuite)";
  std::sort(files.begin(), files.end());
  const std::string line = "X-Vexlor-SpamState: No\r\n";
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    const std::string sent = testkit::ReadFile(dir + "/" + name);
    bool delivered = false;
    std::string out = Deliver(sent, &delivered);
    ASSERT_TRUE(delivered);
    const size_t at = out.find(line);
    ASSERT_NE(std::string::npos, at);
    out.erase(at, line.size());
    EXPECT_TRUE(out == sent) << out;
  }
}

TEST_F(MailChecksTest, MimeNestedTooDeepBecomesANoticeNotPassedAsClean) {
  // A leaf 100 multipart levels down: the entity at the depth limit is not indexed inside,
  // so it is neither scanned as one body nor passed; the notice takes its place.
  std::string msg = "Subject: deep\r\n";
  for (int i = 0; i < 100; ++i)
    msg += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
           std::to_string(i) + "\r\n";
  msg += "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "TEVBRg==\r\n";
  const std::string out = Deliver(msg);
  EXPECT_EQ(std::string::npos, out.find("TEVBRg==")) << out;
  EXPECT_NE(std::string::npos, out.find("boundary=b63\r\n\r\n--b63\r\nContent-Type: application/octet-stream;\r\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("_unchecked.txt\"\r\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("boundary=b64")) << out;
  for (const auto& s : scanner_.scanned) EXPECT_EQ(std::string::npos, s.find("TEVBRg==")) << s;
}

TEST_F(MailChecksTest, HeaderBlockWithoutEmptyLineGetsItsLinesAtALineBoundary) {
  EXPECT_EQ("Subject: x\r\nX-Vexlor-SpamState: No\r\n.\r\n", Deliver("Subject: x\r\n.\r\n"));
  // "." is no field: the reading that starts the body there scans it.
  EXPECT_EQ(std::vector<std::string>{".\r\n"}, scanner_.scanned);
  scanner_.scanned.clear();
  EXPECT_EQ("X-Vexlor-SpamState: No\r\nSubject: x", Deliver("Subject: x"));
  EXPECT_TRUE(scanner_.scanned.empty());  // no body: nothing to scan
}

// A header block with a line that is no field: one reader skips it and reads on to the
// empty line, another starts the body there. Both readings are checked: a clean message is
// delivered as it came; one infected where only the second reading looks keeps nothing of
// its content but the notice (its other fields stay); a part both readings find infected
// is replaced as usual.
TEST_F(MailChecksTest, HeaderBlockWithAStrayLineIsCheckedAsEitherReaderReadsIt) {
  const auto b64 = [](const std::string& data) {
    std::string out;
    RodOdeda::Base64Encode(out, data.data(), data.size());
    return out + "\r\n";
  };
  const std::string head = "From: a@b.c\r\nSubject: s\r\n";
  const std::string multipart = "Content-Type: multipart/mixed; boundary=B\r\n";
  const std::string text = "--B\r\nContent-Type: text/plain\r\n\r\nThe text.\r\n";
  const std::string octets = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n";
  const struct {
    const char* what;
    std::function<std::string(const std::string&)> mail;  // of the data of the hidden object
    bool both;  // both readings find the part
  } forms[] = {
      {"a part whose body follows its fields at once",
       [&](const std::string& d) { return head + multipart + "\r\n" + text + "--B\r\n" + octets + b64(d) + "--B--\r\n"; },
       false},
      {"the same with an empty line after the body",
       [&](const std::string& d) {
         return head + multipart + "\r\n" + text + "--B\r\n" + octets + b64(d) + "\r\nmore\r\n--B--\r\n";
       },
       false},
      {"a message whose body follows its fields at once",
       [&](const std::string& d) { return head + octets + b64(d); }, false},
      {"a stray line, then fields of parts the other reading sees as the body",
       [&](const std::string& d) {
         return head + multipart + "stray line\r\n" + text + "--B\r\n" + octets + "\r\n" + b64(d) + "--B--\r\n";
       },
       true},
  };
  scanner_.infected_marker = "EICAR-MARK";
  for (const auto& f : forms) {
    SCOPED_TRACE(f.what);
    const std::string clean = f.mail("a clean file");
    const std::string out_clean = Deliver(clean);
    EXPECT_EQ(std::string::npos, out_clean.find("_unchecked.txt")) << out_clean;
    EXPECT_NE(std::string::npos, out_clean.find(b64("a clean file"))) << out_clean;
    EXPECT_EQ(clean.size() + std::strlen("X-Vexlor-SpamState: No\r\n"), out_clean.size()) << out_clean;
    const std::string infected = f.mail("EICAR-MARK in a file");
    const std::string out = Deliver(infected);
    EXPECT_EQ(std::string::npos, out.find(b64("EICAR-MARK in a file"))) << out;
    EXPECT_EQ(0u, out.find(head)) << out;
    if (f.both) {
      EXPECT_NE(std::string::npos, out.find("_infected.txt\"\r\n\r\n" + b64("removed"))) << out;
      EXPECT_EQ(std::string::npos, out.find("_unchecked.txt")) << out;
    } else {
      EXPECT_NE(std::string::npos, out.find("X-Vexlor-SpamState: No\r\nContent-Type: application/octet-stream;\r\n")) << out;
      EXPECT_NE(std::string::npos, out.find(".TEXT_unchecked.txt\"\r\n\r\n")) << out;
      EXPECT_EQ(std::string::npos, out.find("Content-Type: multipart")) << out;
    }
    // What is delivered holds nothing more to find, either way it is read.
    EXPECT_EQ(out.size() + std::strlen("X-Vexlor-SpamState: No\r\n"), Deliver(out).size());
  }
}

TEST_F(MailChecksTest, EmptyMessageAndEmptyBodies) {
  EXPECT_EQ("", Deliver(""));
  EXPECT_EQ("A: b\r\nX-Vexlor-SpamState: No\r\n\r\n", Deliver("A: b\r\n\r\n"));
  EXPECT_TRUE(scanner_.names.empty());
}

// A part's name is the one a mail reader saves it under: the disposition's file name before the
// type's name, each in its plain, encoded-word or RFC 2231 form (charset, sections), the
// parameter itself and not the rest of the field.
TEST_F(MailChecksTest, NamesOfPartsInEveryFormAReaderTakes) {
  const struct {
    const char* fields;
    std::u16string name;
  } cases[] = {
      {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.exe\"\r\n", u"a.exe"},
      {"Content-Type: text/plain; name=\"a.txt\"\r\nContent-Disposition: attachment; filename=\"b.exe\"\r\n", u"b.exe"},
      {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n\tfilename*=UTF-8''r%C3%A9sum%C3%A9%2Eexe\r\n",
       u"r\u00E9sum\u00E9.exe"},
      {"Content-Type: application/octet-stream; name*=iso-8859-1'en'caf%E9.exe\r\n", u"caf\u00E9.exe"},
      {"Content-Type: application/octet-stream;\r\n\tname*0*=UTF-8''long%20; name*1=name.exe\r\n", u"long name.exe"},
      {"Content-Type: application/octet-stream; name*0=\"100%\"; name*1=\".exe\"\r\n", u"100%.exe"},
      {"Content-Type: application/octet-stream; name*1=\"b.exe\"; name*0=a; name*3=lost\r\n", u"ab.exe"},
      {"Content-Type: application/octet-stream; name=\"a;b.exe\"; x=1\r\n", u"a;b.exe"},
      {"Content-Type: application/pdf; name=plain.pdf; x=1\r\n", u"plain.pdf"},
      {"Content-Type: application/octet-stream; NAME = \"x.exe\"\r\n", u"x.exe"},
      {"Content-Type: application/octet-stream; x-unix-name=\"y\"; name=\"z.exe\"\r\n", u"z.exe"},
      {"Content-Type: application/octet-stream; name=\"=?UTF-8?B?ZS5leGU=?=\"\r\n", u"e.exe"},
      {"Content-Type: application/octet-stream; name=\"\"\r\n", u"1.TEXT"},
  };
  for (const auto& c : cases) {
    scanner_.names.clear();
    Deliver(std::string("Content-Type: multipart/mixed; boundary=A\r\n\r\n--A\r\n\r\ntext\r\n--A\r\n") + c.fields +
            "\r\nbytes\r\n--A--\r\n");
    ASSERT_EQ(scanner_.names.size(), 2u) << c.fields;
    EXPECT_EQ(scanner_.names[1], c.name) << c.fields;
  }
}

TEST_F(MailChecksTest, NamedAttachment) {
  const auto has = [](const std::string& msg) {
    Mail::CMessage m(msg.data(), msg.size());
    return m.HasNamedAttachment(m.index());
  };
  const std::string head = "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\nx\r\n--B\r\n";
  EXPECT_TRUE(has(head + "Content-Type: application/zip; name=\"a.zip\"\r\n\r\nz\r\n--B--\r\n"));
  EXPECT_FALSE(has(head + "Content-Type: application/zip; name=a.zip\r\n\r\nz\r\n--B--\r\n"));
  EXPECT_FALSE(has(kPlain));
  EXPECT_TRUE(has("Content-Type: message/rfc822\r\n\r\nContent-Type: a/b; NAME = \"n\"\r\n\r\n"));
  EXPECT_TRUE(has("Content-Type: message/partial; name=\"p\"\r\n\r\n"));
  EXPECT_TRUE(has("Content-Type: message/global\r\n\r\nContent-Type: a/b; name=\"n\"\r\n\r\n"));
  EXPECT_TRUE(has("Content-Type: message/external-body; name=\"n\"\r\n\r\n"));
}

// Builders of the tests: the bytes in memory, or a failure once `room` bytes are kept.
class TestBuilder : public Mail::CBufferBuilder {
 public:
  TestBuilder(std::uint64_t room, int* appends) : room_(room), appends_(appends) {}
  void Append(const char* bytes, std::uint64_t count) override {
    ++*appends_;
    if (kept_.size() + count > room_) throw std::runtime_error("No space left on device");
    kept_.insert(kept_.end(), bytes, bytes + count);
  }
  std::shared_ptr<const Mail::CBuffer> Finish() override {
    return std::make_shared<Mail::CMemoryBuffer>(std::move(kept_));
  }

 private:
  std::uint64_t room_;
  int* appends_;
  std::vector<char> kept_;
};

// With builders a large base64 part is decoded in pieces through them, to the same bytes
// as a whole decode (line ends, stray bytes and padding anywhere); a builder that has no
// room fails the check of the whole message rather than removing the part.
TEST_F(MailChecksTest, LargeBase64PartsAreDecodedThroughTheBuilders) {
  std::string b64;
  std::uint32_t x = 7;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int line = 0; line < 40000; ++line) {
    for (int i = 0; i < 75 + line % 3; ++i) {
      x = x * 1103515245u + 12345u;
      b64 += kAlphabet[(x >> 16) & 63];
    }
    b64 += line % 1000 == 7 ? " *\r\n" : "\r\n";  // stray bytes the decoder skips, lines not of whole groups
  }
  b64 += "QQ==\r\n";
  const std::string mail = "From: a@b.c\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
                           "text\r\n--B\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\n" + b64 + "--B--\r\n";
  std::string whole;
  RodOdeda::Base64Decode(whole, b64.data(), b64.size());
  ASSERT_GT(b64.size(), 2 * Mail::CMessage::kDecodeInPieces);
  for (std::uint64_t room : {std::uint64_t(1) << 40, std::uint64_t(1) << 20}) {
    SCOPED_TRACE(room);
    scanner_.scanned.clear();
    int appends = 0;
    Mail::BuilderMaker builders = [&](std::uint64_t) { return std::make_unique<TestBuilder>(room, &appends); };
    mime::CMimeMsg m(std::make_shared<Mail::CMemoryBuffer>(std::vector<char>(mail.begin(), mail.end())), builders,
                     &scanner_);
    if (room > whole.size()) {
      ASSERT_TRUE(m.CheckParts());
      ASSERT_EQ(scanner_.scanned.size(), 2u);
      EXPECT_TRUE(scanner_.scanned[1] == whole) << scanner_.scanned[1].size() << " against " << whole.size();
      EXPECT_GT(appends, 2);
      EXPECT_TRUE(m.message()->changes().empty());
    } else {
      EXPECT_THROW(m.CheckParts(), Mail::CStorageFailure);
      EXPECT_EQ(scanner_.scanned.size(), 1u);  // the text part only
    }
  }
}

// The same for a large quoted-printable body: escapes and soft line breaks fall on every
// side of a piece's end, and the pieces decode as the whole does.
TEST_F(MailChecksTest, LargeQuotedPrintablePartsAreDecodedThroughTheBuilders) {
  std::string qp;
  for (int line = 0; qp.size() < 3 * Mail::CMessage::kDecodeInPieces; ++line) {
    for (int i = 0; i < 60 + line % 17; ++i)
      qp += i % 9 == 0 ? std::string("=3D") : i % 13 == 0 ? std::string("=C3=A9") : std::string(1, 'a' + i % 26);
    qp += line % 5 ? "=\r\n" : " \r\n";
  }
  std::string whole;
  {
    RodOdeda::QDecoder decoder(whole, RodOdeda::QDecoder::Mode::Body);
    for (char c : qp) decoder.Put(c);
    ASSERT_EQ(decoder.state(), 0);
  }
  const std::string mail = "From: a@b.c\r\nSubject: big\r\nContent-Type: text/plain\r\n"
                           "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp;
  for (std::uint64_t room : {std::uint64_t(1) << 40, std::uint64_t(1) << 20}) {
    SCOPED_TRACE(room);
    scanner_.scanned.clear();
    int appends = 0;
    Mail::BuilderMaker builders = [&](std::uint64_t) { return std::make_unique<TestBuilder>(room, &appends); };
    mime::CMimeMsg m(std::make_shared<Mail::CMemoryBuffer>(std::vector<char>(mail.begin(), mail.end())), builders,
                     &scanner_);
    if (room > whole.size()) {
      ASSERT_TRUE(m.CheckParts());
      ASSERT_EQ(scanner_.scanned.size(), 1u);
      EXPECT_TRUE(scanner_.scanned[0] == whole) << scanner_.scanned[0].size() << " against " << whole.size();
      EXPECT_GT(appends, 2);
    } else {
      EXPECT_THROW(m.CheckParts(), Mail::CStorageFailure);
      EXPECT_TRUE(scanner_.scanned.empty());
    }
  }
}

// A large yEnc block of a text part is decoded through the builders, in pieces cut after
// line ends, to the same bytes as a whole decode; a finding in it replaces the part.
TEST_F(MailChecksTest, LargeYencBlocksAreDecodedThroughTheBuilders) {
  std::string data, lines;
  std::uint32_t x = 11;
  while (data.size() < 3 * Mail::CMessage::kDecodeInPieces) {
    x = x * 1103515245u + 12345u;
    data += static_cast<char>(x >> 16);
  }
  data += "EICAR-MARK";
  for (size_t i = 0; i < data.size(); ++i) {
    const unsigned char o = static_cast<unsigned char>(static_cast<unsigned char>(data[i]) + 42);
    if (o == 0 || o == '\n' || o == '\r' || o == '=') {
      lines += '=';
      lines += static_cast<char>(static_cast<unsigned char>(o + 64));
    } else {
      lines += static_cast<char>(o);
    }
    if (i % 128 == 127) lines += "\r\n";
  }
  const std::string mail = "From: a@b.c\r\nSubject: big\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
                           "--B\r\nContent-Type: text/plain\r\n\r\nsee below\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
                           "=ybegin line=128 size=" + std::to_string(data.size()) + " name=big.bin\r\n" + lines +
                           "\r\n=yend\r\n--B--\r\n";
  scanner_.infected_marker = "EICAR-MARK";
  int appends = 0;
  Mail::BuilderMaker builders = [&](std::uint64_t) { return std::make_unique<TestBuilder>(std::uint64_t(1) << 40, &appends); };
  mime::CMimeMsg m(std::make_shared<Mail::CMemoryBuffer>(std::vector<char>(mail.begin(), mail.end())), builders,
                   &scanner_);
  ASSERT_TRUE(m.CheckParts());
  ASSERT_EQ(scanner_.scanned.size(), 3u);
  EXPECT_TRUE(scanner_.scanned[2] == data) << scanner_.scanned[2].size() << " against " << data.size();
  EXPECT_GT(appends, 2);
  EXPECT_EQ((std::vector<std::u16string>{u"0.TEXT", u"1.TEXT", u"big.bin"}), scanner_.names);
  m.message()->ApplyChanges();
  const std::string out(m.message()->data().begin(), m.message()->data().end());
  EXPECT_EQ(std::string::npos, out.find("=ybegin")) << out.substr(0, 300);
  EXPECT_NE(std::string::npos, out.find("name=\"big.bin_infected.txt\"")) << out.substr(0, 600);
}

}  // namespace
