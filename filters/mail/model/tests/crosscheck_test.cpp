// The model's view of a generated corpus against Python's email package: content types,
// boundaries, header names, decoded subjects, address lists, and the name and hash of
// every decoded leaf. Differences made on purpose stand in one table below.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <dirent.h>
#include <fnmatch.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "mail/charset.h"
#include "mail/message.h"
#include "testkit/testkit.h"
#include "win/codepage.h"

namespace {

// Differences between the two dumps that the model makes on purpose: a key whose values
// differ is accepted when an entry matches its file and key (shell patterns).
struct Difference {
  // Shell pattern for the corpus file's name: "*-plain.eml" covers each file whose name ends in
  // "-plain.eml".
  const char* file;
  // Shell pattern for the key without its file name, such as "r|to" for the To field of the
  // outermost message.
  const char* key;
  const char* reason;
};

// An entry must excuse at least one real difference per run; the last loop of the test fails on
// one that excuses none.
const Difference kDifferences[] = {
    {"*-plain.eml", "r|to",
     "a domain literal's domain is its content without the brackets, as the address "
     "grammar defines it; Python keeps \"[...]\" in the address"},
    {"*-plain.eml", "r|cc",
     "comments are taken out of an address field before the address grammar reads it, so "
     "they are no part of the display name; Python appends them to the name"},
};

// Applied to the model's side before comparing (also differences on purpose):
// - A part of a multipart keeps the line end before the next delimiter (its range ends at
//   the "--"); Python gives that line end to the delimiter. So a leaf inside a multipart
//   that is not base64 (whose decoder skips line ends anyway) drops one final line end.
// - White space runs in texts become one space on both sides: the header-value grammar
//   reduces them so by design.

std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Returns the command's standard output. If popen fails the result is just an empty string with no
// failure recorded, so callers must check that they got something.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the child and gives its wait status; 0 means it exited normally with code 0.
  // A failure is recorded, but the output read so far is still returned.
  EXPECT_EQ(0, pclose(p)) << command;
  return out;
}

std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  vxl::WideToCodePage(CP_UTF8, text, &out);
  return out;
}

// A run of white space is only remembered, and written as one space when another character
// follows, so runs at either end vanish: " a \r\n b " gives "a b". The result also holds no tab or
// line end, which the line format of Emit relies on.
std::string Norm(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Changes ASCII letters only, whatever the locale; media types compare without regard to case.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Stands in for a real scanner to capture the name and decoded bytes ScanPart hands over. It
// leaves result and action as they came, so it reports no finding.
class LastPart : public mime::IMIMEScanner {
 public:
  // Tells a leaf that was never handed over from one handed over with no bytes.
  bool called = false;
  std::u16string name;
  std::string data;
  bool CheckForSpmAndFlt(const char*, std::uint64_t, std::u16string&, std::u16string&,
                         std::u16string&, std::u16string&, std::int32_t&,
                         std::int32_t&) override {
    return true;
  }
  bool CheckForVrsAndFlt(const char* d, std::uint64_t n, std::u16string& part_name,
                         std::vector<char>&, std::int32_t&, std::int32_t&) override {
    called = true;
    name = part_name;
    data.assign(d, n);
    return true;
  }
};

class ModelDump {
 public:
  ModelDump(const std::string& file, std::vector<std::string>* lines) : file_(file), lines_(lines) {}

  // Visits an entity and all below it, depth first. `path` makes the keys unique and gains ".m" at
  // an enclosed message; `name` follows the part numbering, which an enclosed message does not
  // extend. The first part of a message enclosed in the root's second part has path "r.1.m.0" and
  // name "1.0".
  void Walk(Mail::CMessage& msg, const Mail::CMessageIndex& e, const std::string& path,
            const std::string& name, bool in_multipart) {
    const bool has_type = e.FindHeader("content-type") != nullptr;
    // "-" records that the field is absent, so a type assumed by default can't pass for a written
    // one.
    Emit(path + "|type", has_type ? Lower(e.media_type()) + "/" + Lower(e.media_subtype()) : "-");
    std::string names;
    // Names stay in message order with repeats kept, so a reordered or lost field shows up as a
    // difference.
    for (const auto& h : e.headers()) names += (names.empty() ? "" : ",") + h.name;
    Emit(path + "|headers", names);
    if (e.FindHeader("subject")) Emit(path + "|subject", Norm(Utf8(RodOdeda::DecodeHeaderText(e.GetSubject()))));
    if (e.FindHeader("from")) Emit(path + "|from", Addresses(e.GetFrom()));
    if (e.FindHeader("to")) Emit(path + "|to", Addresses(e.GetTo()));
    if (e.FindHeader("cc")) Emit(path + "|cc", Addresses(e.GetCc()));
    if (!e.parts().empty()) {
      Emit(path + "|boundary", e.boundary());
      for (size_t k = 0; k < e.parts().size(); ++k)
        Walk(msg, *e.parts()[k].index, path + "." + std::to_string(k),
             name.empty() ? std::to_string(k) : name + "." + std::to_string(k), true);
      return;
    }
    if (e.enclosed()) {
      // The enclosed message is not itself a direct part of a multipart, so the line end rule
      // below is switched off for it.
      Walk(msg, *e.enclosed(), path + ".m", name, false);
      return;
    }
    LastPart scanner;
    // The name passed is ".TEXT" for a message without parts and "0.TEXT" for a first part. The
    // key below uses the name the scanner received, which can be the part's own file name.
    EXPECT_TRUE(msg.ScanPart(e, name + ".TEXT", false, &scanner)) << file_ << " " << path;
    if (!scanner.called) return;
    std::string data = scanner.data;
    if (in_multipart && RodOdeda::ContentTransferEncodingCode(e.GetContentTransferEncoding()) !=
                            RodOdeda::ContentTransferEncoding::Base64) {
      // One line end at most goes: "a\r\n\r\n" becomes "a\r\n", since the earlier one belongs to
      // the content.
      if (data.size() >= 2 && data.compare(data.size() - 2, 2, "\r\n") == 0)
        data.resize(data.size() - 2);
      else if (!data.empty() && data.back() == '\n')
        data.pop_back();
    }
    Emit("leaf|" + Norm(Utf8(scanner.name)), Sha256(data));
  }

 private:
  std::string Addresses(const Mail::AddressList& list) {
    std::string out;
    for (const auto& a : list) {
      if (a.localpart.empty() && a.domain.empty()) continue;  // group name, group end
      if (!out.empty()) out += "; ";
      out += Norm(Utf8(RodOdeda::DecodeHeaderText(a.fullname))) + " <" + a.localpart + "@" +
             a.domain + ">";
    }
    return out;
  }
  // One record per line, split again by Parse at its first two tabs. A line end in a value would
  // cut the record short.
  void Emit(const std::string& key, const std::string& value) {
    lines_->push_back(file_ + "\t" + key + "\t" + value);
  }
  std::string file_;
  // Borrowed from the caller and shared by the dumps of all files; it must outlive this object.
  std::vector<std::string>* lines_;
};

typedef std::map<std::string, std::string> Dump;  // "file\tkey" -> value

Dump Parse(const std::string& text) {
  Dump d;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // With no tab at all, npos + 1 wraps to 0 and the second search fails too, so lines with fewer
    // than two tabs are skipped.
    size_t t2 = line.find('\t', line.find('\t') + 1);
    if (t2 == std::string::npos) continue;
    // A repeated key keeps its last value, so two leaves of one file with the same name count as
    // one. Both dumps pass through here and are treated alike.
    d[line.substr(0, t2)] = line.substr(t2 + 1);
  }
  return d;
}

