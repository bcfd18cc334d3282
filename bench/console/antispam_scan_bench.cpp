// The spam check of a mail through the scanning service and the engine stand-in (the
// world of scansvc's own tests: libclamav, a loopback spamd, comphost, reqqueue) with
// the Default profile's black list of `entries` (10,000) entries switched on, against
// the same check with an empty list, taking turns in the same run. Also the mail of a
// listed sender, which the list decides.
//
//   antispam_scan_bench [entries] [scans]    (10000, 200 a round)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "records/data_info.h"
#include "service_world.h"

using Clock = std::chrono::steady_clock;
using namespace scansvctest;
using namespace VXLCORE;

namespace {

const std::string kAntispam = kProfiles + "Default/Antispam/";

// Keeps one activated service for all the checks. Open must have succeeded before Check is called.
// Members are destroyed in reverse order, so the service and the host are released while the COM
// thread object still exists.
struct Scanner {
  componenttest::ComThread com;
  vxl::com::ComPtr<IVXLComponentsHost> host;
  vxl::com::ComPtr<IVXLScanService> svc;
  CComBSTR info, details;

  bool Open() {
    host = componenttest::CreateHost();
    if (!host || componenttest::Activate(host.Get(), CLSID_VXLScanService, &svc) != S_OK) return false;
    ScanDataInfo i;
    i.SetValue<sdpDataType>(static_cast<DataTypeValue>(2));
    i.SetValue<sdpDataSource>(std::u16string(u"dave@example.com"));
    i.SetValue<sdpDataDestination>(std::u16string(u"carol@example.com"));
    i.SetValue<sdpTransProtocolName>(std::u16string(u"SMTP"));
    i.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(4));
    DetailDataInfo d;
    d.SetValue<ddpMessageSubject>(std::u16string(u"hello"));
    d.SetValue<ddpUrlIsUnicode>(false);
    info = componenttest::RecordBytes(i);
    details = componenttest::RecordBytes(d);
    return true;
  }
  // The spam result, or -1 when the call failed.
  int Check(const std::string& from) {
    // Only the From line varies; the rest of the mail stays the same, so the times of different
    // senders can be compared.
    CComBSTR data = componenttest::Bytes("From: " + from +
                                         "\r\nTo: carol@example.com\r\nSubject: hello\r\n\r\nHello Carol, see you at "
                                         "the meeting tomorrow.\r\n");
    // Starting from null lets the cleanup below run after a failed call too, as SysFreeString
    // accepts null.
    BSTR changed = nullptr, result = nullptr, updated = nullptr;
    UINT executed = 0;
    int spam = -1;
    if (svc->ProceedDataInBuff(data, &changed, info, details, &executed, &result, &updated) == S_OK) {
      // The result comes back as a record packed in a BSTR and has to be loaded before the spam
      // field can be read.
      ProceedResultInfo r;
      LoadDataInfoFromBSTR(result, r);
      spam = r.GetValue<prpSpamResult>();
    }
    SysFreeString(changed);
    SysFreeString(result);
    SysFreeString(updated);
    return spam;
  }
};

// Cuts p * n to a whole index: 600 values and p 0.5 give index 300. The min keeps p 1.0 from
// reaching past the end.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int scans = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  ServiceWorld world;
  if (!world.Start()) {
    std::fprintf(stderr, "world: %s\n", world.error().c_str());
    return 1;
  }
  std::string list;
  for (int i = 0; i < entries; ++i) list += "-sender" + std::to_string(i) + "@example" + std::to_string(i % 97) + ".com\r\n";
  list += "+friend@example.org";
  world.store_.SetBoolean(kAntispam + "AntispamEnable", true);
  world.store_.SetString(kAntispam + "AntispamBWL", list);
  Scanner s;
  if (!s.Open()) {
    std::fprintf(stderr, "no scanning service\n");
    return 1;
  }
  // The list as the engine gets it: on, then off, in turns of `scans` checks.
  std::vector<double> with, without, listed;
  // Alternating on and off spreads slow changes in the machine's load over both sides. With 200
  // scans a turn, each side gets 600 times.
  for (int round = 0; round < 3; ++round)
    for (bool on : {true, false}) {
      // Only the switch changes between turns; the list itself stays stored throughout.
      world.store_.SetBoolean(kAntispam + "AntispamBWLEnable", on);
      // This check is not timed, so the first one after the switch was changed stays out of the
      // figures. It also proves that the mail passes, as 0 is neither spam nor a failed call.
      if (s.Check("peggy@example.com") != 0) {
        std::fprintf(stderr, "clean mail not passed\n");
        return 1;
      }
      for (int i = 0; i < scans; ++i) {
        const auto t0 = Clock::now();
        const int r = s.Check("peggy@example.com");
        (on ? with : without).push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r != 0) return 1;
      }
      if (on)
        for (int i = 0; i < scans / 4 + 1; ++i) {
          const auto t0 = Clock::now();
          const int r = s.Check("sender" + std::to_string(entries - 1) + "@example" +
                                std::to_string((entries - 1) % 97) + ".com");
          listed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          // Covers both 0, a mail not taken as spam, and the -1 of a failed call.
          if (r <= 0) {
            std::fprintf(stderr, "listed sender not spam\n");
            return 1;
          }
        }
    }
  std::printf("black list of %d entries (%zu bytes), %d checks a turn, 3 turns each\n", entries, list.size(), scans);
  std::printf("  clean mail, list on:   p50 %.2f ms  p90 %.2f ms\n", Percentile(with, 0.5), Percentile(with, 0.9));
  std::printf("  clean mail, list off:  p50 %.2f ms  p90 %.2f ms\n", Percentile(without, 0.5),
              Percentile(without, 0.9));
  // The lower bound of 1e-9 keeps the division defined should the other median be 0.
  std::printf("  ratio p50 %.2f\n", Percentile(with, 0.5) / std::max(1e-9, Percentile(without, 0.5)));
  std::printf("  listed sender (the list decides): p50 %.2f ms  p90 %.2f ms\n", Percentile(listed, 0.5),
              Percentile(listed, 0.9));
  return 0;
}
