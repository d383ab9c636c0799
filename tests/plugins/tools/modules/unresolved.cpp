// A module that needs a symbol nothing provides: binding everything at load time refuses it.
extern "C" int QBNoSuchFunctionAnywhere();

extern "C" __attribute__((visibility("default"))) int QBZEVToolsInterfacePrincipal();

extern "C" __attribute__((visibility("default"))) int QBZEVToolsInterfacePrincipal() {
  return QBNoSuchFunctionAnywhere();
}
