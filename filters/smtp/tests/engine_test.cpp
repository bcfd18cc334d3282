// The SMTP engine over tables of byte streams from both sides: what the server and
// the client receive (messages delivered as the filter delivers a clean one), the
// messages as stored, and the ends of the connection.
#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "smtp_engine.h"

namespace {

using smtp::CSMTPEngine;

struct Step {
  bool client;
  std::string bytes;
};

struct Outcome {
  std::string to_server, to_client;
  std::vector<std::string> messages;
  std::string error, refusal;
  bool off = false;
  int starttls = 0, switched = 0;
};

// The filter's part is played here: a message with "REFUSE" in it is refused (the client
// gets "550 refused"), any other is delivered once the server answers the engine's DATA.
Outcome Feed(const std::vector<Step>& steps, std::uint64_t max = CSMTPEngine::kDefaultMaxHeld,
             bool passTls = false) {
  CSMTPEngine e(max);
  e.SetPassTls(passTls);
  Outcome o;
  std::string checked;  // the checked message, until the server's reply to the engine's DATA
  for (const Step& s : steps) {
    CSMTPEngine::Result r = e.ProcessData(s.client, s.bytes.data(), s.bytes.size());
    if (!r.error.empty()) {
      o.error = r.error;
      if (r.error_reply) o.to_client += r.error_reply;
      break;
    }
    o.starttls += r.starttls_requested;
    o.switched += r.switched_off;
    o.to_client += r.reply;
    std::string& out = s.client ? o.to_server : o.to_client;
    std::function<void(std::vector<CSMTPEngine::Piece>&, std::string&)> put = [&](std::vector<CSMTPEngine::Piece>& pieces,
                                                                                  std::string& to) {
      for (auto& p : pieces) {
        if (p.kind == CSMTPEngine::Piece::kPass) {
          to += p.bytes;
          continue;
        }
        o.messages.push_back(p.bytes);
        const bool deliver = p.bytes.find("REFUSE") == std::string::npos;
        if (deliver)
          checked = CSMTPEngine::DeliveryOf(p.bytes.data(), p.bytes.size());
        else
          o.to_client += "550 refused\r\n";
        CSMTPEngine::Result next = e.MessageChecked(deliver);
        if (!next.error.empty()) o.error = next.error;
        o.to_client += next.reply;
        put(next.pieces, o.to_server);
      }
    };
    // The checked message, then the client bytes a server read let go, go to the server.
    if (r.send_message) o.to_server += checked;
    if (r.send_message || r.drop_message) checked.clear();
    if (!s.client) put(r.held, o.to_server);
    if (r.pass_whole)
      out += s.bytes;
    else
      put(r.pieces, out);
    if (!r.refusal.empty()) {  // the client is told, then the connection ends
      o.to_client += r.refusal_reply;
      o.refusal = r.refusal;
      break;
    }
    if (!o.error.empty()) break;
  }
  o.off = e.off();
  return o;
}

const std::string kHi = "220 mx ESMTP\r\n";
// The envelope and DATA; the server gets the DATA only for a checked message.
const std::string kEnv = "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n";
const std::string kEnvNoData = "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n";
// The server's replies to MAIL and RCPT, and its 354 to the engine's DATA.
const std::string kEnvReplies = "250 ok\r\n250 ok\r\n";
const std::string kGo = "354 go ahead\r\n";
// The engine's own answer to the client's DATA.
const std::string k354 = CSMTPEngine::kDataReply;
const std::string kMsg = "Subject: a\r\n\r\nline\r\n";

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::string to_server, to_client;
  std::vector<std::string> messages;
  std::string error;  // a part of the error text
};

std::vector<Step> Session(std::vector<Step> tail) {
  std::vector<Step> s = {{false, kHi}, {true, "HELO c\r\n"}, {false, "250 mx\r\n"}};
  s.insert(s.end(), tail.begin(), tail.end());
  return s;
}

const std::string kHelo = "HELO c\r\n", kHeloReply = kHi + "250 mx\r\n";

