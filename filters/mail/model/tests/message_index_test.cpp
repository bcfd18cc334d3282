#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/message.h"
#include "testkit/testkit.h"

namespace {

using Mail::CMessage;
using Mail::CMessageIndex;
using Mail::Range;

std::string At(const std::string& msg, const Range& r) { return msg.substr(r.first, r.second); }

struct Collector : mime::IMailAddressCollector {
  std::vector<std::string> got;
  void AddAddress(const std::string& a) override { got.push_back(a); }
};

TEST(MessageIndex, SinglePartMessage) {
  const std::string msg =
      "Subject: Hello\r\nContent-Type: text/plain\r\n\r\nbody line\r\n";
  CMessage m(msg.data(), msg.size());
  const CMessageIndex& idx = m.index();
  ASSERT_EQ(2u, idx.headers().size());
  EXPECT_EQ("Subject", idx.headers()[0].name);
  EXPECT_EQ("Hello", idx.headers()[0].value);
  EXPECT_EQ(0u, idx.headers()[0].offset);
  EXPECT_EQ(16u, idx.headers()[0].length);
  EXPECT_EQ("Subject: Hello\r\nContent-Type: text/plain\r\n", At(msg, idx.header_range()));
  EXPECT_EQ("body line\r\n", At(msg, idx.body_range()));
  EXPECT_EQ("text", idx.media_type());
  EXPECT_EQ("plain", idx.media_subtype());
  EXPECT_TRUE(idx.parts().empty());
  EXPECT_FALSE(idx.enclosed());
  EXPECT_EQ("Hello", idx.GetSubject());
  EXPECT_EQ(Range(0, 16), m.FindSubjectRange());
}

TEST(MessageIndex, FoldedFieldAndLinesEndedByLfAlone) {
  const std::string msg = "Subject: one\r\n\ttwo\nX-A: b\n\nbody\n";
  CMessage m(msg.data(), msg.size());
  const auto& h = m.index().headers();
  ASSERT_EQ(2u, h.size());
  EXPECT_EQ("one two", h[0].value);
  EXPECT_EQ("Subject: one\r\n\ttwo\n", msg.substr(h[0].offset, h[0].length));
  EXPECT_EQ("b", h[1].value);
  EXPECT_EQ("body\n", At(msg, m.index().body_range()));
}

TEST(MessageIndex, BadBytesInTheHeaderBlockDropOnlyTheirField) {
  const std::string msg = std::string("A: 1\r\nB: x\0y\r\nC: a\rb\r\nD: 4\r\n\r\nbody", 34);
  CMessage m(msg.data(), msg.size());
  const auto& h = m.index().headers();
  ASSERT_EQ(2u, h.size());
  EXPECT_EQ("A", h[0].name);
  EXPECT_EQ("D", h[1].name);
  EXPECT_EQ("body", At(msg, m.index().body_range()));
}

TEST(MessageIndex, StrayLinesOfAHeaderBlockAndTheSecondReading) {
  // A line that is no field and no fold: skipped by the index's reading, where the body
  // starts for the second one. A name with white space before its colon is no field there.
  const struct {
    std::string msg;
    std::uint64_t stray;  // of the root
    std::string body, second_body;
  } cases[] = {
      {"A: 1\r\nno field\r\nB: 2\r\n\r\nbody", 6, "body", "no field\r\nB: 2\r\n\r\nbody"},
      {"A: 1\r\nB : 2\r\n\r\nbody", 6, "body", "B : 2\r\n\r\nbody"},
      {"A: 1\r\nQUJD\r\n", 6, "", "QUJD\r\n"},
      {"From a@b.c Mon\r\nA: 1\r\n folded\r\n:empty name\r\n\r\nbody", CMessageIndex::kNoStray, "body", "body"},
      {"A: 1\r\n\r\nno field here is in the body", CMessageIndex::kNoStray, "no field here is in the body",
       "no field here is in the body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    CMessage m(c.msg.data(), c.msg.size());
    EXPECT_EQ(c.stray, m.index().stray());
    EXPECT_EQ(c.stray != CMessageIndex::kNoStray, m.index().strays());
    EXPECT_EQ(c.body, At(c.msg, m.index().body_range()));
    CMessageIndex second(c.msg.data(), c.msg.size(), 0, 0, true);
    EXPECT_EQ(c.second_body, At(c.msg, second.body_range()));
  }
  // One inside a part marks every entity around it.
  const std::string multipart =
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nA: 1\r\nQUJD\r\n--B--\r\n";
  CMessage m(multipart.data(), multipart.size());
  EXPECT_EQ(CMessageIndex::kNoStray, m.index().stray());
  EXPECT_TRUE(m.index().strays());
  ASSERT_EQ(1u, m.index().parts().size());
  EXPECT_EQ(6u, m.index().parts()[0].index->stray());
  CMessageIndex second(multipart.data(), multipart.size(), 0, 0, true);
  ASSERT_EQ(1u, second.parts().size());
  EXPECT_EQ("QUJD\r\n", At(multipart, second.parts()[0].index->body_range()));
}

TEST(MessageIndex, HeaderBlockThatReachesTheEnd) {
  // The last field is still open at the end: not taken; the block ends before it.
  const std::string msg = "Subject: x\r\nFrom: a@b.c\r\n";
  CMessage m(msg.data(), msg.size());
  ASSERT_EQ(1u, m.index().headers().size());
  EXPECT_EQ(Range(0, 12), m.index().header_range());
  EXPECT_EQ(Range(msg.size(), 0), m.index().body_range());
  const std::string cut = "Subject: x\r\nFrom: a@b";
  CMessage c(cut.data(), cut.size());
  EXPECT_EQ(Range(0, 12), c.index().header_range());
  CMessage empty("", 0);
  EXPECT_TRUE(empty.index().headers().empty());
  EXPECT_EQ(Range(0, 0), empty.index().body_range());
  const std::string no_headers = "\r\nbody";
  CMessage nh(no_headers.data(), no_headers.size());
  EXPECT_EQ(Range(0, 0), nh.index().header_range());
  EXPECT_EQ("body", At(no_headers, nh.index().body_range()));
}

const char kMixed[] =
    "Content-Type: MULTIPART/Mixed; BOUNDARY=XYZ\r\n"
    "\r\n"
    "pre\r\n"
    "--XYZ\r\n"
    "\r\n"
    "A\r\n"
    "--XYZ\r\n"
    "\r\n"
    "B\r\n"
    "--XYZ--\r\n"
    "epilogue\r\n";

TEST(MessageIndex, MultipartPartsAndDelimiters) {
  const std::string msg = kMixed;
  CMessage m(msg.data(), msg.size());
  const auto& idx = m.index();
  EXPECT_EQ("XYZ", idx.boundary());
  ASSERT_EQ(2u, idx.parts().size());
  const auto& a = *idx.parts()[0].index;
  EXPECT_EQ("\r\nA\r\n", At(msg, a.entity_range()));
  EXPECT_TRUE(a.headers().empty());
  EXPECT_EQ("A\r\n", At(msg, a.body_range()));
  EXPECT_EQ("--XYZ\r\n", At(msg, idx.parts()[0].delimiter));
  EXPECT_EQ("\r\nB\r\n", At(msg, idx.parts()[1].index->entity_range()));
}

struct SplitCase {
  std::string body;  // after the header block
  std::vector<std::string> parts;
};

TEST(MessageIndex, DelimitersCountOnlyAtTheStartOfALine) {
  const std::vector<SplitCase> cases = {
      // no closing delimiter: the rest is the last part
      {"--XYZ\r\n\r\nA\r\n--XYZ\r\n\r\nB\r\n", {"\r\nA\r\n", "\r\nB\r\n"}},
      // one delimiter gives one part
      {"pre\r\n--XYZ\r\nX: y\r\n\r\nA\r\n", {"X: y\r\n\r\nA\r\n"}},
      // the boundary inside a line, or as a prefix of a longer one, is no delimiter
      {"--XYZ\r\n\r\nsee --XYZ here\r\n--XYZW\r\n--XYZ--\r\n",
       {"\r\nsee --XYZ here\r\n--XYZW\r\n"}},
      // white space after the delimiter, LF alone, a closing delimiter without line end
      {"--XYZ \t\n\nA\n--XYZ--", {"\nA\n"}},
      // a zero-length part
      {"--XYZ\r\n--XYZ\r\n\r\nB\r\n--XYZ--\r\n", {"", "\r\nB\r\n"}},
      // never a delimiter: no part
      {"nothing here\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string msg = "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n" + c.body;
    CMessage m(msg.data(), msg.size());
    std::vector<std::string> parts;
    for (const auto& p : m.index().parts()) {
      parts.push_back(At(msg, p.index->entity_range()));
      const std::string delim = At(msg, p.delimiter);
      EXPECT_EQ(0u, delim.find("--XYZ"));
      EXPECT_EQ(p.delimiter.first + p.delimiter.second, p.index->offset());
    }
    EXPECT_EQ(c.parts, parts);
  }
  const std::string zero = "Content-Type: multipart/mixed; boundary=XYZ\r\n\r\n--XYZ\r\n--XYZ--\r\n";
  CMessage z(zero.data(), zero.size());
  ASSERT_EQ(1u, z.index().parts().size());
  const auto& p = *z.index().parts()[0].index;
  EXPECT_TRUE(p.headers().empty());
  EXPECT_EQ(0u, p.header_range().second);
  EXPECT_EQ(0u, p.body_range().second);
}

// Every boundary that the MIME rules allow splits: the 74 legal characters (a space too,
// inside quotes, though not at the end), the longest one of 70, and folded or commented
// Content-Type values.
TEST(MessageIndex, EveryLegalBoundarySplits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // (Content-Type value, boundary)
      {"multipart/mixed; boundary=\"'()+_,-./:=? x\"", "'()+_,-./:=? x"},
      {"multipart/mixed; boundary=\"" + std::string(70, 'b') + "\"", std::string(70, 'b')},
      {"multipart/mixed; boundary=\"a b\"", "a b"},
      {"multipart/mixed; boundary=0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'+_-.", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'+_-."},
      {"multipart/mixed;\r\n\tboundary=\"=_folded_?\"", "=_folded_?"},
      {"multipart/mixed; charset=x; boundary=\"(c)\"", "(c)"},
      {"multipart/mixed; boundary=\":/?=\"", ":/?="},
      {"multipart/mixed (a comment); boundary=\"c\"", "c"},
      {"multipart/mixed; boundary=\"d\" (a comment)", "d"},
      {"multipart/mixed; boundary=e (a comment)", "e"},
      {"multipart/mixed; boundary=\"f\";", "f"},
      // a parameter list that the grammar stops in before the boundary
      {"multipart/mixed; bare; boundary=\"g h\"", "g h"},
      {"multipart/mixed; x=a@b; boundary=i", "i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string msg = "Content-Type: " + c.first + "\r\n\r\npre\r\n--" + c.second +
                            "\r\n\r\nA\r\n--" + c.second + "\r\nContent-Type: text/plain\r\n\r\nB\r\n--" +
                            c.second + "--\r\n";
    CMessage m(msg.data(), msg.size());
    EXPECT_EQ(c.second, m.index().boundary());
    ASSERT_EQ(2u, m.index().parts().size());
    EXPECT_EQ("B\r\n", At(msg, m.index().parts()[1].index->body_range()));
  }
}

TEST(MessageIndex, EnclosedMessages) {
  const std::string msg =
      "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\nFrom: x@y.z\r\n\r\ninner body\r\n";
  CMessage m(msg.data(), msg.size());
  ASSERT_TRUE(m.index().enclosed());
  EXPECT_EQ("inner", m.index().enclosed()->GetSubject());
  EXPECT_EQ("inner body\r\n", At(msg, m.index().enclosed()->body_range()));
  for (const char* type : {"message/partial; id=1", "message/delivery-status"}) {
    const std::string other = std::string("Content-Type: ") + type + "\r\n\r\nA: b\r\n\r\nx";
    CMessage o(other.data(), other.size());
    EXPECT_FALSE(o.index().enclosed()) << type;
  }
}

TEST(MessageIndex, DeepNestingIsCutOffAndNeverExhaustsTheStack) {
  std::string msg;
  for (int i = 0; i < 5000; ++i) {
    const std::string b = "b" + std::to_string(i);
    msg += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
  }
  msg += "\r\nleaf\r\n";
  CMessage m(msg.data(), msg.size());
  int depth = 0;
  const CMessageIndex* e = &m.index();
  while (!e->parts().empty()) {
    e = e->parts()[0].index.get();
    ++depth;
  }
  EXPECT_EQ(CMessageIndex::kMaxDepth, depth);
  EXPECT_TRUE(e->cut());  // not indexed inside: the checks take it as not checkable
  EXPECT_FALSE(m.index().cut());
  std::string rfc;
  for (int i = 0; i < 5000; ++i) rfc += "Content-Type: message/rfc822\r\n\r\n";
  CMessage r(rfc.data(), rfc.size());
}

TEST(MessageIndex, ContentTypeValuesAsFarAsTheyParse) {
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"text", {"text", ""}},
      {"/x", {"", ""}},
      {"multipart/alternative; boundary=\"a b\"; x=y", {"multipart", "alternative"}},
  };
  for (const auto& c : cases) {
    const std::string msg = "Content-Type: " + c.first + "\r\n\r\nbody";
    CMessage m(msg.data(), msg.size());
    EXPECT_EQ(c.second.first, m.index().media_type()) << c.first;
    EXPECT_EQ(c.second.second, m.index().media_subtype()) << c.first;
  }
  const std::string msg =
      "Content-Type: multipart/alternative; boundary=\"a b\"; x=y\r\n\r\n--a b\r\n\r\nz";
  CMessage m(msg.data(), msg.size());
  EXPECT_EQ("a b", m.index().boundary());
  EXPECT_EQ(1u, m.index().parts().size());
  const std::string text = "Content-Type: text/plain; boundary=x\r\n\r\n--x\r\n";
  CMessage t(text.data(), text.size());
  EXPECT_EQ("", t.index().boundary());
}

TEST(MessageIndex, AddressListsOfTheFirstNonEmptyHeaders) {
  const std::string msg =
      "From:\r\n"
      "From: \"Doe, John\" <jd@example.com>\r\n"
      "To: one@x.org, Team: two@x.org;\r\n"
      "Cc: Mary (the boss)\r\n Smith <mary@example.net>, \"a\\\"b\" <q@x.org>\r\n"
      "To: ignored@x.org\r\n"
      "\r\n";
  CMessage m(msg.data(), msg.size());
  const auto& from = m.index().GetFrom();
  ASSERT_EQ(1u, from.size());
  EXPECT_EQ("Doe, John", from[0].fullname);
  EXPECT_EQ("jd", from[0].localpart);
  EXPECT_EQ("example.com", from[0].domain);
  const auto& to = m.index().GetTo();
  ASSERT_EQ(4u, to.size());
  EXPECT_EQ("Team", to[1].groupname);
  const auto& cc = m.index().GetCc();
  ASSERT_EQ(2u, cc.size());
  EXPECT_EQ("Mary  Smith", cc[0].fullname);
  EXPECT_EQ("a\"b", cc[1].fullname);
  EXPECT_TRUE(m.index().GetBcc().empty());
  EXPECT_EQ(&to, &m.index().GetTo());  // parsed once

  mime::CMimeMsg mm(msg.data(), msg.size(), nullptr);
  Collector c;
  mm.CollectToAddresses(c);
  EXPECT_EQ((std::vector<std::string>{"one@x.org", "@", "two@x.org", "@"}), c.got);
  Collector f;
  mm.CollectFromAddresses(f);
  EXPECT_EQ(std::vector<std::string>{"jd@example.com"}, f.got);
}

TEST(MessageIndex, NoSubject) {
  const std::string msg = "From: a@b.c\r\n\r\n";
  CMessage m(msg.data(), msg.size());
  EXPECT_EQ("", m.index().GetSubject());
  EXPECT_EQ(Range(0, 0), m.FindSubjectRange());
}

// ---- changes ------------------------------------------------------------------------------

std::string Bytes(const CMessage& m) { return std::string(m.data().begin(), m.data().end()); }

TEST(MessageChanges, NoChangesKeepTheBytesAndRebuildTheIndex) {
  const std::string msg = kMixed;
  CMessage m(msg.data(), msg.size());
  const CMessageIndex* before = &m.index();
  m.ApplyChanges();
  EXPECT_EQ(msg, Bytes(m));
  EXPECT_EQ(2u, m.index().parts().size());
  (void)before;
}

TEST(MessageChanges, InsertionsAtOneOffsetKeepTheirOrder) {
  const std::string msg = "A: 1\r\nB: 2\r\n\r\nbody";
  CMessage m(msg.data(), msg.size());
  const std::uint64_t end = m.index().header_range().second;
  for (const char* line : {"W: 1\r\n", "X: 2\r\n", "Y: 3\r\n", "Z: 4\r\n"}) m.InsertText(end, line);
  m.ApplyChanges();
  EXPECT_EQ("A: 1\r\nB: 2\r\nW: 1\r\nX: 2\r\nY: 3\r\nZ: 4\r\n\r\nbody", Bytes(m));
  EXPECT_EQ(6u, m.index().headers().size());
  EXPECT_TRUE(m.changes().empty());
}

TEST(MessageChanges, ReplacementsAndRemovals) {
  const std::string msg = "From: a@b.c\r\nSubject: old\r\nTo: d@e.f\r\n\r\nx";
  CMessage m(msg.data(), msg.size());
  const Range s = m.FindSubjectRange();
  m.DeleteRange(s);
  m.InsertText(s.first + s.second, "Subject: new\r\n");
  m.ApplyChanges();
  EXPECT_EQ("From: a@b.c\r\nSubject: new\r\nTo: d@e.f\r\n\r\nx", Bytes(m));

  const std::string mixed = kMixed;
  CMessage p(mixed.data(), mixed.size());
  const auto& first = *p.index().parts()[0].index;
  const auto& second = p.index().parts()[1];
  p.DeleteRange(first.header_range());
  p.InsertText(first.header_range().first + first.header_range().second, "N: 1\r\n");
  p.DeleteRange(first.body_range());
  p.InsertText(first.body_range().first + first.body_range().second, "NEW\r\n");
  p.DeleteRange(second.delimiter);
  p.DeleteRange(second.index->entity_range());
  p.ApplyChanges();
  EXPECT_EQ(
      "Content-Type: MULTIPART/Mixed; BOUNDARY=XYZ\r\n\r\npre\r\n--XYZ\r\nN: 1\r\n\r\nNEW\r\n"
      "--XYZ--\r\nepilogue\r\n",
      Bytes(p));
  ASSERT_EQ(1u, p.index().parts().size());
}

TEST(MessageChanges, ChangesRecordedOutOfOrderApplyInOffsetOrder) {
  const std::string msg = "Content-Type: text/plain\r\nSubject: s\r\n\r\nbody";
  CMessage m(msg.data(), msg.size());
  const Range s = m.FindSubjectRange();
  m.DeleteRange(s);
  m.InsertText(s.first + s.second, "Subject: t\r\n");
  const auto& ct = m.index().headers()[0];
  m.DeleteRange(Range(ct.offset, ct.length));
  m.DeleteRange(Range(msg.size() - 2, 100));  // past the end: cut at the end
  m.ApplyChanges();
  EXPECT_EQ("Subject: t\r\n\r\nbo", Bytes(m));
}

// A rebuild gives the old bytes up for good (a file's room too) only when the message alone
// holds its buffer; bytes someone else still holds are only let go of for now.
TEST(MessageChanges, ARebuildDiscardsTheOldBytesOnlyWhenItAloneHoldsThem) {
  struct Counts {
    std::uint64_t dropped = 0, discarded = 0;
  };
  class Recording : public Mail::CBuffer {
   public:
    Recording(std::string bytes, Counts& counts) : bytes_(std::move(bytes)), counts_(counts) {}
    const char* data() const override { return bytes_.data(); }
    std::uint64_t size() const override { return bytes_.size(); }
    void Drop(std::uint64_t, std::uint64_t length) const override { counts_.dropped += length; }
    void Discard(std::uint64_t, std::uint64_t length) const override { counts_.discarded += length; }

   private:
    std::string bytes_;
    Counts& counts_;
  };
  const std::string msg = "Subject: s\r\n\r\n" + std::string(3u << 20, 'x');
  for (const bool shared : {false, true}) {
    Counts counts;
    auto buffer = std::make_shared<Recording>(msg, counts);
    std::shared_ptr<const Mail::CBuffer> other = shared ? buffer : nullptr;
    CMessage m(std::move(buffer));
    m.InsertText(0, "X-Rebuilt: 1\r\n");
    m.ApplyChanges();
    EXPECT_EQ("X-Rebuilt: 1\r\n" + msg, std::string(m.data().data(), m.data().size())) << shared;
    EXPECT_EQ(counts.discarded, shared ? 0u : msg.size()) << shared;
    EXPECT_EQ(counts.dropped, shared ? msg.size() : 0u) << shared;
  }
}

}  // namespace
