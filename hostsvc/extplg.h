// The optional extension plug-in (PIN dialogs, messages, pin-pad entry points) and
// the folder optional companions are looked for in.
//
// A record lives for one use: load_plugin, one request, unload_plugin.
#pragma once

#include <cstdint>
#include <string>

namespace extplg {

using InitFn = int32_t (*)(int32_t);
using FinalizeFn = int32_t (*)(int32_t);
// mode, text1, size1, text2, size2, flag -> 1 when the user confirmed
using RequestFn = int32_t (*)(int32_t, char*, int32_t, char*, int32_t, int32_t*);
using MessageFn = int32_t (*)(int32_t);

struct Plugin {
  void* library = nullptr;
  RequestFn request = nullptr;
  MessageFn message = nullptr;
  InitFn init = nullptr;
  FinalizeFn finalize = nullptr;
  void* pin_pad_ctl = nullptr;     // called by the pcsc library with its own signature
  void* pin_pad_ctl_ex = nullptr;
};

constexpr const char* kFileName = "tavoextplg.so";

// Loads the plug-in; nullptr when it is absent or lacks extplg_Request or
// extplg_Message. Calls extplg_Init (0) when present.
Plugin* load_plugin();
// Calls extplg_Finalize (0) when present, unloads the library, frees the record.
void unload_plugin(Plugin* p);

// Opens companion library `file_name`: from this library's folder when it is there,
// else by name through the loader's search. nullptr when neither loads.
void* open_companion(const char* file_name, std::string* tried_path);

// Tests only: the folder that stands for this library's folder ("" restores it).
void set_folder_for_tests(const std::string& folder);

}  // namespace extplg
