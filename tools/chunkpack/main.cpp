// chunkpack: the build step that makes and appends the embedded script chunks.
//   chunkpack pack MANIFEST ROOT OUT   compile, check and pack part 1 and part 2 into OUT
//   chunkpack append PARTS LIBRARY     append PARTS to the built LIBRARY (the last step)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "runtime/chunk_builder.h"

namespace {

int fail(const std::string& msg) {
  std::fprintf(stderr, "chunkpack: %s\n", msg.c_str());
  return 1;
}

int pack(const char* manifest_path, const char* root, const char* out_path) {
  ChunkManifest m;
  std::string err, parts;
  if (!read_chunk_manifest(manifest_path, &m, &err)) return fail(err);
  if (!build_container(m, root, &parts, &err)) return fail(err);
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(parts.data(), static_cast<std::streamsize>(parts.size()));
  if (!out.flush()) return fail(std::string(out_path) + ": cannot write");
  std::printf("chunkpack: %zu main and %zu token modules, %zu bytes\n", m.main.size(),
              m.tokens.size(), parts.size());
  return 0;
}

int append(const char* parts_path, const char* lib_path) {
  std::string parts, lib;
  if (!plat::read_file(parts_path, &parts)) return fail(std::string(parts_path) + ": cannot read");
  if (!plat::read_file(lib_path, &lib)) return fail(std::string(lib_path) + ": cannot read");
  // A library that already ends with these parts is left as it is.
  if (lib.size() >= parts.size() && lib.compare(lib.size() - parts.size(), parts.size(), parts) == 0)
    return 0;
  std::ofstream out(lib_path, std::ios::binary | std::ios::app);
  out.write(parts.data(), static_cast<std::streamsize>(parts.size()));
  if (!out.flush()) return fail(std::string(lib_path) + ": cannot append");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "pack") == 0) return pack(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "append") == 0) return append(argv[2], argv[3]);
  std::fprintf(stderr, "usage: chunkpack pack MANIFEST ROOT OUT | chunkpack append PARTS LIBRARY\n");
  return 2;
}
