// Save plus load of one scan-data record through a byte BSTR, per object,
// against a plain copy of the same record measured in the same run.
#include <chrono>
#include <cstdio>

#include "records/data_info.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mean time of one call to f in nanoseconds, taken from the fastest of five runs, which is the one
// least disturbed by the rest of the machine.
template <typename F>
double NsPerOp(long iterations, F f) {
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    auto t0 = Clock::now();
    for (long i = 0; i < iterations; ++i) f();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / iterations;
    if (ns < best) best = ns;
  }
  return best;
}

// Writes to a volatile cannot be dropped, so the results stored here keep the compiler from
// discarding the work that produced them.
volatile unsigned g_sink;

}  // namespace

int main() {
  using namespace VXLCORE;
  ScanDataInfo scan;
  scan.SetValue<sdpDataType>(dtvFile);
  scan.SetValue<sdpDataSource>(u"mail.example.test;192.0.2.10");
  scan.SetValue<sdpDataDestination>(u"user@example.test");
  scan.SetValue<sdpTransProtocolName>(u"SMTP");
  scan.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(dstAntispam | dstAntivirus));
  DetailDataInfo detail;
  detail.SetValue<ddpNumberOfRecipients>(3);
  detail.SetValue<ddpFileName>(u"invoice-2026-12.pdf");
  detail.SetValue<ddpFileSize>(1234567);
  detail.SetValue<ddpMessageSubject>(u"Your invoice");
  detail.SetValue<ddpHasAttachment>(true);

  const long n = 200000;
  // Returns a closure that holds only a reference to the record, so the record must outlive the
  // measurement.
  auto round_trip = [](const auto& record) {
    return [&record] {
      BSTR b = SaveDataInfoToBSTR(record);
      // decltype gives a const reference here; decay turns it into the plain record type, so every
      // call loads into a fresh object.
      typename std::decay<decltype(record)>::type back;
      LoadDataInfoFromBSTR(b, back);
      g_sink = SysStringByteLen(b);
      // The string belongs to the caller and is freed in each call, so the time of freeing it is
      // part of the figure.
      SysFreeString(b);
    };
  };
  auto copy = [](const auto& record) {
    return [&record] {
      typename std::decay<decltype(record)>::type c(record);
      g_sink = c.GetPresence();
    };
  };
  std::printf("%-28s %12s %12s %8s\n", "case [ns/object]", "save+load", "copy", "ratio");
  double a = NsPerOp(n, round_trip(scan)), b = NsPerOp(n, copy(scan));
  std::printf("%-28s %12.1f %12.1f %8.2f\n", "scan record (5 props)", a, b, a / b);
  a = NsPerOp(n, round_trip(detail));
  b = NsPerOp(n, copy(detail));
  std::printf("%-28s %12.1f %12.1f %8.2f\n", "detail record (5 props)", a, b, a / b);
  return 0;
}
