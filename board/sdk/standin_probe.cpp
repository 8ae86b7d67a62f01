// Check program of the device build (never shipped): calls one board SDK
// function by name, as bellcam would, to show that a stand-in never answers
// a call. Usage: board_sdk_standin_probe FUNCTION. A stand-in aborts with
// the function's name; the probe itself exits 0 only if the call returned,
// which is the failure the check looks for, and 2 when no library of the
// link provides the function.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FUNCTION\n", argv[0]);
    return 2;
  }
  void* sym = dlsym(RTLD_DEFAULT, argv[1]);
  if (sym == nullptr) {
    std::fprintf(stderr, "%s: no library of the link provides it\n", argv[1]);
    return 2;
  }
  // A stand-in takes no notice of its arguments: it aborts before reading any.
  reinterpret_cast<void (*)()>(sym)();
  std::printf("%s returned\n", argv[1]);
  return 0;
}
