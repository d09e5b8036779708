// Chunk builder: compiles, splices and checks the embedded chunks.
#include "runtime/chunk_builder.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "platform/platform.h"
#include "runtime/chunks.h"

namespace {

// ---- reading the engine's binary chunks (5.1 layout) ---------------------

constexpr size_t kHeaderSize = 12;

// A cursor over a dump with a sticky error: once `ok` is false, take() returns null, integers read
// as 0 and strings as empty. Callers can therefore read several fields in a row and test `ok`
// afterwards.
struct Reader {
  const std::string& s;
  size_t pos = 0;
  size_t size_t_size = 8;
  bool ok = true;

  const uint8_t* take(size_t n) {
    // Comparing with the bytes left, instead of adding n to pos, cannot overflow for a huge length
    // taken from the dump; pos never passes the end, so the subtraction cannot wrap.
    if (!ok || n > s.size() - pos) {
      ok = false;
      return nullptr;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + pos;
    pos += n;
    return p;
  }
  uint64_t uint(size_t width) {  // little-endian, as this engine writes
    const uint8_t* p = take(width);
    uint64_t v = 0;
    for (size_t i = 0; p && i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
  }
  int32_t int32() { return static_cast<int32_t>(uint(4)); }
  // Returns 0 after any failure, so the loops and the size products built on it do nothing.
  int32_t count() {
    int32_t n = int32();
    if (n < 0) ok = false;
    return ok ? n : 0;
  }
  // The stored length includes the ending NUL: "abc" has length 4 and yields 3 characters. Length
  // 0 means no string at all.
  std::string string() {
    const uint64_t n = uint(size_t_size);
    if (n == 0) return {};
    const uint8_t* p = take(n);
    return p ? std::string(reinterpret_cast<const char*>(p), n - 1) : std::string();
  }
};

// Offsets are absolute positions in the dump, so build_chunk can cut and copy records without
// reading them again.
struct FunctionInfo {
  std::string source;  // empty: the enclosing function's
  int line = 0;
  int nups = 0;
  int max_active_locals = 0;
  size_t begin = 0, end = 0;                  // byte range of the whole record
  std::vector<std::pair<size_t, size_t>> nested;  // byte ranges of direct nested records
  std::vector<int> nested_lines;
  size_t nested_count_at = 0;                 // offset of the nested-function count
};

// The largest number of ranges open at once, found by a sweep over starts and ends. For (0,5),
// (2,6), (5,8) the running count goes 1, 2, 1, 2, 1, 0, so the result is 2: the range ending at 5
// does not overlap the one starting there.
int max_overlap(std::vector<std::pair<int, int>> ranges) {
  std::vector<std::pair<int, int>> events;
  for (auto& r : ranges) {
    events.push_back({r.first, 1});
    events.push_back({r.second, -1});
  }
  std::sort(events.begin(), events.end());  // ends (-1) sort before starts at the same pc
  int cur = 0, best = 0;
  for (auto& e : events) best = std::max(best, cur += e.second);
  return best;
}

// Reads one function record; calls `visit` for it and, recursively, every nested one.
template <typename Visit>
bool read_function(Reader& r, const std::string& parent_source, FunctionInfo* info, Visit&& visit) {
  // The format has no index, so each field must be read in its stored order, even those whose
  // value is not used, to reach the next one.
  info->begin = r.pos;
  info->source = r.string();
  // Nested records may leave their source empty; passing the inherited name down lets a limit
  // error in an inner function still name its file.
  const std::string source = info->source.empty() ? parent_source : info->source;
  info->line = r.int32();
  r.int32();  // lastlinedefined
  info->nups = static_cast<int>(r.uint(1));
  r.uint(1);  // numparams
  r.uint(1);  // is_vararg
  r.uint(1);  // maxstacksize
  r.take(size_t{4} * r.count());  // code
  for (int32_t i = 0, n = r.count(); r.ok && i < n; ++i) {
    switch (r.uint(1)) {
      case LUA_TNIL: break;
      case LUA_TBOOLEAN: r.uint(1); break;
      case LUA_TNUMBER: r.take(sizeof(lua_Number)); break;
      case LUA_TSTRING: r.string(); break;
      // The length of an unknown constant type is not known, so reading cannot go on past it.
      default: r.ok = false;
    }
  }
  info->nested_count_at = r.pos;
  for (int32_t i = 0, n = r.count(); r.ok && i < n; ++i) {
    FunctionInfo child;
    // The child calls `visit` before its parent does, so when both break a limit the inner
    // function is the one reported.
    if (!read_function(r, source, &child, visit)) return false;
    info->nested.push_back({child.begin, child.end});
    info->nested_lines.push_back(child.line);
  }
  r.take(size_t{4} * r.count());  // line info
  std::vector<std::pair<int, int>> locals;
  for (int32_t i = 0, n = r.count(); r.ok && i < n; ++i) {
    r.string();
    const int start = r.int32(), end = r.int32();
    locals.push_back({start, end});
  }
  for (int32_t i = 0, n = r.count(); r.ok && i < n; ++i) r.string();  // upvalue names
  info->end = r.pos;
  // Tested before `visit`, so limits are not judged on a record that was read only in part.
  if (!r.ok) return false;
  info->max_active_locals = max_overlap(std::move(locals));
  return visit(source, *info);
}

// read_function returns false both for damaged data and for a broken limit; limit_err, filled only
// by `visit`, tells the two apart.
bool parse_dump(const std::string& dump, FunctionInfo* main, std::string* err) {
  Reader r{dump};
  if (dump.size() < kHeaderSize || memcmp(dump.data(), LUA_SIGNATURE, 4) != 0) {
    *err = "not a binary chunk";
    return false;
  }
  // This header byte gives the width of size_t in the dump, which is the width of every string
  // length. It must be set before the first string is read.
  r.size_t_size = static_cast<uint8_t>(dump[8]);
  r.pos = kHeaderSize;
  std::string limit_err;
  auto visit = [&](const std::string& source, const FunctionInfo& f) {
    const std::string where = (source.empty() ? std::string("?") : source.substr(1)) + ":" +
                              std::to_string(f.line);
    if (f.max_active_locals > kMaxActiveLocals) {
      limit_err = "function at " + where + " has " + std::to_string(f.max_active_locals) +
                  " active local variables (limit=" + std::to_string(kMaxActiveLocals) + ")";
      return false;
    }
    if (f.nups > kMaxUpvalues) {
      limit_err = "function at " + where + " has " + std::to_string(f.nups) +
                  " upvalues (limit=" + std::to_string(kMaxUpvalues) + ")";
      return false;
    }
    return true;
  };
  // The record must also end exactly at the end of the dump, so trailing bytes are refused.
  if (!read_function(r, "", main, visit) || r.pos != dump.size()) {
    *err = limit_err.empty() ? "malformed binary chunk" : limit_err;
    return false;
  }
  return true;
}

// ---- compiling -------------------------------------------------------------

int write_dump(lua_State*, const void* p, size_t n, void* ud) {
  // lua_dump hands the chunk over in pieces, and returning 0 tells it to go on.
  static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
  return 0;
}

struct StateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};

// Each source gets a state of its own, closed on every return. The text is only compiled, not run.
bool compile(const std::string& text, const std::string& chunk_name, std::string* dump,
             std::string* err) {
  std::unique_ptr<lua_State, StateCloser> L(luaL_newstate());
  if (!L) {
    *err = "out of memory";
    return false;
  }
  if (luaL_loadbuffer(L.get(), text.data(), text.size(), chunk_name.c_str()) != 0) {
    // The message belongs to the state, so it is copied into `err` before the state closes.
    const char* m = lua_tostring(L.get(), -1);
    *err = m ? m : "compile error";
    return false;
  }
  dump->clear();
  lua_dump(L.get(), write_dump, dump);
  return true;
}

// Absolute paths ignore the root: with root "/r", "a.lua" becomes "/r/a.lua" and "/x/b.lua" stays
// as it is.
std::string resolve(const std::string& root, const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : root + "/" + path;
}

// Names are pasted unescaped into a quoted Lua string in build_chunk. A quote or backslash would
// change that string, and a newline would also shift the lines by which placeholders are found.
bool valid_module_name(const std::string& n) {
  if (n.empty()) return false;
  for (char c : n)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// The replacement `require`: a placeholder turns into its module on first use.
const char kRequireInstall[] =
    "if loaded[\"@require_old\"] == nil then\n"
    "  loaded[\"@require_old\"] = require\n"
    "  require = function(name)\n"
    "    local entry = loaded[name]\n"
    "    if entry == nil then\n"
    "      return loaded[\"@require_old\"](name)\n"
    "    end\n"
    "    if type(entry) ~= \"table\" or entry.magic ~= \"__TOBELOADED__\"\n"
    "        or type(entry.loadfn) ~= \"function\" then\n"
    "      return entry\n"
    "    end\n"
    "    local value = entry.loadfn()\n"
    "    if value == false then\n"
    "      return false\n"
    "    end\n"
    "    if value == nil then\n"
    "      value = true\n"
    "    end\n"
    "    loaded[name] = value\n"
    "    return value\n"
    "  end\n"
    "end\n";

}  // namespace

// Modules are appended to `out` as lines are read, so after a failure it holds those listed before
// the bad line.
bool read_chunk_manifest(const std::string& path, ChunkManifest* out, std::string* err) {
  std::string text;
  if (!plat::read_file(path, &text)) {
    *err = path + ": cannot read";
    return false;
  }
  std::istringstream in(text);
  std::string line;
  // A module listed twice in one chunk would be registered twice, the later source winning.
  std::map<std::string, int> first_line[2];
  for (int no = 1; std::getline(in, line); ++no) {
    // A '#' starts a comment anywhere in the line, so neither names nor paths can contain one.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string chunk, name, src, extra;
    if (!(fields >> chunk)) continue;
    // Fields are split at white space and a fourth one is refused, so a path with a space in it is
    // an error.
    if (!(fields >> name >> src) || (fields >> extra) || (chunk != "main" && chunk != "tokens") ||
        !valid_module_name(name)) {
      *err = path + ":" + std::to_string(no) + ": expected \"<main|tokens> <module> <path>\"";
      return false;
    }
    const bool main_chunk = chunk == "main";
    // emplace keeps the entry already there, so on a duplicate `it` gives the line of the first
    // listing.
    if (auto [it, fresh] = first_line[main_chunk].emplace(name, no); !fresh) {
      *err = path + ":" + std::to_string(no) + ": module \"" + name + "\" already listed in the " + chunk +
             " chunk at line " + std::to_string(it->second);
      return false;
    }
    (main_chunk ? out->main : out->tokens).push_back({name, src});
  }
  return true;
}

std::vector<std::string> chunk_sources(const ChunkManifest& m, const std::string& root) {
  std::vector<std::string> out;
  for (const auto* list : {&m.main, &m.tokens})
    for (const auto& mod : *list) out.push_back(resolve(root, mod.path));
  return out;
}

bool check_chunk_limits(const std::string& dump, std::string* err) {
  FunctionInfo main;
  return parse_dump(dump, &main, err);
}

// Works in three steps: compile a wrapper with placeholder functions, compile every module, then
// splice the module records over the placeholders. `out` is first written in the last step, so a
// module that does not compile leaves it unchanged.
bool build_chunk(bool main_chunk, const std::vector<ChunkModule>& modules, const std::string& root,
                 std::string* out, std::string* err) {
  // The main function: one placeholder per module, each `loadfn` on a line of its own
  // so the compiled placeholder can be found by its line and replaced by the module.
  std::string wrapper = "local loaded = package.loaded\n";
  if (main_chunk) wrapper += kRequireInstall;
  // The line of the first placeholder: 2 in the tokens chunk, after one wrapper line, and 24 in
  // the main chunk, where 22 lines of `require` code come in between.
  int line = static_cast<int>(std::count(wrapper.begin(), wrapper.end(), '\n')) + 1;
  std::map<int, size_t> module_at_line;
  for (size_t i = 0; i < modules.size(); ++i, ++line) {
    if (!valid_module_name(modules[i].name)) {
      *err = "bad module name \"" + modules[i].name + "\"";
      return false;
    }
    wrapper += "loaded[\"" + modules[i].name +
               "\"] = { magic = \"__TOBELOADED__\", loadfn = function() end }\n";
    module_at_line[line] = i;
  }
  std::string wrapper_dump;
  const char* chunk_name = main_chunk ? "@all-temp-main" : "@all-temp-tokens";
  if (!compile(wrapper, chunk_name, &wrapper_dump, err)) return false;
  FunctionInfo top;
  if (!parse_dump(wrapper_dump, &top, err)) return false;

  std::vector<std::string> bodies(modules.size());
  for (size_t i = 0; i < modules.size(); ++i) {
    const std::string file = resolve(root, modules[i].path);
    std::string text;
    if (!plat::read_file(file, &text)) {
      *err = file + ": cannot read (module " + modules[i].name + ")";
      return false;
    }
    std::string dump;
    // The chunk is named after the listed path, not the resolved one, so names in the output do
    // not depend on where the root is.
    if (!compile(text, "@" + modules[i].path, &dump, err)) return false;
    FunctionInfo body;
    if (!parse_dump(dump, &body, err)) return false;
    // The wrapper's code creates each placeholder as a closure without upvalues. That code is kept
    // as it is, so the record put in its place must need none either.
    if (body.nups != 0) {
      *err = modules[i].path + ": a module body cannot have upvalues";
      return false;
    }
    // The header is dropped because the wrapper's own header already opens the spliced chunk.
    bodies[i] = dump.substr(kHeaderSize);  // its main function, with its own source name
  }

  // Reassemble the main function with each placeholder replaced by its module.
  out->assign(wrapper_dump, 0, top.nested_count_at + 4);
  size_t replaced = 0;
  // The main function's code refers to nested functions by index, so they are written in their old
  // order, one for one. That also keeps the count copied above correct.
  for (size_t k = 0; k < top.nested.size(); ++k) {
    // In the main chunk the replacement `require` is a nested function too; its line is not in the
    // map, so its record is copied unchanged.
    auto it = module_at_line.find(top.nested_lines[k]);
    if (it != module_at_line.end()) {
      out->append(bodies[it->second]);
      ++replaced;
    } else {
      out->append(wrapper_dump, top.nested[k].first, top.nested[k].second - top.nested[k].first);
    }
  }
  if (replaced != modules.size()) {
    *err = "internal: placeholders not found in the compiled main function";
    return false;
  }
  // What follows the nested records, such as line info and local names, is taken from the wrapper.
  // Without any nested record it starts right after the 4-byte count.
  const size_t tail = top.nested.empty() ? top.nested_count_at + 4 : top.nested.back().second;
  out->append(wrapper_dump, tail, std::string::npos);
  // Parses the spliced result from start to end, so a wrong cut shows up as a malformed chunk.
  return check_chunk_limits(*out, err);
}

bool build_container(const ChunkManifest& m, const std::string& root, std::string* out,
                     std::string* err) {
  std::string main_chunk, token_chunk;
  // Both chunks are built before `out` is cleared, so a failing build leaves the caller's data
  // alone.
  if (!build_chunk(true, m.main, root, &main_chunk, err)) return false;
  if (!build_chunk(false, m.tokens, root, &token_chunk, err)) return false;
  out->clear();
  if (!append_chunk_part(out, 1, main_chunk) || !append_chunk_part(out, 2, token_chunk)) {
    *err = "a chunk does not pack";
    return false;
  }
  append_unpacked_sizes(out, main_chunk, token_chunk);
  return true;
}
