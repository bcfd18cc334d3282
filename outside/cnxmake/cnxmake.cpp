// cnxmake: URL category database files from URL lists.
//
//   cnxmake keygen PRIVATE.pem PUBLIC.pem [BITS]
//       a DSA key pair (p of BITS bits, 1024 unless given; q of 160 bits)
//   cnxmake build -n NAME -k PRIVATE.pem [-z] LIST OUTPUT
//       compiles LIST (UTF-8, one entry a line, empty lines skipped), puts
//       NAME into the header, signs the image and writes OUTPUT; -z writes
//       it gzip-compressed (name the file ".cnx.gz")
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "urlfilter/cnx_format.h"
#include "urlfilter/cnx_signing.h"
#include "urlfilter/url_parser.h"

namespace {

int Usage() {
  std::cerr << "usage: cnxmake keygen PRIVATE.pem PUBLIC.pem [BITS]\n"
               "       cnxmake build -n NAME -k PRIVATE.pem [-z] LIST OUTPUT\n";
  return 2;
}

bool ReadFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  content = s.str();
  return !in.bad();
}

bool WriteFile(const std::string& path, const std::string& content, bool secret) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  if (secret) ::chmod(path.c_str(), 0600);
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  return std::fclose(f) == 0 && ok;
}

int KeyGen(int argc, char** argv) {
  if (argc < 4 || argc > 5) return Usage();
  unsigned bits = argc == 5 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 1024;
  if (bits < 512 || bits > 8192) {
    std::cerr << "cnxmake: the key size must lie between 512 and 8192 bits\n";
    return 2;
  }
  std::string priv, pub, error;
  if (!urlf::MakeKeyPair(bits, priv, pub, error)) {
    std::cerr << "cnxmake: " << error << "\n";
    return 1;
  }
  if (!WriteFile(argv[2], priv, true) || !WriteFile(argv[3], pub, false)) {
    std::cerr << "cnxmake: the key files cannot be written\n";
    return 1;
  }
  return 0;
}

int Build(int argc, char** argv) {
  std::string name, keyPath;
  bool gzip = false;
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-n" && i + 1 < argc)
      name = argv[++i];
    else if (a == "-k" && i + 1 < argc)
      keyPath = argv[++i];
    else if (a == "-z")
      gzip = true;
    else
      rest.push_back(a);
  }
  if (rest.size() != 2 || keyPath.empty()) return Usage();
  std::string list, key;
  if (!ReadFile(rest[0], list)) {
    std::cerr << "cnxmake: cannot read " << rest[0] << "\n";
    return 1;
  }
  if (!ReadFile(keyPath, key)) {
    std::cerr << "cnxmake: cannot read " << keyPath << "\n";
    return 1;
  }
  std::vector<std::u16string> entries;
  std::istringstream lines(list);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::u16string entry;
    if (!urlf::AppendDecodedUtf8(entry, line.data(), line.size()) || entry.find(u'\0') != std::u16string::npos) {
      std::cerr << "cnxmake: " << rest[0] << ":" << number << ": not valid UTF-8 text\n";
      return 1;
    }
    entries.push_back(entry);
  }
  std::vector<std::uint8_t> image;
  urlf::CompileUrlList(entries, image, [&](const std::u16string& entry, const std::string& why) {
    std::cerr << "cnxmake: left out \"" << urlf::ToUtf8(entry).substr(0, 80) << "\": " << why << "\n";
  });
  if (!urlf::SetDatabaseName(image, name)) {
    std::cerr << "cnxmake: the name cannot be put into the header\n";
    return 1;
  }
  std::uint8_t signature[40];
  std::string error;
  if (!urlf::SignDatabaseImage(image, key, signature, error)) {
    std::cerr << "cnxmake: " << error << "\n";
    return 1;
  }
  image.insert(image.end(), signature, signature + 40);
  std::string bytes(image.begin(), image.end());
  if (!gzip) {
    if (!WriteFile(rest[1], bytes, false)) {
      std::cerr << "cnxmake: cannot write " << rest[1] << "\n";
      return 1;
    }
    return 0;
  }
  gzFile out = gzopen(rest[1].c_str(), "wb9");
  bool ok = out && gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size())) == static_cast<int>(bytes.size());
  if (out && gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    std::cerr << "cnxmake: cannot write " << rest[1] << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "keygen") return KeyGen(argc, argv);
  if (command == "build") return Build(argc, argv);
  return Usage();
}
