// Mail model speed against GMime 3, Python's email package and a memchr line scan (the
// floor), over the generated corpus passed through until about TOTAL MB (300 unless given):
// parse, index, address lists and the decoding of every leaf. Then two 100 MB messages (one
// base64 attachment; 10,000 small parts) through index, decoding, a part replacement and
// ApplyChanges, each in a child process: time and peak RSS as a multiple of the size.
//   mail_bench [total-MB] [big-MB]
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmime/gmime.h>

#include "testkit/testkit.h"
#include "mail/charset.h"
#include "mail/message.h"
#include "win/codepage.h"

namespace {

typedef std::chrono::steady_clock Clock;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}


// Answers every part clean, or (replace) the first part found as infected.
class BenchScanner : public mime::IMIMEScanner {
 public:
  // Works once: the check that acts on it clears it, so it has to be set again before each
  // replacement.
  bool replace = false;
  size_t bytes = 0;
  bool CheckForSpmAndFlt(const char*, std::uint64_t, std::u16string&, std::u16string&,
                         std::u16string&, std::u16string&, std::int32_t&,
                         std::int32_t&) override {
    return true;
  }
  // Counts the bytes of every part handed over. With replace set it also reports the part as
  // infected and supplies 64 bytes to put in its place.
  bool CheckForVrsAndFlt(const char*, std::uint64_t n, std::u16string&, std::vector<char>& changed,
                         std::int32_t& result, std::int32_t& action) override {
    bytes += n;
    if (replace) {
      replace = false;
      result = 1;
      action = 1;
      changed.assign(64, 'x');
    }
    return true;
  }
};

// Walks the index down to its leaves: the children of a multipart first, otherwise the enclosed
// message, otherwise the entity itself. Only leaves are passed to ScanPart, so containers add
// nothing to the scanner's byte count.
void ModelLeaves(Mail::CMessage& msg, const Mail::CMessageIndex& e, BenchScanner& s) {
  if (!e.parts().empty()) {
    for (const auto& p : e.parts()) ModelLeaves(msg, *p.index, s);
  } else if (e.enclosed()) {
    ModelLeaves(msg, *e.enclosed(), s);
  } else {
    msg.ScanPart(e, "x", false, &s);
  }
}

size_t Model(const std::string& data) {
  Mail::CMessage msg(data.data(), data.size());
  const auto& idx = msg.index();
  size_t n = idx.GetFrom().size() + idx.GetTo().size() + idx.GetCc().size();
  // The decoded text is dropped; the call is here for its cost.
  RodOdeda::DecodeHeaderText(idx.GetSubject());
  BenchScanner s;
  ModelLeaves(msg, idx, s);
  return n + s.bytes;
}

