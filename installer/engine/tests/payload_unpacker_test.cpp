// The payload reader on real files: an ELF program with a signed payload made with zip
// and openssl, compared with unzip; PE layouts from the signing helpers; LZMA files from
// the build's coder and from xz.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "../../utils/tests/signing.h"
#include "file_coder.h"
#include "instengine/payload_unpacker.h"
#include "instutils/setup_utils.h"
#include "testkit/testkit.h"

using namespace Unpacker;
using setup::Utf8ToWide;
using testsign::Read;

using testsign::Write;

namespace {

int Sh(const std::string& cmd) { return testsign::Run(cmd); }

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string Header(const std::string& zip, int width = 4) {
  std::string h(1, char(width));
  uint64_t l = zip.size();
  for (int i = 0; i < width; ++i) h += char((l >> (8 * i)) & 0xFF);
  return h;
}

ByteReader Over(const std::string& b) {
  return [&b](uint64_t off, void* buf, size_t n) {
    if (off > b.size() || n > b.size() - off) return false;
    memcpy(buf, b.data() + off, n);
    return true;
  };
}

class Payload : public ::testing::Test {
 protected:
  void SetUp() override {
    stage = root / "stage";
    Sh("mkdir -p " + stage + "/top/a/bin " + stage + "/top/a/empty " + stage + "/top/b");
    Write(stage + "/top/a/readme.txt", "hello\n");
    Write(stage + "/top/a/bin/prog", "#!/bin/sh\necho hi\n");
    ::chmod((stage + "/top/a/bin/prog").c_str(), 0775);
    std::string big(700000, '\0');
    uint32_t x = 12345;
    for (auto& c : big) c = char((x = x * 1103515245u + 12345u) >> 24);
    Write(stage + "/top/a/big.bin", big);
    Write(stage + "/top/b/other", "other");
    zip = root / "p.zip";
    EXPECT_EQ(Sh("cd " + stage + " && zip -q -r " + zip + " top"), 0);
  }
  // The test's own ELF program with the zip behind it, signed by the pinned signer.
  std::string Installer(const std::string& zip_bytes, const std::string& name = "gwsetup",
                        const std::string& cert = "", const std::string& key = "") {
    std::string plain = root / (name + ".unsigned");
    Write(plain, Read("/bin/true") + Header(zip_bytes) + zip_bytes);
    std::string out = root / name;
    EXPECT_TRUE(testsign::SignTrailer(plain, out, cert.empty() ? testsign::Pinned() + "/signer.crt" : cert,
                                      key.empty() ? testsign::Pinned() + "/signer.key" : key));
    return out;
  }
  static std::string Tree(const std::string& dir) {
    return Output("cd " + dir + " && find . -printf '%P %y %m %s\\n' | sort");
  }
  testkit::TempRoot root;
  std::string stage, zip;
};

TEST_F(Payload, FolderMatchesUnzip) {
  std::string inst = Installer(Read(zip));
  Sh("mkdir -p " + root / "ref" + " && unzip -q " + zip + " -d " + root / "ref");
  // modes are masked by 0755
  ::chmod((root / "ref/top/a/bin/prog").c_str(), 0755);
  std::vector<ProgressData> seen;
  static std::vector<ProgressData>* sink;
  sink = &seen;
  ASSERT_TRUE(OverlayUnpackFolder(Utf8ToWide(inst), Utf8ToWide(root / "out/"), u"top/", [](ProgressData d) {
    sink->push_back(d);
  }, nullptr));
  EXPECT_EQ(Sh("diff -r " + root / "out" + " " + root / "ref/top"), 0);
  EXPECT_EQ(Tree(root / "out"), Tree(root / "ref/top"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().filesDone, seen.back().filesTotal);
  EXPECT_EQ(seen.back().bytesDone, seen.back().bytesTotal);
  EXPECT_EQ(seen.back().bytesTotal, 700000u + 6 + 18 + 5);
  // a second run overwrites in place; a folder name without "/" selects the same
  Write(root / "out/a/readme.txt", "changed");
  ASSERT_TRUE(OverlayUnpackFolder(Utf8ToWide(inst), Utf8ToWide(root / "out"), u"top", nullptr, nullptr));
  EXPECT_EQ(Read(root / "out/a/readme.txt"), "hello\n");
  // the archive cut out by its offsets passes unzip -t
  std::string all = Read(inst), tail = Read("/bin/true");
  uint32_t len = testsign::Get32(all, tail.size() + 1);
  Write(root / "cut.zip", all.substr(tail.size() + 5, len));
  EXPECT_EQ(Sh("unzip -tq " + root / "cut.zip"), 0);
}

TEST_F(Payload, Zip64AndSingleEntriesAndSizes) {
  std::string z64 = root / "z64.zip";
  ASSERT_EQ(Sh("cd " + stage + " && zip -q -r -fz " + z64 + " top"), 0);
  std::string inst = Installer(Read(z64));
  std::u16string from = Utf8ToWide(inst);
  EXPECT_TRUE(OverlayContainsEntry(from, u"top/a/readme.txt"));
  EXPECT_FALSE(OverlayContainsEntry(from, u"top/a/readme"));
  EXPECT_EQ(GetOverlayUnpackSize(from, u"a/", u"top"), 700000u + 6 + 18);
  EXPECT_EQ(GetOverlayUnpackSize(from, u"*", u"top"), 700000u + 6 + 18 + 5);
  EXPECT_EQ(GetOverlayUnpackSize(from, u"nothing", u"top"), 0u);
  ASSERT_TRUE(OverlayUnpackFile(from, Utf8ToWide(root / "one"), u"readme.txt", u"top/a"));
  EXPECT_EQ(Read(root / "one/readme.txt"), "hello\n");
  EXPECT_TRUE(OverlayUnpackFile(from, Utf8ToWide(root / "none"), u"missing", u"top/a"));
  EXPECT_NE(::access((root / "none/missing").c_str(), F_OK), 0);
  EXPECT_FALSE(OverlayUnpackFile(from, u"", u"x", u"top"));
  EXPECT_FALSE(OverlayUnpackFolder(from, u"", u"top", nullptr, nullptr));
}

TEST_F(Payload, BrokenSignatureWritesNothing) {
  std::string good = Read(Installer(Read(zip)));
  std::string foreign = testsign::Foreign();
  std::string elf = Read("/bin/true");
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  auto flip = [&](size_t at) { std::string b = good; b[at] ^= 1; return b; };
  cases.push_back({"byte of the program", flip(100)});
  cases.push_back({"byte of the payload", flip(elf.size() + 40)});
  cases.push_back({"byte of the trailer", flip(good.size() - 20)});
  cases.push_back({"appended bytes", good + "more"});
  cases.push_back({"unsigned", Read(root / "gwsetup.unsigned")});
  cases.push_back({"foreign subject", Read(Installer(Read(zip), "s", foreign + "/subject.crt", foreign + "/subject.key"))});
  cases.push_back({"foreign issuer", Read(Installer(Read(zip), "i", foreign + "/issuer.crt", foreign + "/issuer.key"))});
  for (const auto& c : cases) {
    std::string path = root / "bad";
    Write(path, c.bytes);
    std::u16string from = Utf8ToWide(path);
    EXPECT_FALSE(OverlayUnpackFolder(from, Utf8ToWide(root / "t"), u"top", nullptr, nullptr)) << c.what;
    EXPECT_FALSE(OverlayContainsEntry(from, u"top/a/readme.txt")) << c.what;
    EXPECT_EQ(GetOverlayUnpackSize(from, u"*", u"top"), 0u) << c.what;
    EXPECT_NE(::access((root / "t").c_str(), F_OK), 0) << c.what;
  }
}

TEST_F(Payload, HeaderEdges) {
  std::string elf = Read("/bin/true");
  std::string z = Read(zip);
  auto signed_file = [&](const std::string& body, const std::string& name) {
    Write(root / (name + ".u"), body);
    EXPECT_TRUE(testsign::SignTrailer(root / (name + ".u"), root / name, testsign::Pinned() + "/signer.crt",
                                      testsign::Pinned() + "/signer.key"));
    return Utf8ToWide(root / name);
  };
  // N = 0: an empty archive area, the zip library has no archive (-102)
  OverlayZipUnpacker n0(signed_file(elf + std::string(1, '\0') + z, "n0"));
  try {
    n0.ForEach([](const std::string&, const unz_file_info64_s&) { return false; });
    ADD_FAILURE();
  } catch (const ZipException& e) {
    EXPECT_EQ(e.code, -102);
    EXPECT_STREQ(e.what(), "Zip error: -102");
  }
  EXPECT_EQ(GetOverlayUnpackSize(signed_file(elf, "none"), u"*", u"top"), 0u);
  EXPECT_FALSE(OverlayContainsEntry(signed_file(elf + "\x09" + z, "n9"), u"top/b/other"));
  std::string nine = elf + "\x09" + std::string(9, '\1');
  try {
    uint64_t off;
    uint32_t len;
    GetOverlayZipInfo(elf.size(), Over(nine), &off, &len);
    ADD_FAILURE();
  } catch (const OverlayException& e) {
    EXPECT_EQ(e.code, 11u);
    EXPECT_EQ(e.message, "GetOverlayZipInfo failed: sizeofsize too big - 9");
  }
  try {
    GetOverlayOffset(64, Over(nine));
    ADD_FAILURE();
  } catch (const OverlayException& e) {
    EXPECT_EQ(e.message, "GetOverlayOffset failed: dwFileSize <= 0x40");
  }
  // an empty archive is an empty walk
  std::string empty("PK\x05\x06", 4);
  empty += std::string(18, '\0');
  std::u16string e = signed_file(elf + Header(empty) + empty, "empty");
  EXPECT_TRUE(OverlayUnpackFolder(e, Utf8ToWide(root / "e"), u"top", nullptr, nullptr));
  EXPECT_EQ(GetOverlayUnpackSize(e, u"*", u"top"), 0u);
  // 8-byte length field: only the low 32 bits count
  std::string h8 = Header(z, 8);
  h8[8] = 1;
  EXPECT_TRUE(OverlayContainsEntry(signed_file(elf + h8 + z, "n8"), u"top/b/other"));
}

TEST(PayloadLocator, ElfImages) {
  for (std::string path : {std::string("/bin/true"), std::string("/proc/self/exe")}) {
    std::string b = Read(path);
    EXPECT_EQ(ElfImageEnd(b.size(), Over(b)), b.size()) << path;
    EXPECT_EQ(GetOverlayOffset(b.size() + 10, Over(b + "0123456789")), b.size()) << path;
    // a truncated image is malformed
    std::string cut = b.substr(0, b.size() - 1);
    EXPECT_THROW(ElfImageEnd(cut.size(), Over(cut)), OverlayException) << path;
  }
}

TEST(PayloadLocator, PeLayouts) {
  testkit::TempRoot root;
  std::string pe = testsign::MakePe(false);
  std::string payload = "\x01\x03zip";
  EXPECT_EQ(PeOverlayOffset(pe.size(), Over(pe)), 0x400u);
  // signed, then appended: the payload follows the certificate table
  Write(root / "pe", pe);
  std::string cert = testsign::Pinned() + "/signer.crt", key = testsign::Pinned() + "/signer.key";
  ASSERT_TRUE(testsign::SignPe(root / "pe", root / "pe.s", cert, key));
  std::string s = Read(root / "pe.s");
  size_t dir = testsign::PeDirectory(s);
  ASSERT_EQ(testsign::Get32(s, dir), 0x400u);
  uint32_t table = testsign::Get32(s, dir + 4);
  std::string sa = s + payload;
  EXPECT_EQ(PeOverlayOffset(sa.size(), Over(sa)), 0x400u + table);
  // appended, then signed: the payload follows the sections
  Write(root / "pe.a", pe + payload);
  ASSERT_TRUE(testsign::SignPe(root / "pe.a", root / "pe.as", cert, key));
  std::string as = Read(root / "pe.as");
  EXPECT_EQ(PeOverlayOffset(as.size(), Over(as)), 0x400u);
  std::string nomz = pe;
  nomz[0] = 'X';
  EXPECT_EQ(GetOverlayOffset(nomz.size(), Over(nomz)), 0u);
  std::string nope = pe;
  nope[0x80] = 'X';
  EXPECT_EQ(GetOverlayOffset(nope.size(), Over(nope)), 0u);
}

// Archives with hostile names or content, written with Python's zipfile.
TEST_F(Payload, UnsafeEntriesFailTheCall) {
  struct Case {
    const char* what;
    const char* python;  // statements on z (a ZipFile)
  };
  const Case cases[] = {
      {"dot-dot", "z.writestr('top/../evil', 'x')"},
      {"absolute", "z.writestr('/top/evil', 'x')"},
      {"backslash", "z.writestr('top/a\\\\evil', 'x')"},
      {"double slash", "z.writestr('top//evil', 'x')"},
      {"bad utf-8", "z.writestr('top/QQ', 'x')"},
      {"link", "i=zipfile.ZipInfo('top/link'); i.create_system=3; i.external_attr=(0o120777<<16); "
               "z.writestr(i, '/etc/passwd')"},
  };
  for (const auto& c : cases) {
    std::string zpath = root / "bad.zip";
    ::unlink(zpath.c_str());
    std::string script = "import zipfile\nz=zipfile.ZipFile('" + zpath + "','w')\nz.writestr('top/ok','fine')\n" +
                         c.python + "\nz.close()\n";
    Write(root / "mk.py", script);
    ASSERT_EQ(Sh("python3 " + root / "mk.py"), 0) << c.what;
    if (std::string(c.what) == "bad utf-8") {
      std::string b = Read(zpath);
      for (size_t at; (at = b.find("top/QQ")) != std::string::npos;) b.replace(at, 6, "top/\xff\xfe");
      Write(zpath, b);
    }
    MemoryZipUnpacker z(Read(zpath));
    EXPECT_THROW(z.UnpackFolder("top", Utf8ToWide(root / "u"), nullptr, nullptr), ZipException) << c.what;
    EXPECT_NE(::access((root / "u").c_str(), F_OK), 0) << c.what;
    EXPECT_NE(::access((root / "evil").c_str(), F_OK), 0) << c.what;
  }
  // through the installer too
  std::string inst = Installer(Read(root / "bad.zip"));
  EXPECT_FALSE(OverlayUnpackFolder(Utf8ToWide(inst), Utf8ToWide(root / "u"), u"top", nullptr, nullptr));
}

TEST_F(Payload, CorruptEntryFailsAndRemovesWhatItMade) {
  // a stored entry with a flipped data byte: CRC error at its end
  Write(root / "mk.py", "import zipfile\nz=zipfile.ZipFile('" + root / "crc.zip" +
                            "','w')\nz.writestr('top/d/first','one')\nz.writestr('top/d/second','x'*1000)\nz.close()\n");
  ASSERT_EQ(Sh("python3 " + root / "mk.py"), 0);
  std::string b = Read(root / "crc.zip");
  size_t at = b.find(std::string(50, 'x'));
  ASSERT_NE(at, std::string::npos);
  b[at + 10] = 'y';
  MemoryZipUnpacker z(b);
  try {
    z.UnpackFolder("top", Utf8ToWide(root / "c"), nullptr, nullptr);
    ADD_FAILURE();
  } catch (const ZipException& e) {
    EXPECT_EQ(e.code, -105);
  }
  EXPECT_NE(::access((root / "c").c_str(), F_OK), 0);
  // a folder in the way that is a link is not followed
  Sh("mkdir -p " + root / "elsewhere " + root / "l");
  ::symlink((root / "elsewhere").c_str(), (root / "l/d").c_str());
  MemoryZipUnpacker z2(Read(zip));
  Write(root / "mk2.py", "import zipfile\nz=zipfile.ZipFile('" + root / "l.zip" +
                            "','w')\nz.writestr('top/d/f','one')\nz.close()\n");
  ASSERT_EQ(Sh("python3 " + root / "mk2.py"), 0);
  MemoryZipUnpacker z3(Read(root / "l.zip"));
  EXPECT_THROW(z3.UnpackFolder("top", Utf8ToWide(root / "l"), nullptr, nullptr), std::exception);
  EXPECT_NE(::access((root / "elsewhere/f").c_str(), F_OK), 0);
}

TEST_F(Payload, LzmaFiles) {
  std::string dir = root / "lz";
  Sh("mkdir -p " + dir + " && chmod 755 " + dir);
  std::string plain = dir + "/plain";
  std::string body(300000, '\0');
  uint32_t x = 777;
  for (auto& c : body) c = char((x = x * 1103515245u + 12345u) >> 24);
  for (int i = 0; i < 50000; ++i) body += "abc\n";
  Write(plain, body);
  ASSERT_EQ(QVN::LZMA::detail::CompressFile(plain.c_str(), (dir + "/u.lzma").c_str()), 0);
  std::string packed = Read(dir + "/u.lzma");
  std::u16string out = Utf8ToWide(root / "o/updsvc");
  auto put = [&](const std::string& bytes) {
    Write(dir + "/in", bytes);
    ::chmod((dir + "/in").c_str(), 0644);
    return Utf8ToWide(dir + "/in");
  };
  EXPECT_TRUE(LzmaUnpack(put(packed), out));
  EXPECT_EQ(Read(root / "o/updsvc"), Read(plain));
  ::unlink((root / "o/updsvc").c_str());
  EXPECT_TRUE(LzmaUnpack(put(std::string(1, '\0') + packed), out));
  EXPECT_EQ(Read(root / "o/updsvc"), Read(plain));
  // a dictionary larger than the output (here 4 GiB) is cut to the output's size
  std::string wide = packed;
  for (int i = 1; i <= 4; ++i) wide[i] = char(0xFF);
  ::unlink((root / "o/updsvc").c_str());
  EXPECT_TRUE(LzmaUnpack(put(wide), out));
  EXPECT_EQ(Read(root / "o/updsvc"), Read(plain));
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string size0 = packed.substr(0, 5) + std::string(8, '\0');
  std::string high = packed;
  high[9] = 1;
  Sh("xz --format=lzma -k " + plain + " && mv " + plain + ".lzma " + dir + "/xz.lzma");
  const Case cases[] = {
      {"size 0", size0},
      {"header only", packed.substr(0, 12)},
      {"empty", ""},
      {"truncated", packed.substr(0, packed.size() / 2)},
      {"high half of the size", high},
      {"xz-made (size unknown)", Read(dir + "/xz.lzma")},
  };
  for (const auto& c : cases) {
    ::unlink((root / "o/x").c_str());
    EXPECT_FALSE(LzmaUnpack(put(c.bytes), Utf8ToWide(root / "o/x"))) << c.what;
    EXPECT_NE(::access((root / "o/x").c_str(), F_OK), 0) << c.what;
  }
  // an output that cannot be written
  Write(root / "o/file", "");
  EXPECT_FALSE(LzmaUnpack(put(packed), Utf8ToWide(root / "o/file/sub")));
  // an input others may write, or in a folder others may write, is refused
  std::u16string in = put(packed);
  ::chmod((dir + "/in").c_str(), 0666);
  EXPECT_FALSE(LzmaUnpack(in, Utf8ToWide(root / "o/y")));
  ::chmod((dir + "/in").c_str(), 0644);
  ::chmod(dir.c_str(), 0777);
  EXPECT_FALSE(LzmaUnpack(in, Utf8ToWide(root / "o/y")));
  ::chmod(dir.c_str(), 0755);
  EXPECT_FALSE(LzmaUnpack(Utf8ToWide(dir + "/missing"), Utf8ToWide(root / "o/y")));
}

TEST_F(Payload, UtilitiesWalkerReadsRevisionFiles) {
  Sh("mkdir -p " + stage + "/zone/prod/comp");
  Write(stage + "/zone/prod/comp/revision.xml", "<file name=\"x64/a\" size=\"10\"/>\n<file name=\"b\" size=\"5\"/>\n");
  ASSERT_EQ(Sh("cd " + stage + " && zip -q -r " + zip + " zone"), 0);
  std::string inst = Installer(Read(zip));
  InstallOverlayWalker();
  auto sizes = setup::GetOverlayUnpackedProductsSize(Utf8ToWide(inst), false);
  EXPECT_EQ(sizes[u"prod"], 15u);
}

}  // namespace
