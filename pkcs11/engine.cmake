# Engine script specs: core, sessions and login, session token.
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/engine_core_spec.lua)
