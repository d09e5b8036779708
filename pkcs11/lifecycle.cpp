// Start and stop of the library: C_Initialize with its ".conf" keys, the registry log
// switch and the PKCS#11 plug-in module; the initialise and finalise workers;
// C_GetInfo; the two function lists; C_WaitForSlotEvent.
#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "pkcs11/bridge.h"
#include "pkcs11/front.h"
#include "pkcs11/initialize_hooks.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "runtime/log.h"
#include "runtime/log_internal.h"

#define P11_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Module-level state. The exported C_Initialize and C_Finalize touch the flag and the
// plug-in globals without the lock: PKCS#11 hosts call them from one thread.
std::atomic<bool> g_initialized{false};
void* g_plugin = nullptr;
std::atomic<const CK_FUNCTION_LIST*> g_plugin_list{nullptr};
std::atomic<bool> g_wait_enabled{false};
bool g_multi_threaded = false;
int g_waiters = 0;  // under the PKCS#11 lock

constexpr auto kPollInterval = std::chrono::milliseconds(400);

using PInitFn = CK_RV (*)(CK_FUNCTION_LIST_PTR);

// Constant-initialised, so that hooks added by static initialisers of other files
// never find it unbuilt.
constexpr int kMaxInitializeHooks = 8;
std::atomic<P11InitializeHook> g_initialize_hooks[kMaxInitializeHooks]{};
std::atomic<int> g_initialize_hook_count{0};

// ---- ".conf" ----------------------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Lines as a 1024-byte line reader gives them: at most 1023 characters each.
template <class F>
void for_each_line(const std::string& text, F f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    if (end - pos > 1023) end = pos + 1023;
    f(text.substr(pos, end - pos));
    pos = end;
  }
}

std::string module_folder() {
  const std::string self = plat::this_module_path();
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

// A plain file name: a value from a file never names another folder.
bool plain_file_name(const char* name) {
  return *name && std::strchr(name, '/') == nullptr && std::strcmp(name, "..") != 0 &&
         std::strcmp(name, ".") != 0;
}

void unload_plugin() {
  g_plugin_list.store(nullptr);
  if (g_plugin) plat::dl_close(g_plugin);
  g_plugin = nullptr;
}

void load_plugin(const char* name) {
  if (g_plugin) {
    log_printf("C_Initialize: plugin already loaded, ignoring: '%s'", name);
    return;
  }
  if (!plain_file_name(name)) {
    log_printf("C_Initialize: plugin is not a plain file name: '%s'", name);
    return;
  }
  const std::string path = module_folder() + "/" + name;
  log_printf("C_Initialize: szPluginPath: '%s'", path);
  void* h = plat::dl_open(path.c_str());
  if (!h) {
    log_printf("C_Initialize: plugin not loaded: '%s': %s", path, plat::dl_error());
    return;
  }
  // Loading ourselves would make every call offer itself to itself.
  if (plat::dl_sym(h, "C_GetFunctionList") == reinterpret_cast<void*>(&C_GetFunctionList)) {
    log_printf("C_Initialize: plugin is this library, ignored: '%s'", path);
    plat::dl_close(h);
    return;
  }
  g_plugin = h;
}

void apply_conf_line(const char* line) {
  char value[256];
  if (conf_line_value(line, "plugin", value)) {
    load_plugin(value);
  } else if (conf_line_value(line, "waitslotevent", value)) {
    if (std::strcmp(value, "true") == 0) {
      log_printf("C_Initialize: enabling C_WaitForSlotEvent");
      g_wait_enabled.store(true);
    }
  } else if (conf_line_value(line, "mt", value)) {
    if (std::strcmp(value, "Enabled") == 0) {
      log_printf("C_Initialize: experimental mt");
      g_multi_threaded = true;
    }
  } else if (conf_line_value(line, "logging", value)) {
    log_printf("C_Initialize: conf: log disabled: %s", value);
    set_log_enabled(std::strcmp(value, "false") != 0);
  }
}

// The registry log switch wins over the file's `logging`.
void apply_registry_log_switch() {
  uint32_t v = 0;
  if (!reg::get_dword(reg::HKLM, "SOFTWARE\\Velmor\\log", logint::module_name_of(plat::this_module_path()), &v))
    return;
  log_printf("C_Initialize: reg: log disabled: %d", v);
  set_log_enabled(v != 0);
}

// False when the file cannot be read: the keys, the registry switch and the plug-in
// are then skipped.
bool read_configuration() {
  g_wait_enabled.store(false);
  g_multi_threaded = false;
  const std::string path = plat::this_module_path() + ".conf";
  log_printf("C_Initialize: reading configuration file: '%s'", path);
  std::string text, why;
  if (!plat::read_settings_file(path, false, &text, &why)) {
    if (plat::file_exists(path)) log_printf("C_Initialize: configuration file refused: '%s': %s", path, why);
    return false;
  }
  for_each_line(text, [](const std::string& line) { apply_conf_line(line.c_str()); });
  apply_registry_log_switch();
  return true;
}

// Runs the plug-in's start. True when the plug-in took the library over; *rv is then
// the result to return.
bool start_plugin(CK_VOID_PTR pInitArgs, CK_RV* rv) {
  auto p_init = reinterpret_cast<PInitFn>(plat::dl_sym(g_plugin, "P_Init"));
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(plat::dl_sym(g_plugin, "C_GetFunctionList"));
  if (p_init) p_init(p11_internal_list());
  CK_FUNCTION_LIST_PTR list = nullptr;
  if (get_list && get_list(&list) != CKR_OK) list = nullptr;
  if (!list || !list->C_Initialize) return false;
  *rv = list->C_Initialize(pInitArgs);
  if (*rv != CKR_OK) {
    unload_plugin();
    return true;
  }
  g_plugin_list.store(list);
  g_initialized.store(true);
  return true;
}

CK_RV not_initialized_exit(const char* what) {
  log_printf(what, CKR_CRYPTOKI_NOT_INITIALIZED);
  log_flush();
  return CKR_CRYPTOKI_NOT_INITIALIZED;
}

void pause_for(std::chrono::milliseconds d) {
  log_flush();
  std::this_thread::sleep_for(d);
}

// ---- function lists -----------------------------------------------------------------------

#define TAVO_EXPORTED_ENTRY(name, params) name,
CK_FUNCTION_LIST g_exported_list = {{2, 20}, TAVO_CK_FUNCTIONS(TAVO_EXPORTED_ENTRY)};
#undef TAVO_EXPORTED_ENTRY

#define TAVO_WORKER_ENTRY(name, params) w_##name,
CK_FUNCTION_LIST g_internal_list = {{2, 20}, TAVO_CK_FUNCTIONS(TAVO_WORKER_ENTRY)};
#undef TAVO_WORKER_ENTRY

CK_RV store_list(const char* name, CK_FUNCTION_LIST_PTR_PTR out, CK_FUNCTION_LIST* list) {
  log_printf("ENTER: %s", name);
  CK_RV rv = CKR_OK;
  if (out)
    *out = list;
  else
    rv = CKR_ARGUMENTS_BAD;
  log_printf("EXIT: %x", rv);
  log_flush();
  return rv;
}

}  // namespace

