#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
  const int code = vostrel::app::Main(std::vector<std::string>(argv, argv + argc));
  std::fflush(nullptr);
  // A stop task abandoned past its time limit may still be running: end the
  // process without running static destructors underneath it.
  std::_Exit(code);
}
