// The program as a user starts it, through its own start-up (create_gui), but against a test's
// catalogue server instead of the built-in address, for tests that read the window from outside
// (over the accessibility bus, say) while it flashes.
//   window_on_server CATALOGUE_URL CA_FILE TEMP_DIR
// Exits as the program does; 2 on a wrong command line.
#include "window.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CATALOGUE_URL CA_FILE TEMP_DIR\n", argv[0]);
    return 2;
  }
  NetworkSettings network = default_network_settings();
  network.catalogue_url = QString::fromLocal8Bit(argv[1]);
  network.ca_file = QString::fromLocal8Bit(argv[2]);
  return create_gui(std::move(network), QString::fromLocal8Bit(argv[3]));
}
