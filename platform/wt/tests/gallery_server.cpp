// Serves the gallery application for the browser test: gallery_server CERT PORTFILE
// listens on a free loopback port, writes the port into PORTFILE and runs until stdin
// closes.
#include <fstream>
#include <iostream>
#include <string>

#include "gallery.h"
#include "views_gallery.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gallery_server CERT PORTFILE\n";
    return 2;
  }
  std::vector<std::string> args = {"", "--https-address", "127.0.0.1", "--https-port", "0",
                                   "--ssl-certificate", argv[1], "--ssl-private-key", argv[1],
                                   "--docroot", "."};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  try {
    WServer server;
    server.setServerConfiguration(static_cast<int>(av.size()), av.data());
    server.addEntryPoint(Application, [](const WEnvironment& env) { return new Gallery(env); }, "/gallery");
    server.addEntryPoint(Application, [](const WEnvironment& env) { return new ViewsGallery(env); }, "/views");
    server.start();
    std::ofstream(argv[2]) << server.httpPort() << "\n";
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
