// The POP3 engine over tables of byte streams: what the client receives (messages
// delivered as the filter delivers a clean one), and the messages as stored.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pop3_engine.h"

#include <algorithm>

namespace {

using pop3::CPOP3Engine;

// One step is one ProcessData call, so splitting the same bytes over several steps tests how the
// engine carries unfinished lines from read to read. The client flag is true for bytes the client
// sent and false for bytes the server sent.
struct Step {
  bool client;
  std::string bytes;
};

// What one run leaves behind. to_client mixes forwarded server bytes, messages in their delivered
// form and the engine's own answers, in the order the client would see them. messages holds the
// bodies with the dot-stuffing removed and without the closing dot line.
struct Outcome {
  std::string to_client, to_server;
  std::vector<std::string> messages;
  std::string error;
  bool off = false;
};

// Plays the steps through a fresh engine and acts as the filter would on each result. It gives the
// engine no spool and takes message bodies from the piece's bytes; the Spool test has its own loop
// for spooled ones. Notes and refusals are not collected, so tests that check them call
// ProcessData directly.
Outcome Feed(const std::vector<Step>& steps, std::uint64_t max = CPOP3Engine::kDefaultMaxHeld,
             bool passTls = false) {
  CPOP3Engine e(max);
  e.SetPassTls(passTls);
  Outcome o;
  for (const Step& s : steps) {
    CPOP3Engine::Result r = e.ProcessData(s.client, s.bytes.data(), s.bytes.size());
    // An error ends the run, and whatever else the result carries is dropped. That is why the case
    // with stray server bytes after a complete message expects just the greeting: the message came
    // in the read that failed, so it is not delivered either.
    if (!r.error.empty()) {
      o.error = r.error;
      // error_reply may be null, when the connection ends without a word to the client. The bare
      // LF cases expect nothing after the greeting, while the line limit cases expect an -ERR
      // here.
      if (r.error_reply) o.to_client += r.error_reply;
      break;
    }
    // The reply goes out ahead of the bytes of the same read. In a server read the engine's own
    // -ERR to STLS must therefore come as a piece: with STLS sent before the greeting, the client
    // has to see the greeting first and the -ERR second, and a reply would land the other way
    // round.
    o.to_client += r.reply;
    if (s.client) {
      // When neither pass_whole nor a piece is set, the server gets nothing from this read, which
      // is how a swallowed STLS or an unfinished command shows up in to_server.
      if (r.pass_whole) o.to_server += s.bytes;
      for (auto& p : r.pieces) o.to_server += p.bytes;
      continue;
    }
    // A passing server read is copied untouched. A read that is held gives pass_whole false and no
    // pieces, so it falls through to the loop below and adds nothing.
    if (r.pass_whole) {
      o.to_client += s.bytes;
      continue;
    }
    for (auto& p : r.pieces) {
      if (p.kind == CPOP3Engine::Piece::kPass) {
        o.to_client += p.bytes;
      } else {
        // The stored form is recorded before delivery stuffs it again: a wire line "..x" is kept
        // as ".x" here and goes to the client as "..x".
        o.messages.push_back(p.bytes);
        // DeliveryOf writes its own bare "+OK" status line, so the server's text is lost: "+OK 20
        // octets" reaches the client as "+OK".
        o.to_client += CPOP3Engine::DeliveryOf(p.bytes.data(), p.bytes.size());
      }
    }
  }
  o.off = e.off();
  return o;
}

const std::string kGreeting = "+OK ready\r\n";
// Twenty bytes: 10 for the header line's text, 4 for the two CR LF pairs, 4 for "line" and 2 for
// its CR LF. The "20 octets" in the status lines matches this. No line starts with a dot, so its
// wire form equals its stored form.
const std::string kMsg = "Subject: a\r\n\r\nline\r\n";

// A row of the table below. What the server receives is not compared in these cases; the STLS and
// line limit tests do that.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::string to_client;
  std::vector<std::string> messages;
  // Left empty, it means that the run must finish without an error, not that the error text is
  // ignored.
  std::string error = "";  // a part of the error text
};

