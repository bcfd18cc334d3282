// xferpeer_server: a scripted transfer server as a program of its own, for
// tests that need the peer in another process.
//
//   xferpeer_server --listen 127.0.0.1:PORT [--name KVD] [--user U --password P]
//                   [--batch N] [--silence BYTES] [--answer REQ=RESP]... [--echo-simple PREFIX]
//
// Requests are answered with "re:" + the request unless a rule says
// otherwise. Prints "listening" once it listens; runs until SIGTERM/SIGINT.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "xferpeer/xferpeer.h"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void OnSignal(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
  xferpeer::ScriptedServer::Options options;
  std::string address;
  std::size_t batch = 0;
  std::vector<std::string> silence;
  std::vector<std::pair<std::string, std::string>> answers;
  bool echo_simple = false;
  std::string simple_prefix;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "xferpeer_server: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") address = next();
    else if (a == "--name") options.name = next();
    else if (a == "--user") options.user = next();
    else if (a == "--password") options.password = next();
    else if (a == "--batch") batch = std::stoul(next());
    else if (a == "--silence") silence.push_back(next());
    else if (a == "--answer") {
      std::string v = next();
      auto eq = v.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "xferpeer_server: --answer needs REQ=RESP\n");
        return 2;
      }
      answers.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--echo-simple") {
      echo_simple = true;
      simple_prefix = next();
    } else {
      std::fprintf(stderr, "xferpeer_server: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (address.empty()) {
    std::fprintf(stderr, "xferpeer_server: --listen is required\n");
    return 2;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  xferpeer::ScriptedServer server(options);
  for (const auto& s : silence) server.Silence(s);
  for (const auto& a : answers) server.Answer(a.first, a.second);
  if (batch) server.AnswerInBatches(batch);
  if (echo_simple) server.EchoSimpleData(simple_prefix);
  const std::uint32_t r = server.Start(address);
  if (r != 0) {
    std::fprintf(stderr, "xferpeer_server: cannot listen on %s (%u)\n", address.c_str(), r);
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server.Stop();
  return 0;
}
