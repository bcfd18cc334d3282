// The stand-alone LZMA file coder: header layout, round trips, interchange with
// the xz and 7-Zip command-line tools, and bad input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>

#include "file_coder.h"
#include "testkit/testkit.h"

namespace {

using QVN::LZMA::detail::CompressFile;
using QVN::LZMA::detail::DecodeStream;
using QVN::LZMA::detail::DecompressFile;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The standard fixes the mt19937 sequence, so a seed gives the same bytes on every run. Each byte
// keeps the low 8 bits of one draw.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Text-like data with repeats: compresses well but not trivially.
std::string Compressible(std::size_t n, unsigned seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon\n", "zeta ",
                                "eta ", "theta ", "iota ", "kappa, "};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += words[rng() % 10];
    // About one word in fifty is followed by a random number, which breaks up the repeats.
    if (rng() % 50 == 0) s += std::to_string(rng());
  }
  // The last word or number can run past n, so the text is cut to exactly n bytes.
  s.resize(n);
  return s;
}

// Returns the command's exit status, or -1 if it did not exit normally. A tool that is not
// installed gives the shell's 127, so the test fails rather than being skipped.
int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Reads the little-endian size in bytes 5 to 12, so the file must hold at least 13 bytes. Without
// the cast to unsigned char, a byte above 0x7F could sign-extend and set all the higher bits.
std::uint64_t HeaderSize(const std::string& file) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(file[5 + i])) << (8 * i);
  return v;
}

// Each test runs on a fresh fixture object and so has its own root; P places a name inside it.
class LzmaCoder : public ::testing::Test {
 protected:
  testkit::TempRoot root;
  std::string P(const std::string& name) { return root / name; }

  // Decodes a stream held in memory; returns success and fills `out`.
  static bool DecodeMem(const std::string& in, std::string* out) {
    std::size_t pos = 0;
    auto reader = [&](void* buf, std::size_t want) -> long long {
      // At the end of the input n is 0, which the decoder takes as the end of the source.
      std::size_t n = std::min(want, in.size() - pos);
      std::memcpy(buf, in.data() + pos, n);
      pos += n;
      return static_cast<long long>(n);
    };
    out->clear();
    // Bytes are appended as they are decoded, so after a failure the string still holds what came
    // out before it.
    auto writer = [&](const void* b, std::size_t n) {
      out->append(static_cast<const char*>(b), n);
      return true;
    };
    return DecodeStream(reader, writer);
  }
};

TEST_F(LzmaCoder, EmptyFileHasZeroSizeHeaderAndRoundTrips) {
  ASSERT_TRUE(testkit::WriteFile(P("empty"), ""));
  ASSERT_EQ(0, CompressFile(P("empty").c_str(), P("empty.7z").c_str()));
  std::string packed = testkit::ReadFile(P("empty.7z"));
  ASSERT_GE(packed.size(), 13u);
  // 0x5D is 93 = (pb 2 * 5 + lp 0) * 9 + lc 3, and the next four bytes are 0x01000000, the 16 MiB
  // dictionary, low byte first. The explicit length 5 keeps the zero bytes in the string.
  EXPECT_EQ(std::string("\x5D\x00\x00\x00\x01", 5), packed.substr(0, 5));
  EXPECT_EQ(0u, HeaderSize(packed));
  // The old content must vanish although the decoder writes no bytes: opening the output truncates
  // it.
  ASSERT_TRUE(testkit::WriteFile(P("empty.out"), "old content"));
  ASSERT_EQ(0, DecompressFile(P("empty.7z").c_str(), P("empty.out").c_str()));
  EXPECT_EQ("", testkit::ReadFile(P("empty.out")));
}