TEST(Pop3Engine, ByteStreams) {
  // The order of the expected bytes matters as much as their content. With pipelined commands the
  // engine has to match each reply to its command, knowing which replies run to a dot line: LIST
  // does, LIST 1 does not. A miscount by one would let a RETR reply pass as something else, and it
  // would then be missing from messages.
  const std::vector<Case> cases = {
      {"status line with the message in one read",
       {{false, kGreeting}, {true, "RETR 1\r\n"}, {false, "+OK 20 octets\r\n" + kMsg + ".\r\n"}},
       kGreeting + "+OK\r\n" + kMsg + ".\r\n",
       {kMsg}},
      {"status line split over reads, held until its LF",
       {{false, kGreeting}, {true, "RETR 1\r\n"}, {false, "+O"}, {false, "K 2"}, {false, "0 octets\r"},
        {false, "\n" + kMsg}, {false, ".\r\n"}},
       kGreeting + "+OK\r\n" + kMsg + ".\r\n",
       {kMsg}},
      {"terminating line split over reads",
       {{false, kGreeting}, {true, "RETR 1\r\n"}, {false, "+OK\r\n" + kMsg + "."}, {false, "\r"}, {false, "\n"}},
       kGreeting + "+OK\r\n" + kMsg + ".\r\n",
       {kMsg}},
      {"a line ending in a dot does not end the message",
       {{false, kGreeting}, {true, "RETR 1\r\n"}, {false, "+OK\r\nSubject: a\r\n\r\n-- \r\nBob.\r\n"},
        {false, ".\r\n"}},
       kGreeting + "+OK\r\nSubject: a\r\n\r\n-- \r\nBob.\r\n.\r\n",
       {"Subject: a\r\n\r\n-- \r\nBob.\r\n"}},
      {"dot-stuffed lines reach the model unstuffed and the client stuffed again",
       {{false, kGreeting}, {true, "RETR 1\r\n"}, {false, "+OK\r\nS: a\r\n\r\n..\r\n..x\r\n...\r\n.\r\n"}},
       kGreeting + "+OK\r\nS: a\r\n\r\n..\r\n..x\r\n...\r\n.\r\n",
       {"S: a\r\n\r\n.\r\n.x\r\n..\r\n"}},
      {"an empty message",
       {{false, kGreeting}, {true, "RETR 1\r\n"}, {false, "+OK 0 octets\r\n.\r\n"}},
       kGreeting + "+OK\r\n.\r\n",
       {""}},
      {"-ERR passes and ends the retrieval",
       {{false, kGreeting}, {true, "RETR 9\r\n"}, {false, "-ERR no such message\r\n"}, {true, "LIST\r\n"},
        {false, "+OK\r\n1 20\r\n.\r\n"}},
       kGreeting + "-ERR no such message\r\n+OK\r\n1 20\r\n.\r\n",
       {}},
      {"-ERR split over reads",
       {{false, kGreeting}, {true, "RETR 9\r\n"}, {false, "-ER"}, {false, "R no\r\n"}},
       kGreeting + "-ERR no\r\n",
       {}},
      {"lower-case commands",
       {{false, kGreeting}, {true, "retr 1\r\n"}, {false, "+OK\r\n" + kMsg + ".\r\n"}},
       kGreeting + "+OK\r\n" + kMsg + ".\r\n",
       {kMsg}},
      {"RETR after blanks and tabs, as servers read it, is checked (pipelined NOOPs do not take its lines)",
       {{false, kGreeting}, {true, " \tRETR 1\r\nNOOP\r\nNOOP\r\nNOOP\r\n"},
        {false, "+OK\r\n" + kMsg + ".\r\n+OK\r\n+OK\r\n+OK\r\n"}},
       kGreeting + "+OK\r\n" + kMsg + ".\r\n+OK\r\n+OK\r\n+OK\r\n",
       {kMsg}},
      {"top after a tab is checked like RETR",
       {{false, kGreeting}, {true, "\ttop 1 0\r\n"}, {false, "+OK\r\nSubject: a\r\n\r\n.\r\n"}},
       kGreeting + "+OK\r\nSubject: a\r\n\r\n.\r\n",
       {"Subject: a\r\n\r\n"}},
      {"LIST after a blank, with an argument, is one line",
       {{false, kGreeting}, {true, " LIST 1\r\nRETR 1\r\n"}, {false, "+OK 1 20\r\n+OK\r\n" + kMsg + ".\r\n"}},
       kGreeting + "+OK 1 20\r\n+OK\r\n" + kMsg + ".\r\n",
       {kMsg}},
      {"blanks and a word past the bytes kept of a command line end the connection",
       {{false, kGreeting}, {true, std::string(CPOP3Engine::kKeptCommandBytes, ' ') + "RETR 1\r\n"}},
       kGreeting,
       {},
       "blanks and command word"},
      {"TOP is checked like RETR",
       {{false, kGreeting}, {true, "Top 1 0\r\n"}, {false, "+OK\r\nSubject: a\r\n\r\n.\r\n"}},
       kGreeting + "+OK\r\nSubject: a\r\n\r\n.\r\n",
       {"Subject: a\r\n\r\n"}},
      {"pipelined commands: each RETR reply on its own, others pass in order",
       {{false, kGreeting},
        {true, "STAT\r\nRETR 1\r\nLIST\r\nRETR 2\r\nQUIT\r\n"},
        {false, "+OK 2 40\r\n+OK\r\n" + kMsg + ".\r\n+OK\r\n1 20\r\n.\r\n+OK\r\nSubject: b\r\n\r\n.\r\n+OK bye\r\n"}},
       kGreeting + "+OK 2 40\r\n+OK\r\n" + kMsg + ".\r\n+OK\r\n1 20\r\n.\r\n+OK\r\nSubject: b\r\n\r\n.\r\n+OK bye\r\n",
       {kMsg, "Subject: b\r\n\r\n"}},
      {"a command split over client reads",
       {{false, kGreeting}, {true, "RE"}, {true, "TR 1\r"}, {true, "\n"}, {false, "+OK\r\n" + kMsg + ".\r\n"}},
       kGreeting + "+OK\r\n" + kMsg + ".\r\n",
       {kMsg}},
      {"LIST with an argument is one line",
       {{false, kGreeting}, {true, "LIST 1\r\nRETR 1\r\n"}, {false, "+OK 1 20\r\n+OK\r\n" + kMsg + ".\r\n"}},
       kGreeting + "+OK 1 20\r\n+OK\r\n" + kMsg + ".\r\n",
       {kMsg}},
      {"a multi-line reply whose body holds RETR-like lines",
       {{false, kGreeting}, {true, "CAPA\r\n"}, {false, "+OK\r\nTOP\r\nRETR\r\n.\r\n"}, {true, "RETR 1\r\n"},
        {false, "+OK\r\n" + kMsg + ".\r\n"}},
       kGreeting + "+OK\r\nTOP\r\nRETR\r\n.\r\n+OK\r\n" + kMsg + ".\r\n",
       {kMsg}},
      {"AUTH: challenge and answer lines are not commands",
       {{false, kGreeting}, {true, "AUTH PLAIN\r\n"}, {false, "+ \r\n"}, {true, "UkVUUiAx\r\n"},
        {false, "+OK logged in\r\n"}, {true, "RETR 1\r\n"}, {false, "+OK\r\n" + kMsg + ".\r\n"}},
       kGreeting + "+ \r\n+OK logged in\r\n+OK\r\n" + kMsg + ".\r\n",
       {kMsg}},
      {"AUTH with an initial response pipelined with RETR: the RETR is a command",
       {{false, kGreeting}, {true, "AUTH PLAIN AGEAYg==\r\nRETR 1\r\n"}, {false, "+OK logged in\r\n"},
        {false, "+OK\r\n" + kMsg + ".\r\n"}},
       kGreeting + "+OK logged in\r\n+OK\r\n" + kMsg + ".\r\n",
       {kMsg}},
      {"an empty client line is a command: its reply is its own",
       {{false, kGreeting}, {true, "\r\nRETR 1\r\n"}, {false, "-ERR Unknown command: \r\n+OK\r\n" + kMsg + ".\r\n"}},
       kGreeting + "-ERR Unknown command: \r\n+OK\r\n" + kMsg + ".\r\n",
       {kMsg}},
      {"a bare LF inside a line is data; a dot after it is kept and stuffed for the client",
       {{false, kGreeting}, {true, "RETR 1\r\n"}, {false, "+OK\r\nS: a\r\n\r\nx\ny\r\nz\n.w\r\n.\r\n"}},
       kGreeting + "+OK\r\nS: a\r\n\r\nx\ny\r\nz\n..w\r\n.\r\n",
       {"S: a\r\n\r\nx\ny\r\nz\n.w\r\n"}},
      {"a dot line ended by a bare LF ends the connection, the rest unsent",
       {{false, kGreeting}, {true, "RETR 1\r\n"}, {false, "+OK\r\nS: a\r\n\r\nx\r\n.\nS: b\r\n\r\nEICAR\r\n.\r\n"}},
       kGreeting, {}, "bare LF"},
      {"a dot line after a bare LF ends the connection",
       {{false, kGreeting}, {true, "RETR 1\r\n"}, {false, "+OK\r\nS: a\r\n\r\nx\n.\r\n"}}, kGreeting, {}, "bare LF"},
      {"a multi-line reply ended by a bare LF ends the connection",
       {{false, kGreeting}, {true, "LIST\r\nRETR 1\r\n"}, {false, "+OK\r\n1 20\r\n.\n+OK\r\n" + kMsg + ".\r\n"}},
       kGreeting, {}, "bare LF"},
      {"server bytes that answer no command end the connection",
       {{false, kGreeting}, {true, "RETR 1\r\n"}, {false, "+OK\r\n" + kMsg + ".\r\n+OK\r\nS: b\r\n\r\nEICAR\r\n.\r\n"}},
       kGreeting, {}, "answer no command"},
      {"an unasked greeting-like line before any command",
       {{false, kGreeting + "+OK second\r\n"}}, "", {}, "answer no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Feed(c.steps);
    // The two cases need separate checks, because find with an empty string succeeds on any text
    // and would let an unexpected error through.
    if (c.error.empty()) {
      EXPECT_EQ(o.error, "");
    } else {
      EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
    }
    // Also compared after an error, to show that nothing held or refused in the failing read
    // reached the client.
    EXPECT_EQ(o.to_client, c.to_client);
    EXPECT_EQ(o.messages, c.messages);
  }
}

// Under a rule that lets TLS sessions pass.
TEST(Pop3Engine, StlsTurnsTheEngineOffOnlyOnTheServersOk) {
  // A negative reply: scanning goes on.
  Outcome no = Feed({{false, kGreeting}, {true, "STLS\r\n"}, {false, "-ERR not now\r\n"}, {true, "RETR 1\r\n"},
                    {false, "+OK\r\n" + kMsg + ".\r\n"}}, CPOP3Engine::kDefaultMaxHeld, true);
  // The -ERR has to clear the pending switch to TLS; otherwise the "+OK" that answers the RETR
  // could be taken as the go-ahead and the message would go by unscanned.
  EXPECT_FALSE(no.off);
  EXPECT_EQ(no.messages.size(), 1u);
  // A client buffer beginning "+OK" does not turn it off.
  Outcome client = Feed({{false, kGreeting}, {true, "STLS\r\n"}, {true, "+OK\r\n"}}, CPOP3Engine::kDefaultMaxHeld, true);
  EXPECT_FALSE(client.off);
  // The server's "+OK": the rest of that buffer and everything later passes.
  Outcome yes = Feed({{false, kGreeting}, {true, "stls\r\n"}, {false, "+OK Begin TLS\r\n\x16\x03\x01"},
                     {true, "RETR 1\r\n"}, {false, "+OK\r\n" + kMsg + ".\r\n"}}, CPOP3Engine::kDefaultMaxHeld, true);
  EXPECT_TRUE(yes.off);
  // This is the check that proves the later RETR reply went unscanned. Its wire bytes are the same
  // as those DeliveryOf would give for kMsg, so comparing to_client could not tell the two apart.
  EXPECT_TRUE(yes.messages.empty());
  // The trace lines of the two steps.
  CPOP3Engine e;
  e.SetPassTls(true);
  const std::string stls = "STLS\r\n", ok = "+OK go\r\n";
  // The greeting has to be fed first, since the first server line is taken as the greeting and not
  // as the answer to a command. Without it "+OK go" would not count as the reply to STLS.
  e.ProcessData(false, kGreeting.data(), kGreeting.size());
  EXPECT_EQ(e.ProcessData(true, stls.data(), stls.size()).notes,
            std::vector<std::string>{"STLS Security layer activation request: ready to turn off the POP3Engine."});
  EXPECT_EQ(e.ProcessData(false, ok.data(), ok.size()).notes,
            std::vector<std::string>{"+OK Begin TLS negotiation: the POP3Engine turns off."});
  EXPECT_EQ(yes.to_client, kGreeting + "+OK Begin TLS\r\n\x16\x03\x01" + "+OK\r\n" + kMsg + ".\r\n");
}

// By default the session stays in the clear: the CAPA reply loses its STLS line (any case,
// in a read of its own or not), the client's STLS is answered "-ERR" by the engine in its
// turn, the server never sees it, and the next retrieval is scanned.
TEST(Pop3Engine, StlsIsAnsweredHere) {
  const std::string no = CPOP3Engine::kNoTlsReply;
  // Expected traffic in both directions. For CAPA read in pieces, the "st" that ends the first
  // read may not go out yet, because just the next read shows whether the line is STLS or a longer
  // word such as STLSX.
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::string to_server, to_client;
  } cases[] = {
      {"CAPA", {{false, kGreeting}, {true, "CAPA\r\n"}, {false, "+OK\r\nTOP\r\nSTLS\r\nUIDL\r\n.\r\n"}},
       "CAPA\r\n", kGreeting + "+OK\r\nTOP\r\nUIDL\r\n.\r\n"},
      {"CAPA in pieces, stls last",
       {{false, kGreeting}, {true, "capa\r\n"}, {false, "+OK\r\nTOP\r\nst"}, {false, "ls \r\n.\r\n"}},
       "capa\r\n", kGreeting + "+OK\r\nTOP\r\n.\r\n"},
      {"STLSX is another capability", {{false, kGreeting}, {true, "CAPA\r\n"}, {false, "+OK\r\nSTLSX\r\n.\r\n"}},
       "CAPA\r\n", kGreeting + "+OK\r\nSTLSX\r\n.\r\n"},
      {"STLS", {{false, kGreeting}, {true, "STLS\r\n"}}, "", kGreeting + no},
      {"lower case after blanks", {{false, kGreeting}, {true, " \tstls\r\n"}}, "", kGreeting + no},
      {"before the greeting, answered after it", {{true, "STLS\r\n"}, {false, kGreeting}}, "", kGreeting + no},
      {"pipelined, answered in turn",
       {{false, kGreeting}, {true, "NOOP\r\nSTLS\r\nNOOP\r\n"}, {false, "+OK a\r\n"}, {false, "+OK b\r\n"}},
       "NOOP\r\nNOOP\r\n", kGreeting + "+OK a\r\n" + no + "+OK b\r\n"},
      {"after a retrieval, answered after the message",
       {{false, kGreeting}, {true, "RETR 1\r\nSTLS\r\n"}, {false, "+OK\r\n" + kMsg + ".\r\n"}}, "RETR 1\r\n",
       kGreeting + "+OK\r\n" + kMsg + ".\r\n" + no},
  };
  for (const auto& c : cases) {
    const Outcome o = Feed(c.steps);
    // An empty to_server is the point of the STLS rows: the command was answered here. In the
    // pipelined row the server gets the two NOOPs with the STLS cut from between them.
    EXPECT_EQ(c.to_server, o.to_server) << c.name;
    EXPECT_EQ(c.to_client, o.to_client) << c.name;
    EXPECT_FALSE(o.off) << c.name;
    EXPECT_EQ("", o.error) << c.name;
  }
  // The server did not see the STLS, so its first reply after the greeting belongs to the RETR. If
  // the engine still counted a server reply for STLS, it would match this one to it and the
  // message would pass unscanned.
  const Outcome o = Feed({{false, kGreeting}, {true, "STLS\r\n"}, {true, "RETR 1\r\n"},
                          {false, "+OK\r\n" + kMsg + ".\r\n"}});
  EXPECT_FALSE(o.off);
  EXPECT_EQ(1u, o.messages.size());
}

