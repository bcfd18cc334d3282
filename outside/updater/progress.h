// The progress lines the installer reads.
#pragma once

#include <cstddef>
#include <string>

namespace updsvc {

// Lines go out in two writes each (the reader sees lines split across its reads).
void Say(int fd, const std::string& line);
// UPDSVC_FLOOD: that many bytes of counter lines on standard output, then one line on
// standard error with the bytes written and the longest time a single write was blocked.
void Flood(size_t bytes);

}  // namespace updsvc