TEST_F(LzmaCoder, RoundTripsAndHeaderOfVariousInputs) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"one byte", "x"},
      {"short text", "Hello, hello, hello, world!\n"},
      {"zeros", std::string(300000, '\0')},
      {"random", RandomBytes(200000, 7)},
      {"text", Compressible(1 << 20, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testkit::WriteFile(P("in"), c.data));
    ASSERT_EQ(0, CompressFile(P("in").c_str(), P("in.7z").c_str()));
    std::string packed = testkit::ReadFile(P("in.7z"));
    ASSERT_GE(packed.size(), 13u);
    EXPECT_EQ(std::string("\x5D\x00\x00\x00\x01", 5), packed.substr(0, 5));
    EXPECT_EQ(c.data.size(), HeaderSize(packed));
    ASSERT_EQ(0, DecompressFile(P("in.7z").c_str(), P("out").c_str()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole contents.
    EXPECT_TRUE(testkit::ReadFile(P("out")) == c.data);
  }
}

// Larger than the 16 MiB dictionary, so that the decoder's window wraps. Made of
// long repeats so that it codes quickly (the 100 MB case is in the benchmark).
TEST_F(LzmaCoder, LargeFileRoundTrips) {
  const std::size_t size = 20u << 20;
  const std::string block = RandomBytes(256 << 10, 11);
  std::string data;
  data.reserve(size);
  // Ends after 80 blocks of 262144 bytes plus 150 digits, 20971670 bytes in all. The decoder's
  // buffer doubles from 1 MiB to 16 MiB, then restarts at offset 0 for the rest.
  for (unsigned i = 0; data.size() < size; ++i) data += block + std::to_string(i);
  ASSERT_TRUE(testkit::WriteFile(P("big"), data));
  ASSERT_EQ(0, CompressFile(P("big").c_str(), P("big.7z").c_str()));
  ASSERT_EQ(0, DecompressFile(P("big.7z").c_str(), P("big.out").c_str()));
  EXPECT_TRUE(testkit::ReadFile(P("big.out")) == data);
}

TEST_F(LzmaCoder, OutputDecodesWithOtherTools) {
  // The random tail does not compress, so the other tools meet both kinds of data.
  std::string data = Compressible(3 << 20, 5) + RandomBytes(50000, 9);
  ASSERT_TRUE(testkit::WriteFile(P("doc"), data));
  ASSERT_EQ(0, CompressFile(P("doc").c_str(), P("doc.7z").c_str()));
  ASSERT_EQ(0, Shell("xz --format=lzma -dc '" + P("doc.7z") + "' > '" + P("xz.out") + "'"));
  EXPECT_TRUE(testkit::ReadFile(P("xz.out")) == data);
  // The coder writes a bare LZMA stream, not a 7z archive, so 7zz gets a copy with the matching
  // suffix.
  ASSERT_EQ(0, Shell("cp '" + P("doc.7z") + "' '" + P("doc.lzma") + "'"));
  EXPECT_EQ(0, Shell("7zz t '" + P("doc.lzma") + "' > '" + P("7zz.log") + "' 2>&1"))
      << testkit::ReadFile(P("7zz.log"));
}

TEST_F(LzmaCoder, DecodesStreamWithEndMarkerAndNoSize) {
  std::string data = Compressible(2 << 20, 1);
  ASSERT_TRUE(testkit::WriteFile(P("src"), data));
  ASSERT_EQ(0, Shell("xz --format=lzma -c '" + P("src") + "' > '" + P("src.lzma") + "'"));
  std::string packed = testkit::ReadFile(P("src.lzma"));
  // Makes sure xz left the size unknown; otherwise the decoder would stop by size and the marker
  // would go untested.
  ASSERT_EQ(QVN::LZMA::detail::kSizeUnknown, HeaderSize(packed));
  ASSERT_EQ(0, DecompressFile(P("src.lzma").c_str(), P("out").c_str()));
  EXPECT_TRUE(testkit::ReadFile(P("out")) == data);

  // The same stream may also carry its size; an end marker after it is fine.
  std::string sized = packed;
  // With a size stored, the decoder returns as soon as that many bytes are out and does not go on
  // to the marker.
  for (int i = 0; i < 8; ++i) sized[5 + i] = static_cast<char>(std::uint64_t(data.size()) >> (8 * i));
  std::string out;
  EXPECT_TRUE(DecodeMem(sized, &out));
  EXPECT_TRUE(out == data);

  // A header that names the largest dictionary costs memory only as data comes out.
  std::string huge_dict = packed;
  // The header now names 4294967295 bytes, yet 2 MiB of output takes the buffer from 1 MiB to no
  // more than 4 MiB.
  for (int i = 1; i < 5; ++i) huge_dict[i] = '\xFF';
  EXPECT_TRUE(DecodeMem(huge_dict, &out));
  EXPECT_TRUE(out == data);
}

TEST_F(LzmaCoder, MissingOrUnwritableFilesFail) {
  EXPECT_EQ(1, CompressFile(P("nothing").c_str(), P("nothing.7z").c_str()));
  EXPECT_FALSE(Exists(P("nothing.7z")));
  EXPECT_EQ(1, DecompressFile(P("nothing").c_str(), P("nothing.out").c_str()));
  EXPECT_FALSE(Exists(P("nothing.out")));

  ASSERT_TRUE(testkit::WriteFile(P("in"), "data"));
  // The input is fine here; creating the output fails because its folder does not exist.
  EXPECT_EQ(1, CompressFile(P("in").c_str(), P("no/such/folder/out").c_str()));
  EXPECT_EQ(1, CompressFile(root.path().c_str(), P("dir.7z").c_str()));
  // A device or pipe has no size to put into the header.
  EXPECT_EQ(1, CompressFile("/dev/null", P("null.7z").c_str()));
  EXPECT_FALSE(Exists(P("null.7z")));
  EXPECT_EQ(1, CompressFile(nullptr, P("x").c_str()));
  // The input opens, so this reaches the null check on the output path.
  EXPECT_EQ(1, DecompressFile(P("in").c_str(), nullptr));
  if (Exists("/dev/full")) {
    // Opening and the small buffered writes succeed; the error shows only when closing flushes
    // them, so the result of the close has to count.
    EXPECT_EQ(1, CompressFile(P("in").c_str(), "/dev/full"));
  }
}

TEST_F(LzmaCoder, TruncatedInputFails) {
  std::string data = Compressible(500000, 2);
  ASSERT_TRUE(testkit::WriteFile(P("in"), data));
  ASSERT_EQ(0, CompressFile(P("in").c_str(), P("in.7z").c_str()));
  std::string packed = testkit::ReadFile(P("in.7z"));
  // Cuts of 0, 5 and 12 end inside the header, 13 leaves the header alone, and 17 leaves four of
  // the five bytes that start the range decoder. The last cut drops a single byte.
  for (std::size_t cut : {std::size_t(0), std::size_t(5), std::size_t(12), std::size_t(13),
                          std::size_t(17), packed.size() / 2, packed.size() - 1}) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(testkit::WriteFile(P("cut.7z"), packed.substr(0, cut)));
    EXPECT_EQ(1, DecompressFile(P("cut.7z").c_str(), P("cut.out").c_str()));
  }
  // A stored size beyond what the stream holds.
  std::string longer = packed;
  // The low byte of 500000 (0x7A120) goes from 0x20 to 0x21, so the header asks for 500001 bytes,
  // one more than was packed.
  longer[5] = static_cast<char>(static_cast<unsigned char>(longer[5]) + 1);
  std::string out;
  EXPECT_FALSE(DecodeMem(longer, &out));

  // Without a stored size the end marker is required.
  std::string no_size = packed;
  // All ones means unknown size, and this coder writes no end marker, so the decoder runs out of
  // input.
  for (int i = 5; i < 13; ++i) no_size[i] = '\xFF';
  EXPECT_FALSE(DecodeMem(no_size, &out));
}

