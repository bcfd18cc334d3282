// Anti-spam list import: 10,000 and 100,000 lines read into the two lists (each entry
// looked up in the folded set), against cutting the same text into lines alone. The
// stored form of the lists is timed too, against copying the same number of bytes.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "adminconsole/policy/bwllists.h"
#include "split.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double BestMs(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (ms < best) best = ms;
  }
  return best;
}

std::string ListFile(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i)
    text += (i % 3 ? "-sender" : "+Friend") + std::to_string(i) + "@example" + std::to_string(i % 97) + ".com\r\n";
  return text;
}

}  // namespace

int main() {
  for (int lines : {10000, 100000}) {
    const std::string text = ListFile(lines);
    volatile std::size_t sink = 0;
    double split = BestMs(5, [&] {
      std::vector<std::string> pieces;
      sink = sink + QVN::WC::SplitList(text, "\r\n", pieces, true);
    });
    double import = BestMs(5, [&] {
      ADMIN_WC::BWLLists l;
      sink = sink + l.AddText(text);
      l.SortBoth();
    });
    ADMIN_WC::BWLLists l;
    l.AddText(text);
    double stored = BestMs(5, [&] { sink = sink + l.StoredForm().size(); });
    double copy = BestMs(5, [&] {
      std::string c(text);
      sink = sink + c.size();
    });
    std::printf("import %6d lines: %8.2f ms, split alone %8.2f ms, ratio %.2f (per line %.0f ns)\n", lines,
                import, split, import / split, import * 1e6 / lines);
    std::printf("stored form %6d entries: %8.2f ms, copy of the bytes %8.2f ms, ratio %.2f\n", lines, stored,
                copy, stored / copy);
  }
  return 0;
}
