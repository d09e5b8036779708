// The embedded-chunk loader on any file image: marker scan, length fields, zlib
// unpacking into growing buffers, loading and pre-running part 1. The state opens
// no library and stops runaway code, so part 1 can do nothing but compute; binary
// chunks outside a zlib stream are skipped: the engine trusts its own bytecode, and
// forged bytecode would test the engine, not the loader.
#include <cstring>
#include <string>

#include "lua_target.h"
#include "runtime/chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kBytecode[] = "\x1bLua";
  if (memmem(data, size, kBytecode, 4) != nullptr) return -1;  // never kept in the corpus
  fuzz::CappedState S(size_t{64} << 20);
  fuzz::limit_instructions(S.L, 100000);
  // The start-chunk form too, when the input asks for it: a short text chunk run first.
  const bool start = size > 0 && data[0] == 'S';
  const char* buf = start ? "return 1" : "EMBEDDED";
  load_embedded_from_image(S.L, buf, 8, "fuzz", data, size);
  return 0;
}