TEST_F(LzmaCoder, CorruptInputFailsOrStaysWithinStoredSize) {
  std::string data = Compressible(200000, 4);
  ASSERT_TRUE(testkit::WriteFile(P("in"), data));
  ASSERT_EQ(0, CompressFile(P("in").c_str(), P("in.7z").c_str()));
  const std::string packed = testkit::ReadFile(P("in.7z"));
  std::string out;

  std::string bad_props = packed;
  // The largest valid byte is 224 = (pb 4 * 5 + lp 4) * 9 + lc 8; 0xE1 is 225, the first one
  // refused.
  bad_props[0] = '\xE1';  // lc/lp/pb beyond their ranges
  EXPECT_FALSE(DecodeMem(bad_props, &out));

  // A tiny dictionary makes the stream's long distances invalid.
  std::string small_dict = packed;
  // The SDK raises a size of 0 to its minimum of 4096 bytes, and matches reaching further back are
  // rejected.
  small_dict[1] = small_dict[2] = small_dict[3] = small_dict[4] = '\0';
  EXPECT_FALSE(DecodeMem(small_dict, &out));

  // Without a checksum a flipped byte may still decode: then to exactly the size.
  std::mt19937 rng(99);
  int failures = 0;
  for (int i = 0; i < 200; ++i) {
    std::string bad = packed;
    // The offset skips the 13 header bytes, so the stored size stays intact and the length check
    // below holds.
    std::size_t at = 13 + rng() % (bad.size() - 13);
    // The mask is 1 to 255, never 0, so the byte really changes.
    bad[at] = static_cast<char>(bad[at] ^ (1 + rng() % 255));
    if (DecodeMem(bad, &out)) {
      EXPECT_EQ(data.size(), out.size());
    } else {
      ++failures;
    }
  }
  EXPECT_GT(failures, 0);

  // Garbage after the header.
  std::string garbage = packed.substr(0, 13) + RandomBytes(5000, 1);
  EXPECT_FALSE(DecodeMem(garbage, &out));
}

}  // namespace
