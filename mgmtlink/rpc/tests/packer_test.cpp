// Frames, error texts, the agent's pipe name and the text conversions.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mgmtlink/rpc/agent_pipe.h"
#include "mgmtlink/rpc/errors.h"
#include "mgmtlink/rpc/packer.h"
#include "mgmtlink/rpc/winapi.h"
#include "win/codepage.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using cnx9_proto_ns::protocol::errors::protocol_error_exception;
using cnx9_proto_ns::protocol::lowlevel::simple_transport_packer;

Bytes Prefix(std::uint32_t n) {
  Bytes out;
  cnx_data_pack_ns::pack7_policy::encode(n, &out);
  return out;
}

TEST(Packer, LengthPrefixes) {
  const struct {
    std::uint32_t n;
    Bytes prefix;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {1048575, {0xFF, 0xFF, 0x3F}},
      {1048576, {0x80, 0x80, 0x40}},
      {1048577, {0x81, 0x80, 0x40}},
      {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.prefix, Prefix(c.n)) << c.n;
    std::deque<std::uint8_t> d(c.prefix.begin(), c.prefix.end());
    EXPECT_EQ(c.prefix.size(), cnx_data_pack_ns::pack7_policy::prefix_size(d));
    EXPECT_EQ(c.n, cnx_data_pack_ns::pack7_policy::decode(d, d.size()));
  }
}

TEST(Packer, PackAndUnpackAnySplit) {
  simple_transport_packer p;
  Bytes empty, three(300, 'x');
  p.pack(nullptr, 0, &empty);
  EXPECT_EQ(Bytes{0x00}, empty);
  Bytes f;
  p.pack(three.data(), three.size(), &f);
  EXPECT_EQ(0xAC, f[0]);
  EXPECT_EQ(0x02, f[1]);
  EXPECT_EQ(302u, f.size());

  Bytes all = f;
  all.insert(all.end(), empty.begin(), empty.end());
  Bytes small;
  p.pack("ab", 2, &small);
  all.insert(all.end(), small.begin(), small.end());

  // In one piece.
  std::deque<Bytes> out;
  p.unpack(all, &out);
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(three, out[0]);
  EXPECT_TRUE(out[1].empty());
  EXPECT_EQ((Bytes{'a', 'b'}), out[2]);
  EXPECT_EQ(0u, p.ready_count());

  // One byte at a time: each payload as soon as its last byte is there.
  simple_transport_packer q;
  std::vector<Bytes> got;
  for (size_t i = 0; i < all.size(); ++i) {
    std::deque<Bytes> o;
    q.unpack(Bytes{all[i]}, &o);
    for (auto& b : o) got.push_back(b);
    if (i == 301) {
      EXPECT_EQ(1u, got.size());
    }
  }
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(three, got[0]);

  // unpack_one: one per call, the out vector untouched when none is complete.
  simple_transport_packer r;
  Bytes one = {0x55};
  r.unpack_one(Bytes{all[0]}, &one);
  EXPECT_EQ(Bytes{0x55}, one);
  r.unpack_one(Bytes(all.begin() + 1, all.end()), &one);
  EXPECT_EQ(three, one);
  EXPECT_EQ(2u, r.ready_count());
  r.unpack_one(Bytes(), &one);
  EXPECT_TRUE(one.empty());
}