TEST(SmtpEngine, ByteStreams) {
  const std::vector<Case> cases = {
      {"a session without DATA passes byte for byte",
       Session({{true, "NOOP\r\nRSET\r\n"}, {false, "250 a\r\n250 b\r\n"}, {true, "QUIT\r\n"}, {false, "221 bye\r\n"}}),
       kHelo + "NOOP\r\nRSET\r\nQUIT\r\n", kHeloReply + "250 a\r\n250 b\r\n221 bye\r\n", {}, ""},
      {"one message, commands one at a time: the server gets DATA and the message after the check",
       Session({{true, "MAIL FROM:<a@x>\r\n"}, {false, "250 ok\r\n"}, {true, "RCPT TO:<b@y>\r\n"},
                {false, "250 ok\r\n"}, {true, "DATA\r\n"}, {true, kMsg + ".\r\n"}, {false, "354 go\r\n"},
                {false, "250 queued\r\n"}}),
       kHelo + kEnv + kMsg + ".\r\n", kHeloReply + kEnvReplies + k354 + "250 queued\r\n", {kMsg}, ""},
      {"pipelined: DATA is answered once MAIL and RCPT have their replies; QUIT waits for the message",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, kMsg + ".\r\nQUIT\r\n"}, {false, kGo},
                {false, "250 ok\r\n221 bye\r\n"}}),
       kHelo + kEnv + kMsg + ".\r\nQUIT\r\n", kHeloReply + kEnvReplies + k354 + "250 ok\r\n221 bye\r\n", {kMsg}, ""},
      {"the server's 354 split over reads",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, kMsg + ".\r\n"}, {false, "35"}, {false, "4 go\r"},
                {false, "\n"}, {false, "250 ok\r\n"}}),
       kHelo + kEnv + kMsg + ".\r\n", kHeloReply + kEnvReplies + k354 + "250 ok\r\n", {kMsg}, ""},
      {"a message split over many reads, its end-of-data line too",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, "Subject: a\r\n"}, {true, "\r\nli"}, {true, "ne\r\n."},
                {true, "\r"}, {true, "\n"}, {false, kGo}}),
       kHelo + kEnv + kMsg + ".\r\n", kHeloReply + kEnvReplies + k354, {kMsg}, ""},
      {"a message of only the end-of-data line",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, ".\r\n"}, {false, kGo}}), kHelo + kEnv + ".\r\n",
       kHeloReply + kEnvReplies + k354, {""}, ""},
      {"a pipelined MAIL after the end of a message is a command again, sent after the message",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, kMsg + ".\r\n" + kEnv}, {false, kGo},
                {false, "250 ok\r\n" + kEnvReplies}, {true, "Subject: b\r\n\r\n.\r\n"}, {false, kGo}}),
       kHelo + kEnv + kMsg + ".\r\n" + kEnv + "Subject: b\r\n\r\n.\r\n",
       kHeloReply + kEnvReplies + k354 + "250 ok\r\n" + kEnvReplies + k354, {kMsg, "Subject: b\r\n\r\n"}, ""},
      {"dot-stuffed lines reach the model unstuffed and the server stuffed again",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, "S: a\r\n\r\n..\r\n..x\r\n...\r\n.\r\n"}, {false, kGo}}),
       kHelo + kEnv + "S: a\r\n\r\n..\r\n..x\r\n...\r\n.\r\n", kHeloReply + kEnvReplies + k354,
       {"S: a\r\n\r\n.\r\n.x\r\n..\r\n"}, ""},
      {"a line ending in a dot does not end the message",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, "S: a\r\n\r\nBob.\r\n"}, {true, ".\r\n"}, {false, kGo}}),
       kHelo + kEnv + "S: a\r\n\r\nBob.\r\n.\r\n", kHeloReply + kEnvReplies + k354, {"S: a\r\n\r\nBob.\r\n"}, ""},
      {"a 354 that is not final does not start the collection",
       Session({{true, "NOOP\r\n"}, {false, "354-odd\r\n250 ok\r\n"}, {true, "Subject: x\r\n"}}),
       kHelo + "NOOP\r\nSubject: x\r\n", kHeloReply + "354-odd\r\n250 ok\r\n", {}, ""},
      {"a final 354 to another command than the engine's DATA ends the connection",
       Session({{true, "NOOP\r\n"}, {false, "354 go\r\n"}, {true, "Subject: x\r\n"}}), kHelo + "NOOP\r\n", kHeloReply,
       {}, "354"},
      {"two messages one after the other",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, kMsg + ".\r\n"}, {false, kGo}, {false, "250 ok\r\n"},
                {true, kEnv}, {false, kEnvReplies}, {true, "S: b\r\n\r\n.\r\n"}, {false, kGo}}),
       kHelo + kEnv + kMsg + ".\r\n" + kEnv + "S: b\r\n\r\n.\r\n",
       kHeloReply + kEnvReplies + k354 + "250 ok\r\n" + kEnvReplies + k354, {kMsg, "S: b\r\n\r\n"}, ""},
      {"DATA, the message and QUIT in one read: held until DATA's turn, then the message",
       Session({{true, kEnv + kMsg + ".\r\nQUIT\r\n"}, {false, "250 ok\r\n250 ok\r\n"}, {false, kGo},
                {false, "250 queued\r\n221 bye\r\n"}}),
       kHelo + kEnv + kMsg + ".\r\nQUIT\r\n", kHeloReply + kEnvReplies + k354 + "250 queued\r\n221 bye\r\n", {kMsg},
       ""},
      {"a DATA the server refuses: the client gets its reply for the message, the bytes after it pass as commands",
       Session({{true, "MAIL FROM:<a@x>\r\nDATA\r\nSubject: x\r\n.\r\nNOOP\r\n"}, {false, "250 ok\r\n"},
                {false, "554-no\r\n554 recipients\r\n"}, {false, "250 n\r\n"}, {true, kEnv}, {false, kEnvReplies},
                {true, kMsg + ".\r\n"}, {false, kGo}}),
       kHelo + "MAIL FROM:<a@x>\r\nDATA\r\nNOOP\r\n" + kEnv + kMsg + ".\r\n",
       kHeloReply + "250 ok\r\n" + k354 + "554-no\r\n554 recipients\r\n250 n\r\n" + kEnvReplies + k354,
       {"Subject: x\r\n", kMsg}, ""},
      {"a refused message: the server gets RSET, whose reply is not passed, and the session goes on",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, "Subject: REFUSE\r\n\r\n.\r\n" + kEnv},
                {false, "250 reset\r\n" + kEnvReplies}, {true, kMsg + ".\r\nQUIT\r\n"}, {false, kGo},
                {false, "250 queued\r\n221 bye\r\n"}}),
       kHelo + kEnvNoData + "RSET\r\n" + kEnv + kMsg + ".\r\nQUIT\r\n",
       kHeloReply + kEnvReplies + k354 + "550 refused\r\n" + kEnvReplies + k354 + "250 queued\r\n221 bye\r\n",
       {"Subject: REFUSE\r\n\r\n", kMsg}, ""},
      {"a held DATA and its message split over client reads",
       Session({{true, kEnv + "Subj"}, {true, "ect: a\r\n\r\nline\r\n."}, {false, "250 ok\r\n250 ok\r\n"},
                {true, "\r\n"}, {false, "35"}, {false, "4 go\r\n"}}),
       kHelo + kEnv + kMsg + ".\r\n", kHeloReply + kEnvReplies + k354, {kMsg}, ""},
      {"a DATA split over client reads reaches the server only from the engine",
       Session({{true, kEnvNoData + "DA"}, {false, kEnvReplies}, {true, "TA\r\n" + kMsg + ".\r\n"}, {false, kGo}}),
       kHelo + kEnv + kMsg + ".\r\n", kHeloReply + kEnvReplies + k354, {kMsg}, ""},
      {"a bare LF inside a line is data; a dot after it is kept and stuffed for the server",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, "S: a\r\n\r\nx\ny\r\nz\n.w\r\n.\r\n"}, {false, kGo}}),
       kHelo + kEnv + "S: a\r\n\r\nx\ny\r\nz\n..w\r\n.\r\n", kHeloReply + kEnvReplies + k354,
       {"S: a\r\n\r\nx\ny\r\nz\n.w\r\n"}, ""},
      {"a dot line ended by a bare LF (a smuggled second message after it) ends the connection",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, kMsg + ".\n" + kEnv + "Subject: b\r\n\r\n.\r\n"}}),
       kHelo + kEnvNoData, kHeloReply + kEnvReplies + k354, {}, "bare LF"},
      {"a dot line after a bare LF ends the connection",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, "S: a\r\n\r\nx\n.\r\nMAIL FROM:<c@x>\r\n.\r\n"}}),
       kHelo + kEnvNoData, kHeloReply + kEnvReplies + k354, {}, "bare LF"},
      {"CHUNKING and BINARYMIME first in the EHLO reply",
       {{false, kHi}, {true, "EHLO c\r\n"}, {false, "250-mx\r\n250-CHUNKING\r\n250-BINARYMIME\r\n250 PIPELINING\r\n"}},
       "EHLO c\r\n", kHi + "250-mx\r\n250 PIPELINING\r\n", {}, ""},
      {"CHUNKING in the middle, the reply split over reads",
       {{false, kHi}, {true, "ehlo c\r\n"}, {false, "250-mx\r\n250-SIZE 10\r\n250-CHUN"}, {false, "KING\r\n250 8BITMIME\r\n"}},
       "ehlo c\r\n", kHi + "250-mx\r\n250-SIZE 10\r\n250 8BITMIME\r\n", {}, ""},
      {"CHUNKING last: the line before it becomes the last",
       {{false, kHi}, {true, "EHLO c\r\n"}, {false, "250-mx\r\n250-8BITMIME\r\n250 chunking\r\n"}},
       "EHLO c\r\n", kHi + "250-mx\r\n250 8BITMIME\r\n", {}, ""},
      {"an EHLO reply without them passes unchanged",
       {{false, kHi}, {true, "EHLO c\r\n"}, {false, "250-mx\r\n250 PIPELINING\r\n"}}, "EHLO c\r\n",
       kHi + "250-mx\r\n250 PIPELINING\r\n", {}, ""},
      {"BDAT ends the connection",
       Session({{true, "MAIL FROM:<a@x>\r\n"}, {false, "250 ok\r\n"}, {true, "BDAT 10 LAST\r\n0123456789"}}), kHelo + "MAIL FROM:<a@x>\r\n",
       kHeloReply + "250 ok\r\n", {}, "BDAT"},
      {"BDAT after a blank, as servers read it, ends the connection",
       Session({{true, "MAIL FROM:<a@x>\r\n"}, {false, "250 ok\r\n"}, {true, " BDAT 10 LAST\r\n0123456789"}}),
       kHelo + "MAIL FROM:<a@x>\r\n", kHeloReply + "250 ok\r\n", {}, "BDAT"},
      {"bdat after tabs and blanks, in lower case, ends the connection",
       Session({{true, "MAIL FROM:<a@x>\r\n"}, {false, "250 ok\r\n"}, {true, "\t \tbdat 10 LAST\r\n0123456789"}}),
       kHelo + "MAIL FROM:<a@x>\r\n", kHeloReply + "250 ok\r\n", {}, "BDAT"},
      {"DATA after a blank with the message in the same read: held until its turn, then the message",
       Session({{true, kEnvNoData + " DATA\r\n" + kMsg + ".\r\nQUIT\r\n"}, {false, kEnvReplies}, {false, kGo},
                {false, "250 queued\r\n221 bye\r\n"}}),
       kHelo + kEnv + kMsg + ".\r\nQUIT\r\n", kHeloReply + kEnvReplies + k354 + "250 queued\r\n221 bye\r\n", {kMsg},
       ""},
      {"data after a tab, in lower case, is DATA",
       Session({{true, kEnvNoData + "\tdata\r\n" + kMsg + ".\r\n"}, {false, kEnvReplies}, {false, kGo}}),
       kHelo + kEnv + kMsg + ".\r\n", kHeloReply + kEnvReplies + k354, {kMsg}, ""},
      {"a held message beyond the limit is read to its end and refused with 552",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, std::string(3000, 'x') + "\r\n..\r\n"},
                {true, std::string(3000, 'y') + "\r\n."}, {true, "\r\nQUIT\r\n"}}),
       kHelo + kEnvNoData, kHeloReply + kEnvReplies + k354 + CSMTPEngine::kRefusedReply, {}, ""},
      {"a message beyond the limit sent with DATA, let go by DATA's turn",
       Session({{true, kEnv + std::string(3000, 'x') + "\r\n"}, {false, kEnvReplies},
                {true, std::string(3000, 'x') + "\r\n.\r\nQUIT\r\n"}}),
       kHelo + kEnvNoData, kHeloReply + kEnvReplies + k354 + CSMTPEngine::kRefusedReply, {}, ""},
      {"a held message beyond the limit without its end yet",
       Session({{true, kEnv}, {false, kEnvReplies}, {true, std::string(5000, 'x')}}), kHelo + kEnvNoData,
       kHeloReply + kEnvReplies + k354, {}, ""},
      {"an over-long command line", Session({{true, std::string(70000, 'M')}}), kHelo,
       kHeloReply + CSMTPEngine::kLineTooLongReply, {}, "longer than"},
      {"an over-long reply line", Session({{false, std::string(70000, '2')}}), kHelo,
       kHeloReply + CSMTPEngine::kReplyTooLongReply, {}, "longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Feed(c.steps, 4096);
    if (c.error.empty()) {
      EXPECT_EQ(o.error, "");
    } else {
      EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
    }
    EXPECT_EQ(o.to_server, c.to_server);
    EXPECT_EQ(o.to_client, c.to_client);
    EXPECT_EQ(o.messages, c.messages);
  }
}