// Checks the result fields themselves, since Feed gives the same bytes whether a buffer passes
// whole or in pieces. One engine serves the whole sequence, so each call depends on the commands
// and replies before it.
TEST(Pop3Engine, PassingBuffersStayWhole) {
  CPOP3Engine e;
  EXPECT_TRUE(e.ProcessData(false, kGreeting.data(), kGreeting.size()).pass_whole);
  std::string list = "LIST\r\n", reply = "+OK\r\n1 2\r\n.\r\n";
  EXPECT_TRUE(e.ProcessData(true, list.data(), list.size()).pass_whole);
  EXPECT_TRUE(e.ProcessData(false, reply.data(), reply.size()).pass_whole);
  std::string retr = "RETR 1\r\n", part = "+OK\r\nSubj";
  EXPECT_TRUE(e.ProcessData(true, retr.data(), retr.size()).pass_whole);
  auto r = e.ProcessData(false, part.data(), part.size());
  // False here with no pieces and no error means the read is being held. A caller has to withhold
  // the bytes in that case, as nothing else in the result says so.
  EXPECT_FALSE(r.pass_whole);
  EXPECT_TRUE(r.pieces.empty());  // held
  // Still true because the closing dot line has not come; "Subj" is the start of an unfinished
  // body.
  EXPECT_TRUE(e.retrieval_pending());
}

