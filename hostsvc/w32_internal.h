// Pieces of the `w32` script library shared between its files.
#pragma once

#include <cstddef>
#include <string>

struct lua_State;

namespace w32 {

// Extension and reader-notification plug-ins.
int request_plugin_valid(lua_State* L);
int request_pin_ds(lua_State* L);
int request_pin_main(lua_State* L);
int change_pin_ds(lua_State* L);
int unlock_pin_ds(lua_State* L);
int show_message(lua_State* L);
int notify_reader_attach(lua_State* L);
int notify_reader_detach(lua_State* L);
int notify_reader_monitor(lua_State* L);

// Card value cache.
int cache_write(lua_State* L);
int cache_read(lua_State* L);

// Self-update launch.
int execute_update(lua_State* L);
int is_execute_update_process(lua_State* L);

// %NAME% and ${NAME} replaced by the variable's value; unknown names stay as written.
std::string expand_env(const std::string& text);

// True when `der` is a certificate whose extended key usage lists `oid` (the OID's
// content bytes). `has_list` tells whether the certificate has such a list at all.
bool cert_lists_usage(const unsigned char* der, size_t len, const unsigned char* oid, size_t oid_len,
                      bool* has_list);

// Overwrites `n` bytes in a way the compiler keeps.
void wipe(void* p, size_t n);

}  // namespace w32
