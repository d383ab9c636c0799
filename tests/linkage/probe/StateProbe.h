// What the state probe module reports, shared by the module and the test that loads it.
#pragma once

extern "C" {

struct QBStateProbeReport {
  char root[512];
  const void* userDirectory;  // the directory the module's calls would reach
};

// Fills `report` with what the module sees and logs `logLine` through the library.
using QBStateProbeFunction = void (*)(QBStateProbeReport* report, const char* logLine);
__attribute__((visibility("default"))) void QBStateProbe(QBStateProbeReport* report,
                                                         const char* logLine);
}