TEST(Pop3Engine, Limits) {
  // A held reply beyond the limit: that retrieval alone gets -ERR, read to its end
  // (a stuffed "." line and lines split over reads included), and the session goes on.
  const std::string big = std::string(3000, 'x') + "\r\n..\r\n" + std::string(3000, 'y');
  // This text stands in for the whole refused reply, the server's "+OK" included. In the row split
  // over reads the status line comes alone in the first read, so it has to be held until the fate
  // of the message is known.
  const std::string err = CPOP3Engine::kRefusedReply;
  struct Big {
    const char* name;
    std::vector<Step> steps;
  } bigs[] = {
      {"in one read", {{false, "+OK\r\n" + big + "\r\n.\r\n"}}},
      {"over reads", {{false, "+OK\r\n"}, {false, big}, {false, "\r\n."}, {false, "\r\n"}}},
  };
  // The body takes 6006 bytes on the wire (3000 + 2 + 4 + 3000) against a limit of 4096, so the
  // limit falls inside the second long line. The ".." line is there because a reader that took it
  // for the end would see the rest as unasked server bytes.
  for (const Big& b : bigs) {
    SCOPED_TRACE(b.name);
    std::vector<Step> steps = {{false, kGreeting}, {true, "RETR 1\r\nRETR 2\r\nNOOP\r\n"}};
    steps.insert(steps.end(), b.steps.begin(), b.steps.end());
    // The next two replies come in one read after the refused one. They are matched to RETR 2 and
    // NOOP just when the end of the refused message was found exactly.
    steps.push_back({false, "+OK\r\n" + kMsg + ".\r\n+OK\r\n"});
    Outcome o = Feed(steps, 4096);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.to_client, kGreeting + err + "+OK\r\n" + kMsg + ".\r\n+OK\r\n");
    EXPECT_EQ(o.messages, std::vector<std::string>{kMsg});
  }
  // The read that passes the limit tells why, for the trace.
  CPOP3Engine refuser(4096);
  const std::string retr = "RETR 1\r\n", reply = "+OK\r\n" + big;
  refuser.ProcessData(false, kGreeting.data(), kGreeting.size());
  refuser.ProcessData(true, retr.data(), retr.size());
  auto why = refuser.ProcessData(false, reply.data(), reply.size());
  // The reply fed has no closing dot line yet, so this also shows that the refusal is reported
  // when the limit is passed, not when the message ends.
  ASSERT_EQ(why.refusals.size(), 1u);
  EXPECT_NE(why.refusals[0].find("exceeds 4096 bytes"), std::string::npos);
  // A bare-LF dot line inside a refused message still ends the connection.
  Outcome amb = Feed({{false, kGreeting}, {true, "RETR 1\r\n"}, {false, "+OK\r\n" + big + "\r\n.\nx\r\n.\r\n"}}, 4096);
  // The refused body is still read line by line for its end, so an ambiguous dot line in it stays
  // an error even though no byte of it would be delivered.
  EXPECT_NE(amb.error.find("bare LF"), std::string::npos) << amb.error;
  // An endless status line.
  Outcome s = Feed({{false, kGreeting}, {true, "RETR 1\r\n"}, {false, "+OK " + std::string(5000, 'y')}});
  EXPECT_NE(s.error.find("status line"), std::string::npos);
  // Commands that never get replies.
  CPOP3Engine e;
  std::string noops;
  // With no server bytes at all, not even a greeting, the 5000 commands stay outstanding. The
  // engine has to give up somewhere below that count, and not let the list of awaited replies grow
  // without end.
  for (int i = 0; i < 5000; ++i) noops += "NOOP\r\n";
  EXPECT_FALSE(e.ProcessData(true, noops.data(), noops.size()).error.empty());
}

