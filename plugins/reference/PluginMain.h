// The main program every reference plug-in shares: the handler class on the shared service,
// listening on the process's own service name, and the event loop.
//
//   <plug-in> [--exit-when-idle SECONDS]
//
// The host starts a plug-in on demand; with --exit-when-idle it ends again once no request has
// come for that long, so a service nobody uses does not stay around.
#pragma once

#include <quorbis/plugins/QBProfileDomainService.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qb::reference {

/// Marks that a request is being served (for the idle exit).
void noteActivity();

/// Runs the plug-in whose handler class is `handlerClass`. Returns the process's exit status.
int runPlugin(int argc, char** argv, qb::plugins::RootClass handlerClass);

}  // namespace qb::reference
