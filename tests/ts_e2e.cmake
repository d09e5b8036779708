# The InCard/TS card end to end: real PKCS#11 clients (pkcs11-tool with openssl as the
# oracle, PyKCS11) load a private installation of the library that sees only the readers
# of a private pcscd, with the InCard/TS simulator in reader 0. The settings file holds
# test values only: a DS key made once per build tree, the cache key and the fallback SM key.
set(_tse_dir ${CMAKE_CURRENT_BINARY_DIR}/ts_e2e)
file(MAKE_DIRECTORY ${_tse_dir})
if(NOT EXISTS ${_tse_dir}/test.keys)
  execute_process(COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/ts_card.py genkeys
                  OUTPUT_VARIABLE _tse_dskey RESULT_VARIABLE _tse_rc)
  if(NOT _tse_rc EQUAL 0)
    message(FATAL_ERROR "tests/cards/ts_card.py genkeys failed")
  endif()
  file(WRITE ${_tse_dir}/test.keys
    "# test values only\n"
    "cache_master_key=00112233445566778899AABBCCDDEEFF0123456789ABCDEF\n"
    "sm_key_default=0F0E0D0C0B0A09080706050403020100F0E0D0C0B0A09080\n"
    "${_tse_dskey}")
endif()
foreach(_client pkcs11_tool pykcs11)
  add_test(NAME e2e/ts-${_client}
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                   run --card tests/cards/ts_card.py:make_e2e_card
                   -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ts_e2e/${_client}_ts_test.py
                   $<TARGET_FILE:tavop11> ${CMAKE_SOURCE_DIR} $<TARGET_FILE:tavo-logdecipher>
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endforeach()
set_tests_properties(e2e/ts-pkcs11_tool e2e/ts-pykcs11 PROPERTIES LABELS "e2e;cards" SKIP_RETURN_CODE 77
                     TIMEOUT 300 ENVIRONMENT "TAVO_KEYS_FILE=${_tse_dir}/test.keys")
if(TAVO_SANITIZE)
  # The clients are not sanitized: the sanitizer runtime is preloaded into them only
  # (not into pcscd or the simulator), with the C++ runtime whose throw it intercepts.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _tse_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                  OUTPUT_VARIABLE _tse_stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  set_tests_properties(e2e/ts-pkcs11_tool e2e/ts-pykcs11 PROPERTIES ENVIRONMENT
    "TAVO_KEYS_FILE=${_tse_dir}/test.keys;TAVO_CLIENT_PRELOAD=${_tse_asan}:${_tse_stdcxx}")
endif()
