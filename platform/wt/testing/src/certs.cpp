/*
 * Prepares what a test's HTTPS server needs by running the openssl command line tool and writing
 * files into the test's directory. configureHttpsServer makes the directories, has makeCertificate
 * create the key and certificate, writes the configuration and passes it all on as command line
 * arguments. A command that fails ends the set-up with an exception.
 */
#include <sys/stat.h>

#include <Wt/WServer.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "wttest/client.h"

namespace wttest {

namespace {
// Goes through the shell, where callers put paths in single quotes, so a path must not contain one
// itself.
void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}
}  // namespace

std::string makeCertificate(const std::string& dir, const std::string& name) {
  std::string pem = dir + "/" + name;
  std::string key = dir + "/." + name + ".key", crt = dir + "/." + name + ".crt";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" + key +
      "' -out '" + crt + "' >/dev/null 2>&1");
  // Key and certificate go into one file, which lets the same path serve both SSL options of the
  // server.
  run("cat '" + key + "' '" + crt + "' > '" + pem + "' && rm -f '" + key + "'");
  chmod(pem.c_str(), 0600);
  return pem;
}

void configureHttpsServer(Wt::WServer& server, const std::string& dir, int threads, const std::string& extraConfig) {
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/docroot").c_str(), 0700);
  const std::string cert = makeCertificate(dir);
  std::ofstream(dir + "/wt_config.xml") << "<wt-config><threads>" << threads << "</threads>" << extraConfig
                                        << "</wt-config>";
  // The first entry stands in for the program name, as in main's argv.
  std::vector<std::string> args = {"", "--config", dir + "/wt_config.xml", "--docroot", dir + "/docroot",
                                   "--https-address", "127.0.0.1", "--https-port", "0",
                                   "--ssl-certificate", cert, "--ssl-private-key", cert};
  std::vector<char*> argv;
  // The pointers refer into args, which must not change from here on.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  server.setServerConfiguration(static_cast<int>(argv.size()), argv.data());
}

std::string makeDhParams(const std::string& dir, int bits, const std::string& name) {
  std::string path = dir + "/" + name;
  run("openssl genpkey -genparam -algorithm DH -pkeyopt dh_paramgen_prime_len:" + std::to_string(bits) +
      " -out '" + path + "' >/dev/null 2>&1");
  return path;
}

}  // namespace wttest
