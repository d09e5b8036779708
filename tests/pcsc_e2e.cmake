# Real PKCS#11 clients over the library's PC/SC slots: a private pcscd with two empty
# vpcd readers, simulated cards put in and pulled by the test (tests/pcsc_e2e).
set(_pe ${CMAKE_CURRENT_LIST_DIR}/pcsc_e2e)
add_test(NAME e2e/pcsc
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/cards/pcscd_fixture.py run --entries 1 --
                 /usr/bin/python3 ${_pe}/pcsc_e2e_test.py $<TARGET_FILE:tavop11> ${CMAKE_SOURCE_DIR})
# The daemon stopped and started under the library (the test runs its own benches).
add_test(NAME e2e/pcsc-restart
         COMMAND /usr/bin/python3 ${_pe}/pcsc_restart_test.py $<TARGET_FILE:tavop11> ${CMAKE_SOURCE_DIR})
set_tests_properties(e2e/pcsc e2e/pcsc-restart PROPERTIES LABELS "e2e;cards" SKIP_RETURN_CODE 77 TIMEOUT 300)
# The token driver's settings, added to the installation's settings file by the test.
tavo_test_keys(${CMAKE_CURRENT_BINARY_DIR}/pcsc_e2e/card.keys SETTINGS cache_master_key sm_key_default)
set_property(TEST e2e/pcsc APPEND PROPERTY ENVIRONMENT "TAVO_TEST_CARD_KEYS=${CMAKE_CURRENT_BINARY_DIR}/pcsc_e2e/card.keys")
if(TAVO_SANITIZE)
  # Only the clients get the sanitizer runtime, not the daemon.
  set_property(TEST e2e/pcsc e2e/pcsc-restart APPEND PROPERTY
               ENVIRONMENT "TAVO_E2E_PRELOAD=${TAVO_CLIENT_PRELOAD};ASAN_OPTIONS=detect_leaks=0")
endif()
