// quorbis-jobctl [--root DIR] [--user NAME] VERB ARGUMENTS
#include <cstdio>
#include <string>
#include <vector>

#include "jobctl/JobCtl.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return qb::jobctl::runJobCtl(arguments, stdout, stderr);
}
