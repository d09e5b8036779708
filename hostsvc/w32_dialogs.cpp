// `w32` functions over the optional plug-ins: PIN dialogs and messages through the
// extension plug-in (loaded for each call), reader notifications through the
// notification plug-in (loaded once per process).
#include <lua.hpp>

#include <cstring>
#include <mutex>

#include "hostsvc/extplg.h"
#include "hostsvc/w32_internal.h"
#include "platform/platform.h"
#include "runtime/log.h"

namespace extplg {
namespace {

// Connects scripts to two optional plug-in libraries, both found through open_companion. For a
// dialog or message, PluginUse loads the extension plug-in, one entry point is called and the
// destructor unloads it again, so no plug-in state is kept here between calls. The notification
// plug-in follows the opposite rule: the first successful attach stores it in a process-wide
// Notifier, and later attach, detach and monitor calls use it under that record's mutex. Scripts
// see a missing plug-in as -1 from the PIN dialogs, 0 from show_message and false from the other
// functions.
std::mutex g_folder_mutex;
std::string g_test_folder;

std::string companion_folder() {
  {
    // The inner block ends the lock before the module path is looked up; the test folder is copied
    // out while the lock is held.
    std::lock_guard<std::mutex> g(g_folder_mutex);
    if (!g_test_folder.empty()) return g_test_folder;
  }
  std::string me = plat::this_module_path();
  size_t cut = me.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : me.substr(0, cut);
}

// For log lines only: on a 64-bit system the upper half of the address is lost, so different
// pointers can print alike.
uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

void set_folder_for_tests(const std::string& folder) {
  std::lock_guard<std::mutex> g(g_folder_mutex);
  g_test_folder = folder;
}

// tried_path receives the path in the companion folder, even when the library is then loaded by
// bare name through the loader's search.
void* open_companion(const char* file_name, std::string* tried_path) {
  std::string path = companion_folder() + "/" + file_name;
  if (tried_path) *tried_path = path;
  // A file that exists but fails to load ends the attempt with nullptr; the search by name is for
  // an absent file.
  if (plat::file_exists(path)) return plat::dl_open(path.c_str());
  return plat::dl_open(file_name);
}

Plugin* load_plugin() {
  std::string path;
  void* lib = open_companion(kFileName, &path);
  log_printf("load_plugin(): module path: %s", path);
  if (!lib) return nullptr;
  // Filled on the stack and copied to the heap only after the required entry points were found, so
  // the refusal path has just the library to close.
  Plugin p;
  p.library = lib;
  p.request = reinterpret_cast<RequestFn>(plat::dl_sym(lib, "extplg_Request"));
  p.message = reinterpret_cast<MessageFn>(plat::dl_sym(lib, "extplg_Message"));
  p.init = reinterpret_cast<InitFn>(plat::dl_sym(lib, "extplg_Init"));
  p.finalize = reinterpret_cast<FinalizeFn>(plat::dl_sym(lib, "extplg_Finalize"));
  p.pin_pad_ctl = plat::dl_sym(lib, "pin_pad_ctl");
  p.pin_pad_ctl_ex = plat::dl_sym(lib, "pin_pad_ctl_ex");
  log_printf("load_plugin(): extplg_Request=%x, extplg_Message=%x, extplg_Init=%x, extplg_Finalize=%x, "
             "pin_pad_ctl=%x, pin_pad_ctl_ex=%x",
             low32(reinterpret_cast<void*>(p.request)), low32(reinterpret_cast<void*>(p.message)),
             low32(reinterpret_cast<void*>(p.init)), low32(reinterpret_cast<void*>(p.finalize)),
             low32(p.pin_pad_ctl), low32(p.pin_pad_ctl_ex));
  // Checked before extplg_Init runs, so a refused plug-in is closed without having been
  // initialised and needs no extplg_Finalize. The other four entry points may be null.
  if (!p.request || !p.message) {
    log_printf("load_plugin(): extplg_Request or extplg_Message not found!");
    plat::dl_close(lib);
    return nullptr;
  }
  Plugin* rec = new Plugin(p);
  if (rec->init) rec->init(0);
  log_printf("load_plugin(): plugin loaded!");
  log_flush();  // the plug-in may wait for the user
  return rec;
}

// Accepts null, which lets PluginUse pass on a failed load unchanged. extplg_Finalize has to run
// before dl_close, because its code lives in the library being closed.
void unload_plugin(Plugin* p) {
  if (!p) return;
  if (p->finalize) p->finalize(0);
  plat::dl_close(p->library);
  log_printf("load_plugin(): plugin unloaded!");
  delete p;
}

}  // namespace extplg

namespace w32 {

void wipe(void* p, size_t n) {
  // The volatile pointer keeps the compiler from dropping these writes as useless when the buffer
  // is about to go out of scope.
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
}

namespace {

constexpr int32_t kTextSize = 128;

// One plug-in use; unloads on every exit, including a script error.
struct PluginUse {
  // Construction loads the plug-in, so p may be null and callers test it first. The object must
  // not be copied, or the same record would be unloaded twice.
  extplg::Plugin* p = extplg::load_plugin();
  ~PluginUse() { extplg::unload_plugin(p); }
};

// The two dialog buffers: they hold PINs, so they are wiped whatever happens.
struct DialogTexts {
  // Starts as zeros, so a plug-in that confirms without writing text yields an empty string, not
  // stack contents.
  char t1[kTextSize] = {};
  char t2[kTextSize] = {};
  ~DialogTexts() {
    wipe(t1, sizeof t1);
    wipe(t2, sizeof t2);
  }
  // A plug-in that leaves out the terminator gets its text cut at the buffer's end.
  static void push(lua_State* L, const char* t) { lua_pushlstring(L, t, strnlen(t, kTextSize)); }
};

// Shared by the two PIN requests: 1, PIN, check-box state / 0 / -1.
int request_pin(lua_State* L, int32_t mode) {
  // -1, also the default, means no check box. It is read before the plug-in is loaded, so a wrong
  // argument type raises its error with nothing to undo.
  lua_Integer checkbox = luaL_optinteger(L, 1, -1);
  PluginUse use;
  if (!use.p) {
    lua_pushinteger(L, -1);
    return 1;
  }
  // Declared after use, so it is destroyed first: the texts are wiped before the plug-in is
  // unloaded.
  DialogTexts texts;
  int32_t flag = static_cast<int32_t>(checkbox);
  int32_t r = use.p->request(mode, texts.t1, kTextSize, nullptr, 0, checkbox == -1 ? nullptr : &flag);
  if (r != 1) {
    lua_pushinteger(L, 0);
    return 1;
  }
  lua_pushinteger(L, 1);
  DialogTexts::push(L, texts.t1);
  // With a check box passed in as 1 and the plug-in writing 0, the script gets 1, the PIN and
  // false. Without a check box the third result is false.
  lua_pushboolean(L, checkbox != -1 && flag != 0);
  return 3;
}

// Shared by the two-text dialogs: 1, text2, text1 / 0 / -1.
int request_two(lua_State* L, int32_t mode) {
  PluginUse use;
  if (!use.p) {
    lua_pushinteger(L, -1);
    return 1;
  }
  DialogTexts texts;
  int32_t r = use.p->request(mode, texts.t1, kTextSize, texts.t2, kTextSize, nullptr);
  if (r != 1) {
    lua_pushinteger(L, 0);
    return 1;
  }
  lua_pushinteger(L, 1);
  // The second buffer goes first; scripts depend on this order.
  DialogTexts::push(L, texts.t2);
  DialogTexts::push(L, texts.t1);
  return 3;
}

}  // namespace

int request_plugin_valid(lua_State* L) {
  // Does a full load and unload, with extplg_Init and extplg_Finalize where present, so true means
  // that both required entry points were found just now.
  PluginUse use;
  lua_pushboolean(L, use.p != nullptr);
  return 1;
}

int request_pin_ds(lua_State* L) { return request_pin(L, 0); }
int request_pin_main(lua_State* L) { return request_pin(L, 10); }

int change_pin_ds(lua_State* L) {
  bool puk = lua_toboolean(L, 1);
  // A missing or nil argument counts as false and gives mode 4.
  return request_two(L, puk ? 5 : 4);
}

int unlock_pin_ds(lua_State* L) { return request_two(L, 3); }

int show_message(lua_State* L) {
  lua_Integer id = luaL_checkinteger(L, 1);
  PluginUse use;
  // 0 also stands for "no plug-in", so a script cannot tell that from a plug-in that answered 0.
  lua_pushinteger(L, use.p && use.p->message ? use.p->message(static_cast<int32_t>(id)) : 0);
  return 1;
}

// ---- reader-notification plug-in ------------------------------------------------

namespace {

using NotifyFn = int32_t (*)();
using MonitorFn = int32_t (*)(const char*);

// When library is set, the three function pointers are set too, since they are stored together
// under m. Detach and monitor rely on this and test library alone.
struct Notifier {
  std::mutex m;
  void* library = nullptr;  // kept until the process ends
  NotifyFn attach = nullptr;
  NotifyFn detach = nullptr;
  MonitorFn monitor = nullptr;
};

Notifier& notifier() {
  static Notifier* n = new Notifier;  // never destroyed: the plug-in is never unloaded
  return *n;
}

}  // namespace

int notify_reader_attach(lua_State* L) {
  Notifier& n = notifier();
  // Held across the check and the load, so two threads attaching at once cannot both load the
  // library.
  std::lock_guard<std::mutex> g(n.m);
  log_printf("p11:notify_reader_attach(): entry, %x",
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(n.library)));
  bool res = false;
  if (n.library) {
    n.attach();  // loaded once per process, attached at every call
    // Says that the plug-in was there and was called; what its attach returned is not looked at.
    res = true;
  } else if (void* lib = extplg::open_companion("tavonotifyplg.so", nullptr)) {
    auto a = reinterpret_cast<NotifyFn>(plat::dl_sym(lib, "notify_reader_attach"));
    auto d = reinterpret_cast<NotifyFn>(plat::dl_sym(lib, "notify_reader_detach"));
    auto m = reinterpret_cast<MonitorFn>(plat::dl_sym(lib, "notify_reader_monitor"));
    // A plug-in lacking even one of the three is closed and not remembered, so the next attach
    // call tries again from the start.
    if (!a || !d || !m) {
      log_printf("p11:notify_reader_attach(): invalid interface!");
      plat::dl_close(lib);
    } else {
      n.library = lib;
      n.attach = a;
      n.detach = d;
      n.monitor = m;
      n.attach();
      res = true;
    }
  }
  log_printf("p11:notify_reader_attach(): exit: bRes=%d", res ? 1 : 0);
  lua_pushboolean(L, res);
  return 1;
}

int notify_reader_detach(lua_State* L) {
  Notifier& n = notifier();
  std::lock_guard<std::mutex> g(n.m);
  bool res = n.library != nullptr;
  // The library stays loaded after a detach, and a later attach goes straight to the stored
  // pointer.
  if (res) n.detach();
  log_printf("p11:notify_reader_detach(): exit: bRes=%d", res ? 1 : 0);
  lua_pushboolean(L, res);
  return 1;
}

int notify_reader_monitor(lua_State* L) {
  // Fetched before the lock, so that a wrong argument raises its Lua error while the mutex is
  // still free.
  const char* reader = luaL_checkstring(L, 1);
  Notifier& n = notifier();
  std::lock_guard<std::mutex> g(n.m);
  bool res = n.library != nullptr;
  if (res) n.monitor(reader);
  log_printf("p11:notify_reader_monitor(): %s exit: bRes=%d", reader, res ? 1 : 0);
  lua_pushboolean(L, res);
  return 1;
}

}  // namespace w32
