// The entry point: the window is the whole program.
#include "window.h"

int main() {
  return create_gui();
}