TEST(MailCrossCheck, ModelAgreesWithPythonsEmailPackage) {
  testkit::TempRoot root;
  vxl::ReloadAnsiCodePage();
  const std::string dir = std::string(VXL_SOURCE_DIR) + "/filters/mail/model/tests/crosscheck";
  const std::string corpus = root / "corpus";
  RunCommand(Python() + " " + dir + "/make_corpus.py " + corpus + " --scale 3");
  const Dump python = Parse(RunCommand(Python() + " " + dir + "/dump_email.py " + corpus));
  // Stops here if the script yielded little or nothing, before the model is compared with an empty
  // dump.
  ASSERT_GT(python.size(), 100u);

  std::vector<std::string> lines;
  DIR* d = opendir(corpus.c_str());
  ASSERT_NE(nullptr, d);
  std::vector<std::string> files;
  while (dirent* ent = readdir(d))
    if (std::string(ent->d_name).size() > 4 && std::string(ent->d_name).find(".eml") != std::string::npos)
      files.push_back(ent->d_name);
  closedir(d);
  // Tied to what make_corpus.py writes at this scale; a change to either may need a new count. The
  // order readdir gives doesn't matter, as the results end up in sorted maps.
  ASSERT_EQ(24u, files.size());
  for (const auto& f : files) {
    const std::string bytes = testkit::ReadFile(corpus + "/" + f);
    Mail::CMessage msg(bytes.data(), bytes.size());
    ModelDump(f, &lines).Walk(msg, msg.index(), "r", "", false);
  }
  std::string joined;
  for (const auto& l : lines) joined += l + "\n";
  const Dump model = Parse(joined);
  // Not fatal, so the loop below can still name the keys. A key found on one side only can upset
  // this count even when the table accepts it.
  EXPECT_EQ(python.size(), model.size());

  // The union of both key sets, so a key that one side lacks is reported as "<missing>" instead of
  // being passed over.
  std::set<std::string> keys;
  for (const auto& kv : python) keys.insert(kv.first);
  for (const auto& kv : model) keys.insert(kv.first);
  // Holds addresses of table entries, which works because the loops over kDifferences take each
  // entry by reference.
  std::set<const Difference*> used;
  int differences = 0;
  for (const auto& key : keys) {
    auto p = python.find(key);
    auto m = model.find(key);
    const std::string pv = p == python.end() ? "<missing>" : p->second;
    const std::string mv = m == model.end() ? "<missing>" : m->second;
    if (pv == mv) continue;
    const std::string file = key.substr(0, key.find('\t'));
    const std::string k = key.substr(key.find('\t') + 1);
    const Difference* known = nullptr;
    for (const auto& diff : kDifferences)
      if (fnmatch(diff.file, file.c_str(), 0) == 0 && fnmatch(diff.key, k.c_str(), 0) == 0)
        known = &diff;
    if (known) {
      used.insert(known);
      continue;
    }
    ++differences;
    ADD_FAILURE() << file << " " << k << "\n  python: " << pv << "\n  model:  " << mv;
  }
  EXPECT_EQ(0, differences);
  // Keeps the table honest: once the two sides agree on an entry's keys, it must be removed, or it
  // could hide a later regression.
  for (const auto& diff : kDifferences)
    EXPECT_TRUE(used.count(&diff)) << "no longer differs: " << diff.file << " " << diff.key;
}

}  // namespace
