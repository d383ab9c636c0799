/*
 * Hands the arguments after the program name to qb::profiles::run and returns its result.
 */
#include <string_view>
#include <vector>

#include "Profiles.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return qb::profiles::run(args);
}
