// kubectl-tavrin: the kubectl plugin of tavrin-operator. Put the binary on
// PATH and run `kubectl tavrin check|render|sessions ...`.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/kubectl-tavrin/plugin.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kubectl_tavrin::Main(args, std::cin, std::cout, std::cerr);
}
