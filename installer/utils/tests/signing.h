// Signing material of the tests: the build's signing folder (the pinned identity) and
// foreign certificates made once per build tree; PE files written from scratch; the
// signers (osslsigncode for PE, openssl cms for the trailer form).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsign {

inline int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::string Pinned() { return VXL_TEST_SIGNING_FOLDER; }

inline std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void Write(const std::string& p, const std::string& b) { std::ofstream(p, std::ios::binary) << b; }

// Foreign material: "subject" (pinned CA, other subject), "issuer" (other CA, pinned
// subject), "samename" (a CA with the pinned CA's Name and another key, pinned subject).
// Each is <dir>/<what>.crt and .key; <dir>/<what>-ca.crt for the CAs.
inline std::string Foreign() {
  std::string dir = std::string(VXL_TEST_CERT_FOLDER);
  ::mkdir(dir.c_str(), 0755);
  int lock = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ::flock(lock, LOCK_EX);
  if (::access((dir + "/done").c_str(), F_OK) != 0) {
    std::string p = Pinned();
    std::string subj = "\"/C=DE/O=Vexlor Development/CN=Vexlor Development Code Signing\"";
    std::string ca_subj = "\"/C=DE/O=Vexlor Development/CN=Vexlor Development CA\"";
    std::string ext = dir + "/ext";
    Write(ext, "basicConstraints=CA:FALSE\nextendedKeyUsage=codeSigning\n");
    auto leaf = [&](const std::string& name, const std::string& s, const std::string& ca, const std::string& cakey) {
      Run("cd " + dir + " && openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
          ".csr -subj " + s + " && openssl x509 -req -in " + name + ".csr -CA " + ca + " -CAkey " + cakey +
          " -CAcreateserial -out " + name + ".crt -days 3650 -sha256 -extfile " + ext);
    };
    auto root = [&](const std::string& name, const std::string& s) {
      Run("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name + "-ca.key -out " + name +
          "-ca.crt -days 3650 -sha256 -subj " + s + " -addext basicConstraints=critical,CA:TRUE");
    };
    leaf("subject", "\"/C=DE/O=Someone Else/CN=Other Signing\"", p + "/ca.crt", p + "/ca.key");
    root("issuer", "\"/C=DE/O=Other/CN=Other CA\"");
    leaf("issuer", subj, "issuer-ca.crt", "issuer-ca.key");
    root("samename", ca_subj);
    leaf("samename", subj, "samename-ca.crt", "samename-ca.key");
    Write(dir + "/done", "");
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return dir;
}

inline void Put16(std::string& b, size_t o, uint16_t v) { b[o] = char(v & 0xFF); b[o + 1] = char(v >> 8); }
inline void Put32(std::string& b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = char((v >> (8 * i)) & 0xFF);
}
inline uint32_t Get32(const std::string& b, size_t o) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[o + i])) << (8 * i);
  return v;
}

// A small PE32 or PE32+ file: headers in 0x200 bytes, one section of 0x200 bytes.
inline std::string MakePe(bool plus, size_t extra_tail = 0) {
  std::string b(0x400 + extra_tail, '\0');
  Put16(b, 0, 0x5A4D);
  Put32(b, 60, 0x80);
  size_t pe = 0x80;
  b.replace(pe, 4, std::string("PE\0\0", 4));
  Put16(b, pe + 4, plus ? 0x8664 : 0x14C);
  Put16(b, pe + 6, 1);
  uint16_t opt = plus ? 240 : 224;
  Put16(b, pe + 20, opt);
  Put16(b, pe + 22, 0x0102);
  size_t o = pe + 24;
  Put16(b, o, plus ? 0x20B : 0x10B);
  Put32(b, o + 4, 0x200);   // SizeOfCode
  Put32(b, o + 16, 0x1000); // AddressOfEntryPoint
  Put32(b, o + 20, 0x1000); // BaseOfCode
  if (plus) {
    Put32(b, o + 24, 0x00400000);
  } else {
    Put32(b, o + 28, 0x00400000);
  }
  Put32(b, o + 32, 0x1000);  // SectionAlignment
  Put32(b, o + 36, 0x200);   // FileAlignment
  Put16(b, o + 40, 6);       // OS version
  Put16(b, o + 48, 6);       // subsystem version
  Put32(b, o + 56, 0x2000);  // SizeOfImage
  Put32(b, o + 60, 0x200);   // SizeOfHeaders
  Put16(b, o + 68, 3);       // console
  Put32(b, o + (plus ? 108 : 92), 16);
  size_t sec = o + opt;
  b.replace(sec, 5, ".text");
  Put32(b, sec + 8, 0x200);
  Put32(b, sec + 12, 0x1000);
  Put32(b, sec + 16, 0x200);
  Put32(b, sec + 20, 0x200);
  Put32(b, sec + 36, 0x60000020);
  for (size_t i = 0x200; i < 0x400; ++i) b[i] = char(0xC3 ^ (i & 0x3F));
  for (size_t i = 0x400; i < b.size(); ++i) b[i] = char(i * 7);
  return b;
}

// Table entry (offset, size) of a PE file.
inline size_t PeDirectory(const std::string& b) {
  uint32_t lfanew = Get32(b, 60);
  bool plus = uint8_t(b[lfanew + 24]) == 0x0B && uint8_t(b[lfanew + 25]) == 0x02;
  return lfanew + (plus ? 168 : 152);
}

inline bool SignPe(const std::string& in, const std::string& out, const std::string& cert, const std::string& key,
                   const std::string& hash = "sha256") {
  ::unlink(out.c_str());
  return Run("osslsigncode sign -certs '" + cert + "' -key '" + key + "' -h " + hash + " -in '" + in + "' -out '" +
             out + "'") == 0;
}

// The trailer form: a detached CMS signature, then DER, its length and the mark.
inline bool SignTrailer(const std::string& in, const std::string& out, const std::string& cert,
                        const std::string& key, const std::string& extra = "") {
  std::string der = out + ".der";
  if (Run("openssl cms -sign -binary -md sha256 -in '" + in + "' -signer '" + cert + "' -inkey '" + key +
          "' -outform DER -out '" + der + "' " + extra) != 0)
    return false;
  std::string sig = Read(der);
  std::string len(4, '\0');
  Put32(len, 0, uint32_t(sig.size()));
  Write(out, Read(in) + sig + len + "VXLSIGN1");
  ::chmod(out.c_str(), 0755);
  ::unlink(der.c_str());
  return true;
}

}  // namespace testsign