// A command or reply line of kMaxLine bytes (its CR LF included) passes whole, also split
// over reads; one byte more, or a line that never ends, is answered (500 for a command,
// 451 for a reply) and nothing of that line reaches the other side.
TEST(SmtpEngine, LineLimits) {
  const std::size_t max = CSMTPEngine::kMaxLine;
  const std::string atMax = "EHLO " + std::string(max - 7, 'a') + "\r\n";
  const std::string over = "EHLO " + std::string(max - 6, 'a') + "\r\n";
  const std::string replyAtMax = "250 " + std::string(max - 6, 'r') + "\r\n";
  const std::string replyOver = "250 " + std::string(max - 5, 'r') + "\r\n";
  auto pieces = [](bool client, const std::string& bytes, std::size_t size) {
    std::vector<Step> out;
    for (std::size_t at = 0; at < bytes.size(); at += size) out.push_back({client, bytes.substr(at, size)});
    return out;
  };
  auto session = [](std::vector<Step> tail) {
    std::vector<Step> s = {{false, kHi}};
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
  };
  auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // 64 MiB of a line without its end, read as a client sends it: answered within the
  // first reads past the limit.
  std::vector<Step> endless;
  for (int i = 0; i < 1024; ++i) endless.push_back({true, std::string(65536, 'x')});
  const std::vector<Case> cases = {
      {"a command line at the limit", session({{true, atMax}}), atMax, kHi, {}, ""},
      {"a command line at the limit over reads", session(pieces(true, atMax, 1000)), atMax, kHi, {}, ""},
      {"a command line one byte over", session({{true, over}}), "", kHi + CSMTPEngine::kLineTooLongReply, {},
       "longer than"},
      {"a command line one byte over, over reads, after a command", session(join({{true, "NOOP\r\n"}}, pieces(true, over, 1000))),
       "NOOP\r\n", kHi + CSMTPEngine::kLineTooLongReply, {}, "longer than"},
      {"a command line without an end", session(endless), "", kHi + CSMTPEngine::kLineTooLongReply, {},
       "longer than"},
      {"a reply line at the limit over reads", session(join({{true, "NOOP\r\n"}}, pieces(false, replyAtMax, 1000))),
       "NOOP\r\n", kHi + replyAtMax, {}, ""},
      {"a reply line one byte over, over reads", session(join({{true, "NOOP\r\n"}}, pieces(false, replyOver, 1000))),
       "NOOP\r\n", kHi + CSMTPEngine::kReplyTooLongReply, {}, "longer than"},
      {"an EHLO reply line one byte over", session({{true, "EHLO c\r\n"}, {false, "250-mx\r\n" + replyOver}}),
       "EHLO c\r\n", kHi + CSMTPEngine::kReplyTooLongReply, {}, "longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Feed(c.steps);
    if (c.error.empty()) {
      EXPECT_EQ(o.error, "");
    } else {
      EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
    }
    EXPECT_EQ(o.to_server.size(), c.to_server.size());
    EXPECT_TRUE(o.to_server == c.to_server);
    EXPECT_EQ(o.to_client.size(), c.to_client.size());
    EXPECT_TRUE(o.to_client == c.to_client) << o.to_client.substr(0, 200);
  }
}

// Reads of three bytes from both sides give what whole reads give.
TEST(SmtpEngine, SmallReads) {
  const std::vector<std::vector<Step>> sessions = {
      Session({{true, "MAIL FROM:<a@x>\r\n"}, {false, "250 ok\r\n"}, {true, "RCPT TO:<b@y>\r\n"}, {false, "250 ok\r\n"},
               {true, "DATA\r\n"}, {true, "S: a\r\n\r\none\r\n..two\r\n.\r\n"}, {false, "354 go\r\n"},
               {false, "250 queued\r\n"}, {true, "QUIT\r\n"}, {false, "221 bye\r\n"}}),
      Session({{true, kEnv}, {false, kEnvReplies}, {true, "Subject: REFUSE\r\n\r\n.\r\n"}, {false, "250 reset\r\n"},
               {true, kEnv}, {false, kEnvReplies}, {true, kMsg + ".\r\n"}, {false, kGo}, {false, "250 queued\r\n"}}),
  };
  for (const std::vector<Step>& whole : sessions) {
    std::vector<Step> small;
    for (const Step& s : whole)
      for (std::size_t at = 0; at < s.bytes.size(); at += 3) small.push_back({s.client, s.bytes.substr(at, 3)});
    const Outcome a = Feed(whole), b = Feed(small);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(b.error, "");
    EXPECT_EQ(b.to_server, a.to_server);
    EXPECT_EQ(b.to_client, a.to_client);
    EXPECT_EQ(b.messages, a.messages);
    EXPECT_EQ(a.messages.size(), 2u - (&whole == &sessions[0]));
  }
}

// Under a rule that lets TLS sessions pass.
TEST(SmtpEngine, StarttlsPassing) {
  // The server's 220: everything later passes, in the order STARTTLS, 220.
  Outcome yes = Feed(Session({{true, "STARTTLS\r\n"}, {false, "220 Ready\r\n\x16\x03"}, {true, kEnv},
                              {false, kEnvReplies}, {true, kMsg + ".\r\n"}}), CSMTPEngine::kDefaultMaxHeld, true);
  EXPECT_TRUE(yes.off);
  EXPECT_EQ(yes.starttls, 1);
  EXPECT_EQ(yes.switched, 1);
  EXPECT_TRUE(yes.messages.empty());
  EXPECT_EQ(yes.to_server, kHelo + "STARTTLS\r\n" + kEnv + kMsg + ".\r\n");
  // A refusal (454): the next message is scanned.
  Outcome no = Feed(Session({{true, "STARTTLS\r\n"}, {false, "454 TLS not available\r\n"}, {true, kEnv},
                             {false, kEnvReplies}, {true, kMsg + ".\r\n"}}), CSMTPEngine::kDefaultMaxHeld, true);
  EXPECT_FALSE(no.off);
  EXPECT_EQ(no.messages.size(), 1u);
  // The client's own "220" after its STARTTLS does not switch off.
  Outcome own = Feed(Session({{true, "STARTTLS\r\n"}, {true, "220 fake\r\n"}, {false, "454 no\r\n500 no\r\n"}, {true, kEnv},
                              {false, kEnvReplies}, {true, kMsg + ".\r\n"}}), CSMTPEngine::kDefaultMaxHeld, true);
  EXPECT_FALSE(own.off);
  EXPECT_EQ(own.messages.size(), 1u);
  // Read as the server reads it: lower case, or after blanks and tabs, it is STARTTLS.
  for (const std::string& s : {std::string("starttls\r\n"), std::string(" \tStartTLS\r\n")}) {
    Outcome o = Feed(Session({{true, s}, {false, "220 Ready\r\n"}, {true, kEnv}, {false, kEnvReplies},
                              {true, kMsg + ".\r\n"}}), CSMTPEngine::kDefaultMaxHeld, true);
    EXPECT_TRUE(o.off) << s;
    EXPECT_EQ(o.starttls, 1) << s;
    EXPECT_TRUE(o.messages.empty()) << s;
  }
  // Not the last line of its read, or another word: no STARTTLS.
  for (const std::string& s : {std::string("STARTTLS\r\nNOOP\r\n"), std::string("STARTTLSX\r\n")}) {
    Outcome o = Feed(Session({{true, s}, {false, "220 x\r\n250 ok\r\n"}, {true, kEnv}, {false, kEnvReplies},
                              {true, kMsg + ".\r\n"}}), CSMTPEngine::kDefaultMaxHeld, true);
    EXPECT_FALSE(o.off) << s;
    EXPECT_EQ(o.messages.size(), 1u) << s;
  }
  // The 220 that answers the STARTTLS, after pipelined replies before it.
  Outcome late = Feed({{false, kHi}, {true, "NOOP\r\nNOOP\r\n"}, {true, "STARTTLS\r\n"}, {false, "250 a\r\n250 b\r\n220 "},
                       {false, "go\r\n"}, {true, "\x16\x03garbage\r\n"}}, CSMTPEngine::kDefaultMaxHeld, true);
  EXPECT_TRUE(late.off);
}

// By default the session stays in the clear: the EHLO reply loses STARTTLS (in any case,
// last line or not), and the client's STARTTLS, wherever it stands, is answered 454 by the
// engine in its turn; the server never sees it and the next message is checked.
TEST(SmtpEngine, StarttlsIsAnsweredHere) {
  const std::string no = CSMTPEngine::kNoTlsReply;
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::string to_server, to_client;
  } cases[] = {
      {"EHLO reply, STARTTLS in the middle",
       {{false, kHi}, {true, "EHLO c\r\n"}, {false, "250-mx\r\n250-STARTTLS\r\n250 8BITMIME\r\n"}},
       "EHLO c\r\n", kHi + "250-mx\r\n250 8BITMIME\r\n"},
      {"EHLO reply, starttls last",
       {{false, kHi}, {true, "EHLO c\r\n"}, {false, "250-mx\r\n250-PIPELINING\r\n250 starttls\r\n"}},
       "EHLO c\r\n", kHi + "250-mx\r\n250 PIPELINING\r\n"},
      {"STARTTLS alone", {{false, kHi}, {true, "STARTTLS\r\n"}}, "", kHi + no},
      {"lower case after blanks", {{false, kHi}, {true, " \tstarttls\r\n"}}, "", kHi + no},
      {"before the greeting, answered after it", {{true, "STARTTLS\r\n"}, {false, kHi}}, "", kHi + no},
      {"pipelined after NOOP, answered after its reply",
       {{false, kHi}, {true, "NOOP\r\nSTARTTLS\r\nNOOP\r\n"}, {false, "250 a\r\n"}, {false, "250 b\r\n"}},
       "NOOP\r\nNOOP\r\n", kHi + "250 a\r\n" + no + "250 b\r\n"},
      {"a line over two reads", {{false, kHi}, {true, "START"}, {true, "TLS\r\n"}}, "", kHi + no},
  };
  for (const auto& c : cases) {
    const Outcome o = Feed(c.steps);
    EXPECT_EQ(c.to_server, o.to_server) << c.name;
    EXPECT_EQ(c.to_client, o.to_client) << c.name;
    EXPECT_FALSE(o.off) << c.name;
    EXPECT_EQ(0, o.starttls) << c.name;
  }
  // A server that answers 220 to something else does not turn the engine off, and the
  // message after the answered STARTTLS is checked.
  const Outcome o = Feed(Session({{true, "STARTTLS\r\n"}, {false, "220 Ready\r\n"}, {true, kEnv},
                                  {false, kEnvReplies}, {true, kMsg + ".\r\n"}}));
  EXPECT_FALSE(o.off);
  ASSERT_EQ(1u, o.messages.size());
  EXPECT_EQ(std::string::npos, o.to_server.find("STARTTLS")) << o.to_server;
}

