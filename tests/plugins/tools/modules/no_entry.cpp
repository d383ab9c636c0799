// A shared object that is no tools module: it exports no entry point.
extern "C" __attribute__((visibility("default"))) int QBSomethingElse();

extern "C" __attribute__((visibility("default"))) int QBSomethingElse() { return 1; }
