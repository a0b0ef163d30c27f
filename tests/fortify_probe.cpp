// Read by the package test, to know that the project is compiled with _FORTIFY_SOURCE: compiled
// with the options of every target here, the program's among them, this call goes to glibc's
// checking variant (__read_chk) only where the option is on, as the size it reads is known only
// when it runs. The program's own calls have sizes the compiler knows, so it has no such call.
#include <cstddef>
#include <unistd.h>

ssize_t fortify_probe_read(int fd, std::size_t size) {
  static char buffer[64];
  return read(fd, buffer, size);
}