TEST(SmtpEngine, PassingBuffersStayWhole) {
  CSMTPEngine e;
  const std::string hi = kHi, env = kEnvNoData, rep = kEnvReplies, data = "DATA\r\n", part = "Subj";
  EXPECT_TRUE(e.ProcessData(false, hi.data(), hi.size()).pass_whole);
  EXPECT_TRUE(e.ProcessData(true, env.data(), env.size()).pass_whole);
  EXPECT_TRUE(e.ProcessData(false, rep.data(), rep.size()).pass_whole);
  auto d = e.ProcessData(true, data.data(), data.size());  // answered by the engine, not passed
  EXPECT_FALSE(d.pass_whole);
  EXPECT_TRUE(d.pieces.empty());
  EXPECT_EQ(d.reply, k354);
  auto r = e.ProcessData(true, part.data(), part.size());
  EXPECT_FALSE(r.pass_whole);
  EXPECT_TRUE(r.pieces.empty());  // held
  EXPECT_TRUE(e.in_data());
  // Commands that never get replies.
  CSMTPEngine f;
  std::string noops;
  for (int i = 0; i < 5000; ++i) noops += "NOOP\r\n";
  EXPECT_FALSE(f.ProcessData(true, noops.data(), noops.size()).error.empty());
}

TEST(SmtpEngine, Delivery) {
  EXPECT_EQ(CSMTPEngine::DeliveryOf("", 0), ".\r\n");
  const std::string m = ".a\r\nb\r\n.";
  EXPECT_EQ(CSMTPEngine::DeliveryOf(m.data(), m.size()), "..a\r\nb\r\n..\r\n.\r\n");
}