// Called by GMime for each object of a message. Multiparts and enclosed messages are not GMimePart
// and are passed over.
void GmimeLeaf(GMimeObject*, GMimeObject* part, gpointer user) {
  if (!GMIME_IS_PART(part)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return;
  // A null stream discards what is written but counts it, so the content is decoded without the
  // cost of storing it. It is owned here and released below; the content object is only borrowed
  // from the part.
  GMimeStream* out = g_mime_stream_null_new();
  g_mime_data_wrapper_write_to_stream(content, out);
  *static_cast<size_t*>(user) += GMIME_STREAM_NULL(out)->written;
  g_mime_part_get_filename(GMIME_PART(part));
  g_object_unref(out);
}

size_t Gmime(const std::string& data) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(
      data.data(), data.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  size_t n = 0;
  // The parser returns null when it cannot build a message; the mail then counts as 0.
  if (msg) {
    for (auto type : {GMIME_ADDRESS_TYPE_FROM, GMIME_ADDRESS_TYPE_TO, GMIME_ADDRESS_TYPE_CC})
      n += internet_address_list_length(g_mime_message_get_addresses(msg, type));
    g_mime_message_get_subject(msg);
    g_mime_message_foreach(msg, GmimeLeaf, &n);
    g_object_unref(msg);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return n;
}

// Counts line feeds, so a last line without one is not counted. After a final line feed p equals
// end, and memchr over zero bytes returns null, which ends the loop.
size_t LineScan(const std::string& data) {
  size_t lines = 0;
  const char* p = data.data();
  const char* end = p + data.size();
  while (const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
    ++lines;
    p = static_cast<const char*>(lf) + 1;
  }
  return lines;
}

// mb must be the size of all passes together, not of one, because the whole loop is timed.
double Throughput(const std::vector<std::string>& mails, size_t passes,
                  const std::function<size_t(const std::string&)>& f, double mb) {
  // The volatile sum uses every result, so the compiler cannot leave out calls to f.
  volatile size_t sink = 0;
  auto t0 = Clock::now();
  for (size_t i = 0; i < passes; ++i)
    for (const auto& m : mails) sink = sink + f(m);
  return mb / Since(t0);
}

struct Child {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

Child InChild(const std::function<int()>& body) {
  Child c;
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  // _exit skips the flushing of stdio, so text still buffered in the parent is not printed a
  // second time by the child.
  if (pid == 0) ::_exit(body());
  int status = 0;
  struct rusage ru {};
  // wait4 reports the usage of this one child. When the fork or the wait fails, the result goes
  // back with ok still false.
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return c;
  c.seconds = Since(t0);
  // Linux gives ru_maxrss in kilobytes.
  c.peak_kb = ru.ru_maxrss;
  c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return c;
}

std::string BigAttachment(size_t mb) {
  // Base64 turns 3 bytes into 4, so 75 MB of raw data make about 100 MB of text.
  std::string raw(mb * 1024 * 1024 * 3 / 4, '\0');
  unsigned x = 31;
  // A linear congruential generator with a fixed seed: the content is the same in every run. The
  // top byte is used because the low bits of such a generator repeat after short periods.
  for (char& c : raw) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::string b64;
  // The closing boundary is appended directly to this text, so the encoded text has to end with a
  // line break for the boundary to start a line.
  RodOdeda::Base64Encode(b64, raw.data(), raw.size());
  return "From: a@b.example\r\nTo: c@d.example\r\nSubject: big\r\n"
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
         "hello\r\n--B\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         b64 + "--B--\r\n";
}

std::string ManyParts(size_t mb, size_t parts) {
  // For 100 MB and 10000 parts this is 10485 bytes. The body is filled with whole lines up to at
  // least that, and the part headers come on top, so the message ends up somewhat larger than mb.
  const size_t each = mb * 1024 * 1024 / parts;
  std::string msg = "From: a@b.example\r\nSubject: many\r\nContent-Type: multipart/mixed; boundary=P\r\n\r\n";
  std::string body;
  for (size_t i = 0; body.size() < each; ++i) body += "line " + std::to_string(i) + " of a small part\r\n";
  for (size_t i = 0; i < parts; ++i)
    msg += "--P\r\nContent-Type: text/plain; name=\"p" + std::to_string(i) + ".txt\"\r\n\r\n" + body;
  return msg + "--P--\r\n";
}

// The exit code of the child: 0 when the message got smaller.
int BigRun(const std::string& data) {
  mime::CMimeMsg msg(data.data(), data.size(), nullptr);
  BenchScanner s;
  s.replace = true;
  // The last leaf is replaced: the attachment, or the last small part.
  const auto& idx = msg.message()->index();
  // The first walk only decodes, so every leaf is read once before anything is changed.
  s.replace = false;
  ModelLeaves(*msg.message(), idx, s);
  // Looks one level down, which is enough for the two generated messages.
  const auto& last = idx.parts().empty() ? idx : *idx.parts().back().index;
  s.replace = true;
  msg.message()->ScanPart(last, "x", false, &s);
  msg.message()->ApplyChanges();
  // The 64 bytes of the replacement are far fewer than the part they stand for, so a result that
  // is not smaller means the change did not take effect.
  return msg.message()->data().size() < data.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const double total_mb = argc > 1 ? std::atof(argv[1]) : 300;
  const size_t big_mb = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 100;
  char dir_template[] = "/tmp/mail_bench.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string src = VXL_SOURCE_DIR;
  const std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  if (std::system((py + " " + src + "/filters/mail/model/tests/crosscheck/make_corpus.py " + dir +
                   " --scale 40").c_str()) != 0)
    return 1;
  std::vector<std::string> mails;
  size_t bytes = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The length is checked first because compare throws when its start lies beyond the end of the
    // name, as it would for "." and "..".
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".eml") != 0) continue;
    mails.push_back(testkit::ReadFile(dir + "/" + name));
    bytes += mails.back().size();
  }
  ::closedir(d);
  // Rounded down and then one more, so at least the requested amount is processed: 300 MB over a 7
  // MB corpus gives 42 + 1 passes, 301 MB.
  const size_t passes = static_cast<size_t>(total_mb * 1024 * 1024 / bytes) + 1;
  const double mb = static_cast<double>(bytes) * passes / (1024 * 1024);
  std::printf("corpus: %zu mails, %.1f KB, %zu passes, %.0f MB\n", mails.size(), bytes / 1024.0,
              passes, mb);

  // GMime has to be initialised before any other call to it. Both calls come before the first
  // timed run, so their cost is charged to no row.
  g_mime_init();
  GetACP();
  const double floor = Throughput(mails, passes, LineScan, mb);
  const double model = Throughput(mails, passes, Model, mb);
  const double gmime = Throughput(mails, passes, Gmime, mb);
  double python = 0;
  {
    const size_t py_passes = passes / 10 + 1;  // Python is slow: fewer passes, same measure
    FILE* p = ::popen((py + " " + src + "/bench/mail/python_bench.py " + dir + " " +
                       std::to_string(py_passes)).c_str(), "r");
    double secs = 0;
    // The script has to print its seconds first. Without a positive number python stays 0, and the
    // table then shows 0 instead of dividing by it.
    if (p && std::fscanf(p, "%lf", &secs) == 1 && secs > 0)
      python = static_cast<double>(bytes) * py_passes / (1024 * 1024) / secs;
    if (p) ::pclose(p);
  }
  std::printf("%-28s %10s %12s\n", "parse+index+decode", "MB/s", "model/other");
  std::printf("%-28s %10.1f %12s\n", "model", model, "1.00");
  std::printf("%-28s %10.1f %12.2f\n", "GMime 3", gmime, model / gmime);
  std::printf("%-28s %10.1f %12.2f\n", "Python email", python, python > 0 ? model / python : 0);
  std::printf("%-28s %10.1f %12.2f\n", "memchr line scan (floor)", floor, model / floor);

  std::printf("\n%-34s %8s %10s %14s\n", "big message", "MB", "seconds", "peak RSS/size");
  for (int kind = 0; kind < 2; ++kind) {
    // Built in the parent, before the clock in InChild starts, so generating the message is not
    // part of the time.
    const std::string data = kind == 0 ? BigAttachment(big_mb) : ManyParts(big_mb, 10000);
    const double size_mb = data.size() / (1024.0 * 1024.0);
    Child c = InChild([&] { return BigRun(data); });
    // The child inherits the parent's pages of `data`; its peak counts the message once.
    std::printf("%-34s %8.1f %10.2f %14.2f%s\n",
                kind == 0 ? "one base64 attachment" : "10,000 small parts", size_mb, c.seconds,
                c.peak_kb / 1024.0 / size_mb, c.ok ? "" : "  (failed)");
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