bool conf_line_value(const char* line, const char* key, char* value) {
  const size_t k = std::strlen(key);
  if (std::strncmp(line, key, k) != 0 || line[k] != '=') return false;
  const char* p = line + k + 1;
  while (*p && is_blank(*p)) ++p;
  size_t n = 0;
  while (p[n] && !is_blank(p[n]) && n < 255) ++n;
  if (n == 0) return false;
  std::memcpy(value, p, n);
  value[n] = '\0';
  return true;
}

bool p11_initialized() { return g_initialized.load(); }
const CK_FUNCTION_LIST* p11_plugin_list() { return g_plugin_list.load(); }
CK_FUNCTION_LIST* p11_internal_list() { return &g_internal_list; }

// ---- workers ----------------------------------------------------------------------------------

CK_RV w_C_Initialize(CK_VOID_PTR pInitArgs) {
  p11_mutex_create();
  if (pInitArgs) {
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
    // The front starts no thread of its own (C_WaitForSlotEvent polls in the
    // caller's thread), so a host that forbids them is served as any other.
    if (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS)
      log_printf("C_Initialize: CKF_LIBRARY_CANT_CREATE_OS_THREADS is set: no thread is needed");
    if (!(args->flags & CKF_OS_LOCKING_OK) && args->LockMutex) {
      log_printf("C_Initialize error: CKF_OS_LOCKING_OK not set and pArgs->LockMutex is set: rv=CKR_CANT_LOCK");
      return CKR_CANT_LOCK;
    }
  }
  if (p11_enter("C_Initialize", nullptr, nullptr) == CKR_OK) return p11_exit(CKR_CRYPTOKI_ALREADY_INITIALIZED, LUA_NOREF);
  CK_RV rv = p11_lua_create(plat::secure_getenv("P11_MAINLUA"), g_multi_threaded);
  if (rv == CKR_OK) {
    rv = p11_call_global_fn(p11_state(), "Initialize", 0, 1);
    if (rv != CKR_OK) p11_lua_close();
  }
  return p11_exit(rv, LUA_NOREF);
}

CK_RV w_C_Finalize(CK_VOID_PTR) {
  CK_RV rv = p11_enter("C_Finalize", nullptr, nullptr);
  if (rv != CKR_OK) return p11_exit(rv, LUA_NOREF);
  rv = p11_call_global_fn(p11_state(), "Finalize", 0, 1);
  g_initialized.store(false);
  // A state whose script stop failed is closed all the same: kept, it would answer
  // every later C_Initialize with CKR_CRYPTOKI_ALREADY_INITIALIZED while C_Finalize
  // answers CKR_CRYPTOKI_NOT_INITIALIZED, for the life of the process.
  p11_lua_close();
  for (bool first = true; g_waiters > 0; first = false) {
    log_printf(first ? "C_Finalize: WAITING for all slot events threads exit: in queue %d"
                     : "C_Finalize: STILL WAITING for all slot events threads exit: in queue %d",
               g_waiters);
    p11_global_lock(0);
    pause_for(kPollInterval);
    p11_global_lock(1);
  }
  p11_exit(rv, LUA_NOREF);
  p11_mutex_destroy();
  return rv;
}

