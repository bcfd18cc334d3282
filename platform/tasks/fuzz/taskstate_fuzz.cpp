// State files and task files from any input: a record read back is written and
// read again unchanged, a program line is always an absolute path and an hourly
// line's minute lies in the hour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tasks/taskrun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  vxl::tasks::RunRecord r = vxl::tasks::ParseRunRecord(text);
  if (r.ran) {
    vxl::tasks::RunRecord again = vxl::tasks::ParseRunRecord(vxl::tasks::FormatRunRecord(r));
    if (!again.ran || again.finished != r.finished || again.exitCode != r.exitCode ||
        again.start.year != r.start.year || again.start.ms != r.start.ms)
      std::abort();
  }
  std::vector<std::string> command;
  if (vxl::tasks::ParseTaskCommand(text, &command) && (command.empty() || command[0][0] != '/')) std::abort();
  int minute = -1;
  if (vxl::tasks::ParseTaskMinute(text, &minute) && (minute < 0 || minute > 59)) std::abort();
  return 0;
}
