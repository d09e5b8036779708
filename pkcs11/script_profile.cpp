// Timing of the script functions and lines of the PKCS#11 calls (developer tool).
//
// Call and return events keep a shadow stack per thread; line events note the line a
// frame is on. Each interval between two events is charged to the frame on top (its
// self time) and to the line of the nearest script frame (so a line also pays for the
// C functions it calls). The script clock advances only between events: the hook's
// own time is left out, and so is the engine's cost of raising an event (measured once:
// what a hook that does nothing adds to a loop), which would fall between two events
// and swell the time of code that makes many small calls. An error unwinds frames without return events; the return of
// the frame that caught it (pcall) pops them, the next call on the thread clears any
// left.
#include "pkcs11/script_profile.h"

#include <lua.hpp>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct FnStat {
  std::string name;
  std::string where;  // short source name, for the lines
  bool is_c = false;
  bool named = false;  // a function called from C has no name there: asked again later
  uint64_t calls = 0;
  int64_t self_ns = 0;
  int64_t incl_ns = 0;
  int active = 0;  // its frames on the stacks: a recursion counts the outermost once
};

struct Frame {
  const void* closure;
  FnStat* fn;
  int64_t start;  // script clock at the call
  int line;       // script frames: the line running; C frames: 0
};

struct PairHash {
  size_t operator()(const std::pair<const void*, int>& k) const {
    return std::hash<const void*>()(k.first) * 31 + static_cast<size_t>(k.second);
  }
};

struct Profile {
  std::mutex mu;
  bool on = false;
  std::string path;
  // Script functions by (chunk name, line defined): chunk names are interned strings;
  // C functions by (function, -1).
  std::unordered_map<std::pair<const void*, int>, FnStat, PairHash> fns;
  std::unordered_map<std::pair<const void*, int>, int64_t, PairHash> lines;  // (FnStat*, line)
  std::unordered_map<lua_State*, std::vector<Frame>> stacks;
  lua_State* last_thread = nullptr;
  std::vector<Frame>* last_stack = nullptr;
  int64_t clock = 0;
  int64_t last = 0;
  uint64_t events = 0;
  int64_t overhead = -1;  // ns the engine spends on one event outside the hook; -1: not measured
  std::string call;       // the PKCS#11 call being entered: names its script function

  Profile() {
    const char* p = plat::secure_getenv("TAVO_SCRIPT_PROFILE");
    if (p != nullptr && *p != '\0') {
      on = true;
      path = p;
    }
  }
};

void write_at_exit();

// Never destroyed: a thread may still be in a call while the process exits.
Profile& profile() {
  static Profile* p = [] {
    auto* made = new Profile;
    if (made->on) std::atexit(write_at_exit);
    return made;
  }();
  return *p;
}

uint64_t g_counted = 0;
void counting_hook(lua_State*, lua_Debug*) { ++g_counted; }

int64_t measure_overhead() {
  lua_State* L = luaL_newstate();
  if (!L) return 0;
  if (luaL_loadstring(L, "local function f(x) return x end local s = 0 for i = 1, 20000 do s = s + f(i) end") != 0) {
    lua_close(L);
    return 0;
  }
  auto fastest = [L] {
    int64_t best = INT64_MAX;
    for (int i = 0; i < 5; ++i) {
      g_counted = 0;
      lua_pushvalue(L, -1);
      const int64_t t0 = now_ns();
      lua_pcall(L, 0, 0, 0);
      best = std::min(best, now_ns() - t0);
    }
    return best;
  };
  const int64_t plain = fastest();
  lua_sethook(L, counting_hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE, 0);
  const int64_t hooked = fastest();
  const uint64_t events = g_counted;
  lua_close(L);
  return events ? std::max<int64_t>(0, (hooked - plain) / static_cast<int64_t>(events)) : 0;
}

std::vector<Frame>& stack_of(Profile& p, lua_State* L) {
  if (L != p.last_thread) {
    p.last_thread = L;
    p.last_stack = &p.stacks[L];
  }
  return *p.last_stack;
}

void pop_frame(Profile& p, std::vector<Frame>& st) {
  const Frame& f = st.back();
  if (--f.fn->active == 0) f.fn->incl_ns += p.clock - f.start;
  st.pop_back();
}

void charge(Profile& p, std::vector<Frame>& st, int64_t dt) {
  st.back().fn->self_ns += dt;
  for (auto it = st.rbegin(); it != st.rend(); ++it) {
    if (it->line > 0) {
      p.lines[{it->fn, it->line}] += dt;
      return;
    }
  }
}

FnStat* stat_for(Profile& p, lua_State* L, lua_Debug* ar, const void** closure) {
  lua_getinfo(L, "Sf", ar);
  *closure = lua_topointer(L, -1);
  const bool is_c = lua_iscfunction(L, -1);
  const void* id = is_c ? reinterpret_cast<const void*>(lua_tocfunction(L, -1)) : ar->source;
  lua_pop(L, 1);
  FnStat& s = p.fns[{id, is_c ? -1 : ar->linedefined}];
  if (!s.named) {
    const bool first = s.where.empty();
    s.is_c = is_c;
    s.where = ar->short_src;
    const int defined = ar->linedefined;
    const bool chunk = std::strcmp(ar->what, "main") == 0;
    lua_getinfo(L, "n", ar);
    s.named = ar->name != nullptr;
    if (s.named || first) {
      const std::string name = ar->name ? ar->name : (chunk ? "(chunk)" : "?");
      s.name = is_c ? name + " [C]" : name + " " + s.where + ":" + std::to_string(defined);
    }
  }
  return &s;
}

