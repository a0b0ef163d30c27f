// The entry point: the window is the whole program.
#include "window.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Puts /dev/null on each of standard input, output and error that is closed, as a launcher or
// `velkor-flasher >&-` may leave them. Otherwise the next file the program opens takes the free
// number (the X connection, for one) and the echo of the tool's lines goes into it.
void fill_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    // The lower numbers are all open by now, so this one is the number open() gives.
    const int dev_null = ::open("/dev/null", O_RDWR);
    if (dev_null >= 0 && dev_null != fd) {
      ::dup2(dev_null, fd);
      ::close(dev_null);
    }
  }
}

} // namespace

int main() {
  // Before anything else opens a file.
  fill_closed_standard_streams();
  return create_gui();
}
