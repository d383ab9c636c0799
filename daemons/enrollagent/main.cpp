// quorbis-enrollagent [--root DIR] [--no-alert]
#include <cstdio>
#include <string>
#include <vector>

#include "enrollagent/EnrollAgent.h"

int main(int argc, char** argv) {
  // Skips the program's name, since runEnrollAgent expects only what follows it.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return qb::enrollagent::runEnrollAgent(arguments, stdout, stderr);
}