// A spool of the tests: the bytes in a string, or a failure after `room` bytes.
class TestSpool : public isa::CHeldSpool {
 public:
  explicit TestSpool(std::size_t room, bool unavailable = false, const char* bound = nullptr)
      : room_(room), unavailable_(unavailable), bound_(bound) {}
  void Append(const char* bytes, std::size_t count) override {
    if (kept.size() + count > room_ && unavailable_) throw isa::CSpoolUnavailable("the file storage does not answer");
    if (kept.size() + count > room_ && bound_) throw isa::CSpoolOverBound("the held objects are at the bound", bound_);
    if (kept.size() + count > room_) throw std::runtime_error("No space left on device");
    kept.append(bytes, count);
  }
  std::string kept;

 private:
  std::size_t room_;
  bool unavailable_;
  const char* bound_;
};

// A message over the memory part goes into a spool, whole and as stored; one the spool
// has no room for gets 452 (a temporary failure), naming the bound of what is held when it
// was one, one whose spool's store is not there 451 naming it, one over the cap 552.
TEST(SmtpEngine, Spool) {
  std::string big = "Subject: b\r\n\r\n";
  for (int i = 0; i < 20000; ++i) big += (i % 3 ? "text " : ".stuffed ") + std::to_string(i) + "\r\n";
  struct Case {
    const char* name;
    std::size_t room;
    std::uint64_t cap;
    const char* reply;  // null: kept
    bool unavailable = false;  // the spool's store is not there (rather than full)
    const char* bound = nullptr;  // the spool's bytes are over this bound of what is held
  } cases[] = {
      {"spooled", std::string::npos, CSMTPEngine::kDefaultMaxSpooled, nullptr},
      {"no room", 50000, CSMTPEngine::kDefaultMaxSpooled, CSMTPEngine::kNoRoomReply},
      {"file storage not available", 50000, CSMTPEngine::kDefaultMaxSpooled, CSMTPEngine::kUnavailableReply, true},
      {"over the cap", std::string::npos, 100000, CSMTPEngine::kRefusedReply},
      {"over the account's share", 50000, CSMTPEngine::kDefaultMaxSpooled,
       "452 4.3.1 Insufficient system storage: the messages held for their checks are at the bound "
       "SmtpMaxHeldPerAccountMB. Try again later.\r\n",
       false, "SmtpMaxHeldPerAccountMB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<TestSpool> spool;
    CSMTPEngine e;
    e.SetSpool(
        [&]() -> std::shared_ptr<isa::CHeldSpool> {
          return spool = std::make_shared<TestSpool>(c.room, c.unavailable, c.bound);
        },
        4096, c.cap);
    auto server = [&](const std::string& b) { return e.ProcessData(false, b.data(), b.size()); };
    server(kHi);
    e.ProcessData(true, kEnv.data(), kEnv.size());
    server(kEnvReplies);
    const std::string wire = CSMTPEngine::DeliveryOf(big.data(), big.size());
    CSMTPEngine::Result last;
    for (std::size_t at = 0; at < wire.size(); at += 1400) {
      last = e.ProcessData(true, wire.data() + at, std::min<std::size_t>(1400, wire.size() - at));
      ASSERT_EQ(last.error, "");
      if (!last.refusal.empty()) break;
    }
    if (!c.reply) {
      ASSERT_EQ(last.pieces.size(), 1u);
      ASSERT_TRUE(last.pieces[0].spooled);
      EXPECT_EQ(last.pieces[0].bytes, "");
      EXPECT_EQ(static_cast<TestSpool&>(*last.pieces[0].spooled).kept, big);
      EXPECT_FALSE(e.off());
    } else {
      EXPECT_EQ(last.refusal_reply, std::string(c.reply));
      EXPECT_TRUE(e.off());
    }
  }
}

}  // namespace

