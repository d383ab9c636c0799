// A management host in a process of its own, for what the test binary cannot be: a host without
// the entitlement, and a host that dies in the middle of a request.
//
//   example_host SERVICE capabilities   exit 0 when the service answered, 3 on a connection error
//   example_host SERVICE die            sends a request whose handling asks the host something,
//                                       and exits the moment that question arrives
#include <cstdio>
#include <cstring>
#include <string>

#include "ExampleHost.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SERVICE capabilities|die\n", argv[0]);
    return 2;
  }
  std::optional<JXError> error;
  auto host = qb::testing::ExampleHost::connect(argv[1], &error);
  if (!host) {
    std::fprintf(stderr, "connect: %s\n", error ? error->localizedDescription().c_str() : "?");
    return 3;
  }
  const std::string mode = argv[2];
  if (mode == "capabilities") {
    auto reply = host->query({});
    if (!reply) {
      std::fprintf(stderr, "query: %s\n", reply.error().localizedDescription().c_str());
      return 3;
    }
    return 0;
  }
  if (mode == "die") {
    host->answer = qb::testing::ExampleHost::Answer::Exit;
    auto reply = host->process({{"Command", "Delegate:CustomRequest"},
                                {"CustomRequest", qb::archive::Object(qb::archive::ObjectDictionary{
                                                      {"Do", "GetProfiles"}})}});
    // Reaching this point means the plug-in never asked: the test fails on the exit status.
    return 4;
  }
  return 2;
}
