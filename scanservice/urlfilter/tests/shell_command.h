// Runs a shell command line for the tests that compare with outside tools
// (python3, md5sum, openssl) and returns what it printed.
#pragma once

#include <cstdio>
#include <string>

inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}