namespace {

// Plays the server's side of a step: feeds its bytes and returns what goes to the server
// (the engine's own commands and the held client bytes) and what goes to the client.
struct Played {
  std::string to_server, to_client;
  bool send_message = false;
};
Played Play(CSMTPEngine& e, bool client, const std::string& bytes) {
  CSMTPEngine::Result r = e.ProcessData(client, bytes.data(), bytes.size());
  EXPECT_TRUE(r.error.empty()) << r.error;
  Played p;
  std::string& out = client ? p.to_server : p.to_client;
  p.to_client += r.reply;
  if (r.pass_whole) out += bytes;
  for (auto& piece : r.pieces)
    if (piece.kind == CSMTPEngine::Piece::kPass) out += piece.bytes;
  for (auto& piece : r.held) p.to_server += piece.bytes;
  p.send_message = r.send_message;
  return p;
}

}  // namespace

// The envelope as the server took it: MAIL FROM's address and each RCPT TO answered 2xx;
// a new transaction (RSET, HELO, a new MAIL, the end of a message) begins it anew.
TEST(SmtpEngine, EnvelopeAsTheServerTookIt) {
  EXPECT_EQ(CSMTPEngine::CommandAddress("MAIL FROM:<a@x> SIZE=12"), "a@x");
  EXPECT_EQ(CSMTPEngine::CommandAddress("RCPT TO: <b@y>"), "b@y");
  EXPECT_EQ(CSMTPEngine::CommandAddress("rcpt to:c@z NOTIFY=NEVER"), "c@z");
  EXPECT_EQ(CSMTPEngine::CommandAddress("MAIL FROM:<>"), "");
  EXPECT_EQ(CSMTPEngine::CommandAddress("MAIL FROM:<broken"), "");
  CSMTPEngine e;
  Play(e, false, kHi);
  Play(e, true, "EHLO c\r\n");
  Play(e, false, "250 mx\r\n");
  Play(e, true, "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<nobody@y>\r\nRCPT TO:<c@y>\r\n");
  Play(e, false, "250 ok\r\n250 ok\r\n550 no such user\r\n251 forwarded\r\n");
  EXPECT_EQ(e.EnvelopeSender(), "a@x");
  EXPECT_EQ(e.EnvelopeRecipients(), (std::vector<std::string>{"b@y", "c@y"}));
  Play(e, true, "RSET\r\n");
  EXPECT_TRUE(e.EnvelopeSender().empty());
  EXPECT_TRUE(e.EnvelopeRecipients().empty());
  Play(e, false, "250 reset\r\n");
  // A refused MAIL FROM leaves no sender.
  Play(e, true, "MAIL FROM:<bad@x>\r\n");
  Play(e, false, "553 no\r\n");
  EXPECT_TRUE(e.EnvelopeSender().empty());
}

