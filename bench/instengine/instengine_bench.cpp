// The updater output parser on a 64 KiB block of progress lines (it runs on every pipe
// read) against a plain split of the same block into lines, and the product catalogue's
// load plus 100 identifications against pugixml's parse of the document alone.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "instengine/compatibility_info.h"
#include "instengine/updater_run.h"

namespace {

// Every seventh line, starting with the first, is an operation line and the rest are counters; i =
// 1 gives component_current=2 and current_step=2. The limit counts UTF-16 units, not bytes, and is
// tested between lines, so the block always ends with a complete line.
setup::wstr Block() {
  setup::wstr block;
  int i = 0;
  while (block.size() < 64 * 1024) {
    std::string line = (i % 7 == 0) ? "operation=update\n"
                                    : "components_total=40;component_current=" + std::to_string(i % 40 + 1) +
                                          ";total_steps=100;current_step=" + std::to_string(i % 100 + 1) + "\n";
    block.append(line.begin(), line.end());
    ++i;
  }
  return block;
}

// The block is built before the timed loop. Each pass parses into a new UpdaterProgress, so
// nothing carries over from the pass before.
void BM_ParseOutput(benchmark::State& state) {
  const setup::wstr block = Block();
  for (auto _ : state) {
    setup::UpdaterProgress r;
    setup::ParseOutput(block, &r);
    benchmark::DoNotOptimize(r.numbers[0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size() * sizeof(char16_t)));
}
BENCHMARK(BM_ParseOutput);

// Baseline that copies every line into its own string. As the block ends in a newline, the last
// piece is empty: "a\nb\n" would give "a", "b" and "".
void BM_SplitLines(benchmark::State& state) {
  const setup::wstr block = Block();
  for (auto _ : state) {
    std::vector<setup::wstr> lines;
    size_t begin = 0;
    while (true) {
      size_t end = block.find(u'\n', begin);
      lines.push_back(block.substr(begin, end == setup::wstr::npos ? setup::wstr::npos : end - begin));
      if (end == setup::wstr::npos) break;
      begin = end + 1;
    }
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size() * sizeof(char16_t)));
}
BENCHMARK(BM_SplitLines);

// Reads the raw bytes through stream buffer iterators, which skip no whitespace.
std::vector<uint8_t> Catalogue() {
  std::ifstream in(VXL_BENCH_COMPATIBILITY_XML, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file is read once, outside the timing; each pass builds the keeper anew from memory and then
// makes 100 lookups. The three records take turns, giving 34 calls for isa and 33 each for old and
// none.
void BM_CatalogueLoadAndIdentify(benchmark::State& state) {
  const std::vector<uint8_t> bytes = Catalogue();
  setup::ProductInfo isa;
  isa.setup = u"Vexlor for ROR eda ZAR";
  isa.compatibleVersion = u"9";
  isa.params = {{u"ProductGUID", u"{91AF32B2-7F51-46C5-B15E-1FD9EE7F1D3D}"},
                {u"UpgradeCode", u"{C9D84AC1-3D06-4011-B849-6A81DBB2F2C7}"},
                {u"SetupVersion", u"11.0.3.1"}};
  setup::ProductInfo old;
  old.guid = u"{85067972-F331-418C-BFFB-F6B64D599BF3}";
  setup::ProductInfo none;
  none.setup = u"Something Else";
  const setup::ProductInfo* records[] = {&isa, &old, &none};
  for (auto _ : state) {
    setup::Compatibility::InfoKeeper k(bytes);
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(k.IdentifyProduct(*records[i % 3]));
  }
}
BENCHMARK(BM_CatalogueLoadAndIdentify);

// load_buffer parses a private copy, so the same const bytes serve every pass. The copy is part of
// the measured time.
void BM_PugixmlParseOnly(benchmark::State& state) {
  const std::vector<uint8_t> bytes = Catalogue();
  for (auto _ : state) {
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer(bytes.data(), bytes.size()));
  }
}
BENCHMARK(BM_PugixmlParseOnly);

}  // namespace
BENCHMARK_MAIN();
