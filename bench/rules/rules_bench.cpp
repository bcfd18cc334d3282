// IsFiltered per object with trees of 1, 10 and 100 rules, each as a ratio to
// a hand-written loop doing the same matches on the same records in the same
// run:
//   the loaded tree alone (built in memory, evaluated once per object);
//   through the components host, the tree read from the store per check.
// Every rule is a CONTAIN on the file name or a MATCH on the subject, none
// matching, OR-ed together so that every rule is evaluated.
#include <boost/regex.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "component_fixture.h"
#include "rules/conditions.h"
#include "rules/filter.h"
#include "testkit/store.h"
#include "support/wildcard.h"

using Clock = std::chrono::steady_clock;
using namespace componenttest;

namespace {

template <class F>
double PerOp(int n, F&& f) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

void Report(const std::string& what, double ours, double base) {
  std::printf("%-48s %10.2f us   hand-written %10.2f us   ratio %6.2f\n", what.c_str(), ours, base,
              base > 0 ? ours / base : 0.0);
}

std::u16string Pattern(int i) { return u"nomatch" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)); }

std::unique_ptr<filtering::condition> Tree(int rules, const std::u16string& file, const std::u16string& subject) {
  std::unique_ptr<filtering::condition> root;
  for (int i = 0; i < rules; ++i) {
    std::unique_ptr<filtering::condition> leaf;
    if (i % 2 == 0)
      leaf = std::make_unique<filtering::contain<std::u16string>>(file, Pattern(i));
    else
      leaf = std::make_unique<filtering::match<std::u16string>>(subject, u"*" + Pattern(i));
    if (!root)
      root = std::move(leaf);
    else
      root = std::make_unique<filtering::complex_condition>(root.release(), leaf.release(), new filtering::or_());
  }
  return std::make_unique<filtering::simple_condition>(root.release(), new filtering::is());
}

// The same matches, written out: a compiled expression per contain, the
// wildcard matcher per match.
bool HandWritten(int rules, const std::wstring& file, const std::u16string& subject) {
  bool any = false;
  for (int i = 0; i < rules && !any; ++i) {
    if (i % 2 == 0) {
      const std::u16string p = Pattern(i);
      const boost::wregex e(std::wstring(p.begin(), p.end()), boost::regex::perl | boost::regex::icase);
      any = boost::regex_search(file, e);
    } else {
      any = QVN::StringHelpers::WildcardMatch(u"*" + Pattern(i), subject, true);
    }
  }
  return any;
}

}  // namespace

int main() {
  const std::u16string file = u"quarterly-report-final.pdf";
  const std::u16string subject = u"Re: the figures for the third quarter";
  const std::wstring wfile(file.begin(), file.end());
  for (int rules : {1, 10, 100}) {
    const int n = rules == 100 ? 2000 : 20000;
    double base = PerOp(n, [&](int) { HandWritten(rules, wfile, subject); });
    double tree = PerOp(n, [&](int) {
      auto t = Tree(rules, file, subject);
      (*t)();
    });
    Report("loaded tree, " + std::to_string(rules) + " rules", tree, base);
  }

  // Through the components host.
  testkit::TempRoot root;
  testkit::Store store(root);
  testkit::StoreConsole console;
  if (!store.Start() || (store.Join(), !console.Connect(store))) {
    std::printf("store not available\n");
    return 0;
  }
  const std::string app = "/VexlorScanSrv_1.0/Application Settings/";
  console.SetString(app + "DefaultProfileName", "Default");
  for (int rules : {1, 10, 100}) {
    const std::string top = app + "Profiles/R" + std::to_string(rules) + "/Filtering/FilteringCondition/";
    // IS over a left-nested OR of the rules.
    console.SetUInt32(top + "Operator", 0);
    console.SetUInt32(top + "Type", 0);
    std::string node = top + "LeftOperand/";
    for (int i = rules - 1; i >= 0; --i) {
      std::string rule = node;
      if (i > 0) {
        console.SetUInt32(node + "Operator", 3);
        console.SetUInt32(node + "Type", 0);
        rule = node + "RightOperand/";
        node += "LeftOperand/";
      }
      console.SetUInt32(rule + "Type", 1);
      const std::u16string p = Pattern(i);
      if (i % 2 == 0) {
        console.SetUInt32(rule + "Rule", 8);
        console.SetString(rule + "Macros", "%FileName%");
        console.SetString(rule + "Value", std::string(p.begin(), p.end()));
      } else {
        console.SetUInt32(rule + "Rule", 16);
        console.SetString(rule + "Macros", "%MessageSubject%");
        console.SetString(rule + "Value", "*" + std::string(p.begin(), p.end()));
      }
    }
  }
  RegisterServer("comphost");
  RegisterModules({"librulecheck.so"});
  {
    ComThread com;
    auto host = CreateHost();
    vxl::com::ComPtr<IVXLFilter> f;
    if (!host || FAILED(Activate(host.Get(), CLSID_VXLFilter, &f))) {
      std::printf("components host not available\n");
      StopHost();
      return 0;
    }
    VXLCORE::ScanDataInfo scan;
    scan.SetValue<VXLCORE::sdpDataType>(VXLCORE::dtvFile);
    VXLCORE::DetailDataInfo detail;
    detail.SetValue<VXLCORE::ddpFileName>(file);
    detail.SetValue<VXLCORE::ddpMessageSubject>(subject);
    const CComBSTR a = Bytes("VexlorScanSrv_1.0"), s = RecordBytes(scan), d = RecordBytes(detail);
    for (int rules : {1, 10, 100}) {
      const CComBSTR profile = Bytes("R" + std::to_string(rules));
      const int n = rules == 100 ? 100 : 500;
      VARIANT_BOOL r;
      f->IsFiltered(a, profile, s, d, &r);  // binds the settings
      double base = PerOp(n, [&](int) { HandWritten(rules, wfile, subject); });
      double host_us = PerOp(n, [&](int) { f->IsFiltered(a, profile, s, d, &r); });
      Report("through the host, " + std::to_string(rules) + " rules", host_us, base);
    }
  }
  StopHost();
  return 0;
}