TEST(Packer, LimitsAndHostilePrefixes) {
  {
    simple_transport_packer p;
    std::deque<Bytes> out;
    p.unpack(Bytes{0x80, 0x80, 0x40}, &out);  // 1048576: accepted, waits for the payload
    EXPECT_TRUE(out.empty());
    p.unpack(Bytes(1048576, 1), &out);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(1048576u, out[0].size());
  }
  {
    simple_transport_packer p;
    std::deque<Bytes> out;
    p.unpack(Bytes{0x81, 0x80}, &out);
    try {
      p.unpack(Bytes{0x40, 1, 2, 3}, &out);  // 1048577: refused at the third prefix byte
      FAIL();
    } catch (const protocol_error_exception& e) {
      EXPECT_EQ(90u, e.code());
      EXPECT_STREQ("Message is too long", e.what());
    }
    EXPECT_EQ(0u, p.buffered());  // nothing of the rejected frame is kept
    EXPECT_TRUE(out.empty());
  }
  {
    simple_transport_packer p;
    std::deque<Bytes> out;
    p.unpack(Bytes(8, 0x80), &out);  // eight: still incomplete
    EXPECT_EQ(8u, p.buffered());
    EXPECT_THROW(p.unpack(Bytes{0x00}, &out), std::length_error);  // a ninth
    EXPECT_EQ(0u, p.buffered());
  }
  for (size_t n = 6; n <= 8; ++n) {  // complete prefixes of six to eight bytes are never written
    simple_transport_packer p;
    Bytes b(n - 1, 0x80);
    b.push_back(0x01);
    std::deque<Bytes> out;
    EXPECT_THROW(p.unpack(b, &out), std::length_error) << n;
  }
  {
    simple_transport_packer p;
    std::deque<Bytes> out;
    EXPECT_THROW(p.unpack(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, &out), protocol_error_exception);
  }
  {
    // Frames completed before the error in the same read are not handed out.
    simple_transport_packer p;
    std::deque<Bytes> out;
    EXPECT_THROW(p.unpack(Bytes{0x01, 0x41, 0x81, 0x80, 0x40}, &out), protocol_error_exception);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(0u, p.ready_count());
  }
}

TEST(ProtocolErrors, Texts) {
  const struct {
    std::uint64_t code;
    const char* text;
    const char* what;
  } cases[] = {
      {62, "", "Timeout"},
      {1000, "Stopped.", "Internal error of protobuf; (Stopped.)"},
      {1011, "Unable to open pipe.", "System error; (Unable to open pipe.)"},
      {4, "", "Unknown error"},
      {125, "", "Operation canceled"},
      {71, "", "Protocol error"},
      {(1ull << 32) + 62, "", "Unknown error"},
  };
  for (const auto& c : cases) {
    protocol_error_exception e(c.code, c.text);
    EXPECT_STREQ(c.what, e.what()) << c.code;
    protocol_error_exception copy = e;
    EXPECT_EQ(c.code, copy.code());
    EXPECT_EQ(c.text, copy.text());
  }
}

TEST(AgentPipe, NameIsTheSha512OfTheSeedInUpperCaseHex) {
  const std::string name = cnx9_proto_ns::agent_pipe_name();
  ASSERT_EQ(137u, name.size());
  EXPECT_EQ("\\\\.\\pipe\\", name.substr(0, 9));
  std::string hex;
  for (std::uint8_t b : cnx9_proto_ns::kAgentPipeSeed) {
    char x[8];
    std::snprintf(x, sizeof x, "\\%03o", b);
    hex += x;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("printf '" + hex + "' | sha512sum").c_str(), "r"), ::pclose);
  ASSERT_TRUE(p);
  char line[256] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, p.get()));
  std::string digest(line, 128);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(digest, name.substr(9));
}

TEST(TextConversion, MbAndWs) {
  using namespace vexlor_winapi_helper;
  EXPECT_EQ("", make_mb_string(u"", CP_UTF8));
  EXPECT_EQ(u"", make_ws_string("", CP_ACP));
  EXPECT_EQ("\xC3\xA9", make_mb_string(u"\u00e9", CP_UTF8));
  EXPECT_EQ("ab", make_mb_string(std::u16string(u"ab\0cd", 5), CP_UTF8));
  EXPECT_EQ(u"plain", make_ws_string("plain", CP_ACP));
  try {
    make_mb_string(u"x", 12345);  // no such code page
    FAIL();
  } catch (const winapi_exception_t& e) {
    EXPECT_EQ("make_mb_string", e.context);
    EXPECT_EQ(87u, e.error_code);
    EXPECT_STREQ("The parameter is incorrect.", e.what());
  }
}

}  // namespace
