// tavorundll LIBRARY ENTRY [ARG...]: the stand-in for rundll32. Loads LIBRARY and
// calls ENTRY (hwnd, hinst, command line, show) with the arguments joined into one
// command line, each in double quotes, as the entry expects.
#include <cstdio>
#include <string>

#include "platform/platform.h"

using EntryFn = int (*)(void*, void*, const char*, int);

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tavorundll LIBRARY ENTRY [ARG...]\n");
    return 2;
  }
  void* lib = plat::dl_open(argv[1]);
  if (!lib) {
    std::fprintf(stderr, "tavorundll: %s\n", plat::dl_error().c_str());
    return 1;
  }
  auto entry = reinterpret_cast<EntryFn>(plat::dl_sym(lib, argv[2]));
  if (!entry) {
    std::fprintf(stderr, "tavorundll: %s: no entry %s\n", argv[1], argv[2]);
    return 1;
  }
  std::string line;
  for (int i = 3; i < argc; ++i) line += (i > 3 ? " \"" : "\"") + std::string(argv[i]) + "\"";
  int r = entry(nullptr, nullptr, line.c_str(), 0);
  plat::dl_close(lib);
  return r == 1 ? 0 : 1;
}
