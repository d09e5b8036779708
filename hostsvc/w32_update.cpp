// `w32.execute_update`: starts the self-updater, only from the minidriver build
// inside the certificate agent, unless the user or the machine turned it off.
// There is no rundll32 here: the launcher tavorundll (beside this library) loads
// the library and calls its `Update` entry with the two texts.
#include <lua.hpp>

#include <string>
#include <vector>

#include "hostsvc/w32_internal.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "runtime/log.h"

namespace w32 {
namespace {

const char* const kUpdateKey = "SOFTWARE\\velmor\\davorudiz";

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The module's file name without folder and extension is the minidriver's
// ("zuvoza", or "libzuvoza" as shared libraries are named here).
bool is_wupd_cardmod() {
  std::string me = plat::this_module_path();
  size_t slash = me.find_last_of("/\\");
  std::string name = slash == std::string::npos ? me : me.substr(slash + 1);
  size_t dot = name.find('.');
  name = lower(dot == std::string::npos ? name : name.substr(0, dot));
  int res = name == "zuvoza" || name == "libzuvoza";
  log_printf("is_wupd_cardmod(): iRes=%d", res);
  return res;
}

bool update_allowed() { return is_wupd_cardmod() && plat::getenv("IS_VELMOR_AUTOIMPORTER") != nullptr; }

}  // namespace

int is_execute_update_process(lua_State* L) {
  bool ok = update_allowed();
  if (!ok) log_printf("is_execute_update_process(): not is_wupd_cardmod or not IS_VELMOR_AUTOIMPORTER");
  lua_pushboolean(L, ok);
  return 1;
}

int execute_update(lua_State* L) {
  size_t n1, n2;
  const char* t1 = luaL_checklstring(L, 1, &n1);
  const char* t2 = luaL_checklstring(L, 2, &n2);
  std::string text1(t1, n1), text2(t2, n2);
  if (!update_allowed()) {
    log_printf("execute_update(): diabled: not is_wupd_cardmod or not IS_VELMOR_AUTOIMPORTER");
    return 0;
  }
  uint32_t off = 0;
  if (reg::get_dword(reg::HKCU, kUpdateKey, "md_cu_disable", &off) && off) {
    log_printf("execute_update(): check disabled by current user disabled registry: md_cu_disable=%d", off);
    return 0;
  }
  if (reg::get_dword(reg::HKLM, kUpdateKey, "md_disable", &off) && off) {
    log_printf("execute_update(): check disabled by local machine registry: md_disable=%d", off);
    return 0;
  }
  std::vector<std::string> argv;
  std::string run;
  reg::Type type = reg::REG_SZ;
  if (reg::get_string(reg::HKLM, kUpdateKey, "md_run", &run, &type)) {
    log_printf("execute_update(): md_run set: %s", run);
    if (type == reg::REG_EXPAND_SZ) {
      run = expand_env(run);
      log_printf("execute_update(): md_run expanded to: %s", run);
    }
    argv = plat::split_command_line(run);
  } else {
    // Texts come from card files: each stays one argument, and none may carry a
    // quote (or a NUL, which no argument can hold).
    for (const std::string* t : {&text1, &text2}) {
      if (t->find_first_of(std::string("\"\0", 2)) != std::string::npos) {
        log_printf("execute_update(): text with a double quote not launched");
        return 0;
      }
    }
    std::string me = plat::this_module_path();
    std::string launcher = me.substr(0, me.find_last_of('/') + 1) + "tavorundll";
    argv = {launcher, me, "Update", text1, text2};
    log_printf("execute_update(): running fist update %s",
               "\"" + launcher + "\" \"" + me + "\",Update \"" + text1 + "\" \"" + text2 + "\"");
  }
  if (!plat::spawn(argv, std::string(), false, nullptr)) log_printf("execute_update(): could not start the updater");
  return 0;
}

}  // namespace w32