// A command line or a reply line (outside a message's data) of kMaxLine bytes, its CR LF
// included, passes whole, also split over reads; one byte more, or a line that never
// ends, gets the client an -ERR and nothing of that line reaches the other side.
TEST(Pop3Engine, LineLimits) {
  // The lengths below follow from this limit, CR LF included. "USER " is 5 bytes, so max - 7
  // letters plus 2 make exactly max, and max - 6 make max + 1. "+OK " is 4 bytes, hence max - 6
  // and max - 5 for the replies.
  const std::size_t max = CPOP3Engine::kMaxLine;
  const std::string atMax = "USER " + std::string(max - 7, 'a') + "\r\n";
  const std::string over = "USER " + std::string(max - 6, 'a') + "\r\n";
  const std::string replyAtMax = "+OK " + std::string(max - 6, 'r') + "\r\n";
  const std::string replyOver = "+OK " + std::string(max - 5, 'r') + "\r\n";
  auto pieces = [](bool client, const std::string& bytes) {
    std::vector<Step> out;
    // substr cuts the last piece short when fewer than 1000 bytes remain, so no padding gets into
    // the line.
    for (std::size_t at = 0; at < bytes.size(); at += 1000) out.push_back({client, bytes.substr(at, 1000)});
    return out;
  };
  // Puts the greeting in front, which the limit cases need so that the next server line counts as
  // a reply. The first list is taken by value because it is extended in place.
  auto session = [](std::vector<Step> a, const std::vector<Step>& b = {}) {
    a.insert(a.begin(), Step{false, kGreeting});
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The run should stop at the first step that goes over the limit, so most of these steps are not
  // fed when the limit holds.
  std::vector<Step> endless;  // 64 MiB of a line without its end
  for (int i = 0; i < 1024; ++i) endless.push_back({true, std::string(65536, 'x')});
  const std::string tooLong = CPOP3Engine::kLineTooLongReply, replyTooLong = CPOP3Engine::kReplyTooLongReply;
  struct LineCase {
    const char* name;
    std::vector<Step> steps;
    std::string to_server, to_client;
    bool error;
  };
  const std::vector<LineCase> cases = {
      {"a command line at the limit", session({{true, atMax}}), atMax, kGreeting, false},
      {"a command line at the limit over reads", session(pieces(true, atMax)), atMax, kGreeting, false},
      {"a command line one byte over", session({{true, over}}), "", kGreeting + tooLong, true},
      {"one byte over, over reads, after a command", session({{true, "NOOP\r\n"}}, pieces(true, over)), "NOOP\r\n",
       kGreeting + tooLong, true},
      {"a command line without an end", session(endless), "", kGreeting + tooLong, true},
      {"a reply line at the limit over reads", session({{true, "NOOP\r\n"}}, pieces(false, replyAtMax)), "NOOP\r\n",
       kGreeting + replyAtMax, false},
      {"a reply line one byte over, over reads", session({{true, "NOOP\r\n"}}, pieces(false, replyOver)),
       "NOOP\r\n", kGreeting + replyTooLong, true},
      {"a listing line one byte over", session({{true, "LIST\r\n"}, {false, "+OK\r\n1 2\r\n" + replyOver}}),
       "LIST\r\n", kGreeting + replyTooLong, true},
      {"a RETR status line without an end",
       session({{true, "RETR 1\r\n"}}, pieces(false, "+OK " + std::string(8000, 's'))), "RETR 1\r\n",
       kGreeting + replyTooLong, true},
      {"a long line inside a message's data passes",
       session({{true, "RETR 1\r\n"}, {false, "+OK\r\n" + replyOver + ".\r\n"}}), "RETR 1\r\n",
       kGreeting + CPOP3Engine::DeliveryOf(replyOver.data(), replyOver.size()), false},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Feed(c.steps);
    EXPECT_EQ(o.error.empty(), !c.error) << o.error;
    // The sizes are compared first and the contents through EXPECT_TRUE, so a mismatch prints two
    // numbers and not two strings of thousands of bytes.
    EXPECT_EQ(o.to_server.size(), c.to_server.size());
    EXPECT_TRUE(o.to_server == c.to_server);
    EXPECT_EQ(o.to_client.size(), c.to_client.size());
    EXPECT_TRUE(o.to_client == c.to_client) << o.to_client.substr(0, 200);
  }
}

TEST(Pop3Engine, Delivery) {
  // An empty message gets no blank line of its own: the closing dot follows the status line
  // directly.
  EXPECT_EQ(CPOP3Engine::DeliveryOf("", 0), "+OK\r\n.\r\n");
  // Dots at a line start are doubled, at the very beginning as well as after a CR LF. The last
  // line has no end, so a CR LF is added before the closing dot; without it the client would read
  // "..." on one line and miss the end.
  const std::string m = ".a\r\nb\r\n.";
  EXPECT_EQ(CPOP3Engine::DeliveryOf(m.data(), m.size()), "+OK\r\n..a\r\nb\r\n..\r\n.\r\n");
  // In pieces: the same bytes, whatever the size of the pieces and of the lines.
  std::string big;
  // Every seventh line starts with a dot, and the x part runs from 0 to 299 bytes, so the longest
  // line is 5 + 299 + 2 = 306 bytes, or 307 once stuffed.
  for (int i = 0; i < 3000; ++i) big += (i % 7 ? "line " : ".dot ") + std::string(static_cast<size_t>(i % 300), 'x') + "\r\n";
  big += std::string(5000, 'z');  // a last line without its end
  for (std::size_t piece : {1u, 7u, 4096u, 1u << 20}) {
    std::string sent;
    int sends = 0;
    isa::DotStuffedInPieces(big.data(), big.size(), "+OK\r\n", [&](const std::string& b) {
      sent += b;
      ++sends;
      // A block may pass the piece size by about one line, and 310 covers the longest stuffed line
      // of 307 bytes. The 5000-byte tail does not fit that allowance at sizes 1, 7 and 4096, so it
      // has to be cut inside the line.
      EXPECT_LE(b.size(), piece + 310);
    }, piece);
    EXPECT_EQ(sent, CPOP3Engine::DeliveryOf(big.data(), big.size())) << piece;
    // The text is about 475,000 bytes, so blocks of at most 311 or 317 bytes take well over a
    // thousand calls. This catches a version that gathers everything and sends it once.
    if (piece < 4096) { EXPECT_GT(sends, 100); }
  }
}

// A spool of the tests: the bytes in a string, or a failure after `room` bytes.
class TestSpool : public isa::CHeldSpool {
 public:
  explicit TestSpool(std::size_t room, bool unavailable = false) : room_(room), unavailable_(unavailable) {}
  // Room is checked before anything is stored, so a failed call leaves kept as it was. With room
  // at npos the check does not trigger.
  void Append(const char* bytes, std::size_t count) override {
    ++appends;
    // Has to come before the general failure: both need the same size condition, and the other
    // order would hide this one. The type of the exception is what should lead the engine to the
    // try-again answer and not to the no-room one.
    if (kept.size() + count > room_ && unavailable_) throw isa::CSpoolUnavailable("the file storage does not answer");
    if (kept.size() + count > room_) throw std::runtime_error("No space left on device");
    kept.append(bytes, count);
  }
  std::string kept;
  int appends = 0;

 private:
  std::size_t room_;
  bool unavailable_;
};

// Messages over the memory part go into spools; one that finds no room gets -ERR for
// that retrieval alone and the session goes on (one whose spool's store is not there the
// try-again answer naming it); the cap of a spooled message still holds.
TEST(Pop3Engine, Spool) {
  const std::string small = "Subject: s\r\n\r\nsmall\r\n";
  // Grows to about 1.9 million bytes, which is over the memory part of 4096, the room of 100000
  // and the cap of 1000000 used below. Every fifth line starts with a dot, so the spooled text
  // also shows whether the stuffing was removed.
  std::string big = "Subject: b\r\n\r\n";
  for (int i = 0; i < 40000; ++i) big += (i % 5 ? "a line of the big message " : ".a stuffed one ") + std::to_string(i) + "\r\n";
  big += std::string(700000, 'q') + "\r\n";  // one long line
  struct Case {
    const char* name;
    std::size_t room;        // of each spool
    std::uint64_t cap;
    std::string reply;       // for the big message
    bool unavailable = false;  // the spool's store is not there (rather than full)
  } cases[] = {
      {"spooled", std::string::npos, CPOP3Engine::kDefaultMaxSpooled, "kept"},
      {"no room", 100000, CPOP3Engine::kDefaultMaxSpooled, CPOP3Engine::kNoRoomReply},
      {"file storage not available", 100000, CPOP3Engine::kDefaultMaxSpooled, CPOP3Engine::kUnavailableReply, true},
      {"over the cap", std::string::npos, 1000000, CPOP3Engine::kRefusedReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps a reference to each spool so the test can inspect it after the engine lets go. It is
    // declared before the engine because the factory captures it by reference and must not outlive
    // it.
    std::vector<std::shared_ptr<TestSpool>> spools;
    CPOP3Engine e;
    // Makes a new spool per call, so the length of the list tells how many messages left memory.
    // The 4096 is the memory part, beyond which a message is spooled.
    e.SetSpool([&]() -> std::shared_ptr<isa::CHeldSpool> {
      spools.push_back(std::make_shared<TestSpool>(c.room, c.unavailable));
      return spools.back();
    }, 4096, c.cap);
    std::string toClient;
    std::vector<std::string> delivered;
    // Returns void because ASSERT_EQ needs that. A failed assertion leaves just this lambda, and
    // the test goes on to the checks below.
    auto feed = [&](bool client, const std::string& bytes) {
      // In reads of 1000 bytes, as a server's would come.
      for (std::size_t at = 0; at < bytes.size(); at += 1000) {
        const std::size_t n = std::min<std::size_t>(1000, bytes.size() - at);
        CPOP3Engine::Result r = e.ProcessData(client, bytes.data() + at, n);
        ASSERT_EQ(r.error, "");
        if (client || r.pass_whole) {
          if (!client) toClient.append(bytes, at, n);
          continue;
        }
        for (auto& p : r.pieces) {
          if (p.kind == CPOP3Engine::Piece::kPass) {
            toClient += p.bytes;
          } else if (p.spooled) {
            // A spooled message comes with an empty bytes field; its text is in the spool alone,
            // so code that reads just the bytes would deliver an empty message.
            EXPECT_EQ(p.bytes, "");
            delivered.push_back(static_cast<TestSpool&>(*p.spooled).kept);
            // A short mark in place of the real delivery, so that the spooled case and the
            // refusals can be compared through the same reply field.
            toClient += "kept";
          } else {
            delivered.push_back(p.bytes);
            toClient += CPOP3Engine::DeliveryOf(p.bytes.data(), p.bytes.size());
          }
        }
      }
    };
    feed(false, kGreeting);
    feed(true, "RETR 1\r\nRETR 2\r\nRETR 3\r\n");
    const std::string wire = CPOP3Engine::DeliveryOf(big.data(), big.size());
    // The three replies run together, and the cuts at 1000 bytes ignore where one ends and the
    // next begins. The first 3000 bytes of the third reply follow the second without a break, so
    // the engine has to change from one message to the next inside a read, also after a refusal.
    feed(false, CPOP3Engine::DeliveryOf(small.data(), small.size()) + wire + wire.substr(0, 3000));
    feed(false, wire.substr(3000));
    // The reply is expected twice, since each big message is judged on its own: the failure of the
    // first spool does not spare the third retrieval a new attempt or a new answer.
    EXPECT_EQ(toClient, kGreeting + CPOP3Engine::DeliveryOf(small.data(), small.size()) + c.reply + c.reply);
    if (c.reply == "kept") {
      // An ASSERT, because the indexed reads after it would run past the end of a shorter list.
      ASSERT_EQ(delivered.size(), 3u);
      EXPECT_EQ(delivered[1], big);
      EXPECT_EQ(delivered[2], big);
      ASSERT_EQ(spools.size(), 2u);  // the small message stayed in memory
      // Written in chunks, not line by line.
      EXPECT_LT(spools[0]->appends, static_cast<int>(big.size() / isa::CDotStuffedMessage::kSpoolChunk) + 8);
    } else {
      // Just the small message was delivered; neither refused one may appear, not even in part.
      EXPECT_EQ(delivered.size(), 1u);
    }
  }
}

}  // namespace