void hook(lua_State* L, lua_Debug* ar) {
  const int64_t t0 = now_ns();
  Profile& p = profile();
  std::lock_guard<std::mutex> lock(p.mu);
  ++p.events;
  std::vector<Frame>& st = stack_of(p, L);
  if (!st.empty()) {  // an empty stack: the time since the last event was outside the scripts
    const int64_t dt = std::max<int64_t>(0, t0 - p.last - p.overhead);
    p.clock += dt;
    charge(p, st, dt);
  }
  switch (ar->event) {
    case LUA_HOOKCALL: {
      const void* closure;
      FnStat* s = stat_for(p, L, ar, &closure);
      if (st.empty() && !s->named && !p.call.empty()) {  // called by the bridge: no name in the script
        s->name = p.call + " " + s->name.substr(s->name.find(' ') + 1);
        s->named = true;
      }
      ++s->calls;
      ++s->active;
      st.push_back({closure, s, p.clock, s->is_c ? 0 : std::max(ar->linedefined, 1)});
      break;
    }
    case LUA_HOOKRET: {
      lua_getinfo(L, "f", ar);
      const void* closure = lua_topointer(L, -1);
      lua_pop(L, 1);
      for (size_t i = st.size(); i-- > 0;) {  // frames an error unwound go with it
        if (st[i].closure == closure) {
          while (st.size() > i) pop_frame(p, st);
          break;
        }
      }
      break;
    }
    case LUA_HOOKTAILRET:  // the frame a tail call replaced
      if (!st.empty()) pop_frame(p, st);
      break;
    case LUA_HOOKLINE:
      if (!st.empty() && st.back().line > 0) st.back().line = ar->currentline;
      break;
    default:
      break;
  }
  p.last = now_ns();
}

std::string file_name(const char* path) {
  std::string out;
  for (const char* c = path; *c; ++c) {
    if (c[0] == '%' && c[1] == 'p') {
      out += std::to_string(getpid());
      ++c;
    } else {
      out += *c;
    }
  }
  return out;
}

bool write_report(Profile& p, const char* path) {
  std::lock_guard<std::mutex> lock(p.mu);
  FILE* f = std::fopen(file_name(path).c_str(), "w");
  if (!f) return false;
  std::vector<const FnStat*> fns;
  for (const auto& [key, s] : p.fns) fns.push_back(&s);
  std::sort(fns.begin(), fns.end(), [](const FnStat* a, const FnStat* b) { return a->self_ns > b->self_ns; });
  std::vector<std::pair<int64_t, std::string>> lines;
  for (const auto& [key, ns] : p.lines) {
    const auto* s = static_cast<const FnStat*>(key.first);
    lines.emplace_back(ns, s->where + ":" + std::to_string(key.second) + "  (" + s->name + ")");
  }
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::fprintf(f, "script time %.3f ms, %" PRIu64 " hook events (%" PRId64 " ns each left out)\n\n", p.clock / 1e6,
               p.events, std::max<int64_t>(p.overhead, 0));
  std::fprintf(f, "%10s %10s %8s  function (by self time)\n", "self ms", "incl ms", "calls");
  for (const FnStat* s : fns)
    std::fprintf(f, "%10.3f %10.3f %8" PRIu64 "  %s\n", s->self_ns / 1e6, s->incl_ns / 1e6, s->calls, s->name.c_str());
  std::fprintf(f, "\n%10s  line (with the C functions it calls)\n", "ms");
  for (const auto& [ns, name] : lines) std::fprintf(f, "%10.3f  %s\n", ns / 1e6, name.c_str());
  return std::fclose(f) == 0;
}

void write_at_exit() {
  Profile& p = profile();
  if (p.on && !p.path.empty()) write_report(p, p.path.c_str());
}

}  // namespace

void script_profile_set_for_tests(bool on) {
  Profile& p = profile();
  std::lock_guard<std::mutex> lock(p.mu);
  p.on = on;
}

bool script_profile_hooked(lua_State* T) { return lua_gethook(T) == hook; }

void script_profile_attach(lua_State* T, const char* call) {
  Profile& p = profile();
  if (T == nullptr) return;
  if (!p.on) {  // a kept thread of a call made while profiling was on
    if (script_profile_hooked(T)) lua_sethook(T, nullptr, 0, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.call = call ? call : "";
    if (p.overhead < 0) p.overhead = measure_overhead();
    std::vector<Frame>& st = stack_of(p, T);
    while (!st.empty()) pop_frame(p, st);  // left by an error the call's caller caught
  }
  lua_sethook(T, hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE, 0);
}

bool script_profile_write(const char* path) { return write_report(profile(), path); }
