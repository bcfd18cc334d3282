// Every global grammar parses from many threads at once, with no lock.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "grammars/globals.h"
#include "grammars/parse.h"

namespace {

namespace qi = boost::spirit::qi;
using grammars::Grammars;

// Returns true when one round through the grammars gives the expected results. The seed is written
// into many of the texts, so bytes from another thread's round would show as a mismatch. ok is
// only ever cleared, so later checks still run after a failure.
bool ParseAllOnce(int seed) {
  const std::string n = std::to_string(seed);
  bool ok = true;
  {
    const std::string f = "X-Seq" + n + ": a (c (d)) \"q\"\r\n";
    const char* first = f.data();
    std::vector<char> name, value;
    ok &= grammars::ParseHeaderName(first, f.data() + f.size(), name);
    // first now stands on the value, because ParseHeaderName moved it past the colon and the
    // blank.
    ok &= grammars::ParseHeaderValue(first, f.data() + f.size(), value);
    ok &= std::string(name.begin(), name.end()) == "X-Seq" + n;
    // The nested comment and its blanks become one space; the quotes stay, since the value does
    // not begin with them.
    ok &= std::string(value.begin(), value.end()) == "a \"q\"";
  }
  {
    const std::string t = "multipart/mixed; boundary=\"b" + n + "\"\r\n";
    const char* first = t.data();
    grammars::content_type_t ct;
    ok &= grammars::ParseContentType(first, t.data() + t.size(), ct);
    ok &= ct.parameters.size() == 1 &&
          std::string(ct.parameters[0].second.begin(), ct.parameters[0].second.end()) == "b" + n;
    // Offset 15 is the length of multipart/mixed, so parsing starts on the semicolon.
    first = t.data() + 15;
    grammars::parameters_t params;
    ok &= grammars::ParseParameters(first, t.data() + t.size(), params) && params.size() == 1;
  }
  {
    const std::string a = "a" + n + "@x.org, G: b@y.org;";
    const char* first = a.data();
    std::list<rfc2822::address_t> out;
    // Four records: the first mailbox, the opening of G, its member and the empty end record.
    ok &= grammars::ParseAddressList(first, a.data() + a.size(), out) && out.size() == 4;
    first = a.data();
    out.clear();
    // Groups are not read here, so the list succeeds with just the mailbox before G.
    ok &= grammars::ParseMailboxList(first, a.data() + a.size(), out) && out.size() == 1;
  }
  {
    const std::string s = " \r\n\tx";
    const char* first = s.data();
    ok &= qi::phrase_parse(first, s.data() + s.size(), qi::lit('x'),
                           Grammars().http_tab_space_folding);
    const std::string w = " \n";
    first = w.data();
    ok &= qi::parse(first, w.data() + w.size(), Grammars().white_space >> Grammars().line_end);
    std::istringstream in(" \tGET");
    auto sf = parsing_utils::stream_iterator_t(parsing_utils::stream_base_iterator_t(in));
    auto sl = parsing_utils::stream_iterator_t(parsing_utils::stream_base_iterator_t());
    ok &= qi::phrase_parse(sf, sl, qi::lit("GET"), Grammars().stream_space);
  }
  {
    // The HTTP grammars.
    const std::string te = "gzip, chunked\r\n", cr = "bytes " + n + "-" + n + "0/*\r\n";
    const std::string cl = n + "\r\n", cs = "1a;x=" + n + "\r\n", host = "h" + n + ":80\r\n";
    const char* first = te.data();
    grammars::transfer_codings_t codings;
    ok &= grammars::ParseTransferCodings(first, te.data() + te.size(), codings) && codings.size() == 2;
    first = te.data();
    grammars::content_codings_t ccodings;
    // chunked is a transfer coding and no content coding, hence the expected failure.
    ok &= !grammars::ParseContentCodings(first, te.data() + te.size(), ccodings);
    first = cr.data();
    grammars::byte_range_t range;
    ok &= grammars::ParseContentRange(first, cr.data() + cr.size(), range) &&
          range.first == static_cast<std::uint64_t>(seed);
    first = cl.data();
    std::uint64_t v = 0;
    ok &= grammars::ParseContentLength(first, cl.data() + cl.size(), v) && v == static_cast<std::uint64_t>(seed);
    first = cs.data();
    // Hex 1a is 26, and the extension does not change it.
    ok &= grammars::ParseChunkSizeLine(first, cs.data() + cs.size(), v) && v == 26;
    first = host.data();
    std::vector<char> h;
    ok &= grammars::ParsePrintableValue(first, host.data() + host.size(), h) && h.size() == host.size() - 2;
    // 100 + seed % 900 stays within 100 to 999, so the status code has three digits for each seed
    // used.
    const std::string rl = "GET /" + n + " HTTP/1.1\r\n", sl = "HTTP/1.0 " + std::to_string(100 + seed % 900) + " x\r\n";
    grammars::request_line_t r;
    ok &= grammars::ParseRequestLine(rl.data(), rl.data() + rl.size(), r) == grammars::StartLineResult::kMatched &&
          std::string(r.target.begin(), r.target.end()) == "/" + n;
    grammars::status_line_t st;
    ok &= grammars::ParseStatusLine(sl.data(), sl.data() + sl.size(), st) == grammars::StartLineResult::kMatched;
  }
  return ok;
}

TEST(GrammarThreads, EveryGlobalGrammarParsesFromManyThreads) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Thread t uses the seeds t * 1000 to t * 1000 + 199, so no two threads share one.
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i)
        if (!ParseAllOnce(t * 1000 + i)) ++failures;
    });
  // Joining first keeps failures alive while threads use it and makes the count final before it is
  // read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