CK_RV w_C_GetInfo(CK_INFO_PTR pInfo) {
  lua_State* T = nullptr;
  int ref = LUA_NOREF;
  CK_RV rv = p11_enter("C_GetInfo", &T, &ref);
  if (rv != CKR_OK) return p11_exit(rv, ref);
  if (!pInfo) return p11_exit(CKR_ARGUMENTS_BAD, ref);
  rv = p11_call_global_fn(T, "GetInfo", 0, 2);
  if (rv == CKR_OK) rv = p11_check_CK_INFO(T, pInfo);
  return p11_exit(rv, ref);
}

CK_RV w_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  return store_list("IC_GetFunctionList", ppFunctionList, &g_internal_list);
}

CK_RV w_C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
  log_printf("C_WaitForSlotEvent() entry: flags=%x", flags);
  if (!g_initialized.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!g_wait_enabled.load()) {
    log_printf("C_WaitForSlotEvent(): not enabled!");
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  if (!pSlot) {
    log_printf("C_WaitForSlotEvent(): invalid parameter: pSlot==NULL ");
    return CKR_ARGUMENTS_BAD;
  }
  p11_global_lock(1);
  log_printf("C_WaitForSlotEvent() ENTERED: %d now in queue", ++g_waiters);
  p11_global_lock(0);

  CK_RV rv;
  for (;;) {
    // A waiter that outlives the library answers as any call after C_Finalize would.
    if (!g_initialized.load()) {
      log_printf("C_WaitForSlotEvent(): p11 FINALIZED!");
      pause_for(std::chrono::milliseconds(1));
      rv = CKR_CRYPTOKI_NOT_INITIALIZED;
      break;
    }
    lua_State* T = nullptr;
    int ref = LUA_NOREF;
    rv = p11_enter(nullptr, &T, &ref);
    if (rv != CKR_OK) {
      p11_exit(rv, ref);  // finalised between the check and the entry: not initialised
      break;
    }
    rv = p11_call_global_fn(T, "GetSlotEvent", 0, 2);
    if (rv == CKR_OK) {
      rv = p11_exit(p11_check_CK_ULONG(T, pSlot), ref);
      break;
    }
    if (rv != CKR_NO_EVENT) {
      p11_exit(rv, ref);
      break;
    }
    p11_exit(0xFFFFFFFFu, ref);  // no EXIT line for a poll without event
    if (flags & CKF_DONT_BLOCK) break;
    pause_for(kPollInterval);  // outside the lock: other calls run between polls
  }

  p11_global_lock(1);
  log_printf("C_WaitForSlotEvent() EXITED: %d still in queue", --g_waiters);
  p11_global_lock(0);
  return rv;
}

// ---- exports -------------------------------------------------------------------------------------

bool p11_add_initialize_hook(P11InitializeHook hook) {
  const int i = g_initialize_hook_count.fetch_add(1);
  if (i >= kMaxInitializeHooks) {
    g_initialize_hook_count.fetch_sub(1);
    return false;
  }
  g_initialize_hooks[i].store(hook);
  return true;
}

void p11_run_initialize_hooks() {
  const int n = std::min(g_initialize_hook_count.load(), kMaxInitializeHooks);
  for (int i = 0; i < n; ++i)
    if (P11InitializeHook hook = g_initialize_hooks[i].load()) hook();
}

P11_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  log_printf("ENTER: C_Initialize stub");
  p11_run_initialize_hooks();
  if (g_initialized.load()) {
    log_printf("EXIT: 0x0 (suppressed CKR_CRYPTOKI_ALREADY_INITIALIZED)");
    log_flush();
    return CKR_OK;
  }
  if (read_configuration() && g_plugin) {
    CK_RV rv;
    if (start_plugin(pInitArgs, &rv)) return rv;
  }
  unload_plugin();
  CK_RV rv = w_C_Initialize(pInitArgs);
  if (rv == CKR_OK) g_initialized.store(true);
  return rv;
}

P11_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  log_printf("ENTER: C_Finalize stub");
  if (!g_initialized.load()) return not_initialized_exit("EXIT: %x (CKR_CRYPTOKI_NOT_INITIALIZED)");
  CK_RV rv;
  if (const CK_FUNCTION_LIST* list = g_plugin_list.load()) {
    rv = list->C_Finalize ? list->C_Finalize(pReserved) : CKR_OK;
    unload_plugin();
  } else {
    rv = w_C_Finalize(pReserved);
  }
  g_initialized.store(false);
  return rv;
}

P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  return store_list("C_GetFunctionList", ppFunctionList, &g_exported_list);
}
