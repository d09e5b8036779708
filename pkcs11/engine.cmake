# Engine script specs: core, sessions and login, session token.
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/engine_core_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/engine_sessions_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/token_session_spec.lua)

# The PIN dialog through the test extension plug-in, and the C_InitToken settings.
set(_engine_keys ${CMAKE_CURRENT_BINARY_DIR}/engine_spec.keys)
tavo_test_keys(${_engine_keys} SETTINGS inittoken_user_pin inittoken_so_puk)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/engine_dialogs_spec.lua)
set_tests_properties(spec/engine_dialogs_spec PROPERTIES ENVIRONMENT
  "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/hostsvc;EXTPLG_TEXT1=1234;EXTPLG_RESULT=1;EXTPLG_MESSAGE=1;EXTPLG_RECORD=${CMAKE_CURRENT_BINARY_DIR}/engine_dialogs.record;TAVO_KEYS_FILE=${_engine_keys}")