// Redirect: the server gets RSET, the filter's MAIL FROM and RCPT TO one at a time (none of
// their replies reaches the client), then DATA; the message goes once it says 354, and
// the client gets the server's reply to the message. The client's next message has its
// own envelope again.
TEST(SmtpEngine, ARedirectedMessageGetsTheFiltersEnvelope) {
  CSMTPEngine e;
  Play(e, false, kHi);
  Play(e, true, kHelo);
  Play(e, false, "250 mx\r\n");
  Played p = Play(e, true, kEnv);
  EXPECT_EQ(p.to_server, kEnvNoData);
  p = Play(e, false, kEnvReplies);
  EXPECT_EQ(p.to_client, kEnvReplies + k354);
  CSMTPEngine::Result m = e.ProcessData(true, (kMsg + ".\r\n").data(), kMsg.size() + 3);
  ASSERT_TRUE(m.error.empty());
  CSMTPEngine::Result next = e.MessageChecked(true, "trap@z");
  std::string to_server;
  for (auto& piece : next.pieces) to_server += piece.bytes;
  EXPECT_EQ(to_server, "RSET\r\n");
  EXPECT_TRUE(e.EnvelopeRecipients().empty());
  p = Play(e, false, "250 reset\r\n");
  EXPECT_EQ(p.to_server, "MAIL FROM:<a@x>\r\n");
  EXPECT_EQ(p.to_client, "");
  p = Play(e, false, "250 sender ok\r\n");
  EXPECT_EQ(p.to_server, "RCPT TO:<trap@z>\r\n");
  EXPECT_EQ(p.to_client, "");
  p = Play(e, false, "250 rcpt ok\r\n");
  EXPECT_EQ(p.to_server, "DATA\r\n");
  EXPECT_EQ(p.to_client, "");
  p = Play(e, false, kGo);
  EXPECT_TRUE(p.send_message);
  EXPECT_EQ(p.to_client, "");
  p = Play(e, false, "250 queued\r\n");
  EXPECT_EQ(p.to_client, "250 queued\r\n");
  // A refused RCPT makes the server refuse the DATA: the client gets that reply for the
  // message, which the server never takes.
  p = Play(e, true, kEnv);
  p = Play(e, false, kEnvReplies);
  EXPECT_EQ(e.EnvelopeRecipients(), (std::vector<std::string>{"b@y"}));
  m = e.ProcessData(true, (kMsg + ".\r\n").data(), kMsg.size() + 3);
  e.MessageChecked(true, "trap@z");
  Play(e, false, "250 reset\r\n");
  Play(e, false, "250 sender ok\r\n");
  Play(e, false, "550 no such user\r\n");
  p = Play(e, false, "503 need RCPT\r\n");
  EXPECT_FALSE(p.send_message);
  EXPECT_EQ(p.to_client, "503 need RCPT\r\n");
}
