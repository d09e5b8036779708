# The minidriver front end to end: the CSP stand-in (tools/cspstub) loads a private
# installation of the library over the InCard/TS simulator in reader 0 of a private
# pcscd; minidriver_e2e holds the native checks, run by the same driver.
set(_mde_dir ${CMAKE_CURRENT_BINARY_DIR}/minidriver_e2e)
tavo_test_keys(${_mde_dir}/test.keys SETTINGS cache_master_key sm_key_default TS_DS_KEY)
add_executable(minidriver_e2e_test ${CMAKE_CURRENT_LIST_DIR}/minidriver_e2e/minidriver_e2e_test.cpp)
target_link_libraries(minidriver_e2e_test PRIVATE cspstub GTest::gtest GTest::gtest_main)
add_test(NAME e2e/minidriver-ts
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                 run --card tests/cards/ts_card.py:make_e2e_card
                 -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/minidriver_e2e/md_ts_test.py
                 $<TARGET_FILE:tavop11> ${CMAKE_SOURCE_DIR} $<TARGET_FILE:tavo-cspstub>
                 $<TARGET_FILE:minidriver_e2e_test> $<TARGET_FILE:tavo-logdecipher>
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
# It checks the standard serial, so it takes turns on it with the other end-to-end tests
# that do (the library's token-change flags are shared machine-wide by serial).
set_tests_properties(e2e/minidriver-ts PROPERTIES LABELS "e2e;cards" SKIP_RETURN_CODE 77 TIMEOUT 300
                     ENVIRONMENT "TAVO_KEYS_FILE=${_mde_dir}/test.keys" RESOURCE_LOCK ts-e2e-standard-serial)
if(TAVO_SANITIZE)
  set_tests_properties(e2e/minidriver-ts PROPERTIES ENVIRONMENT
    "TAVO_KEYS_FILE=${_mde_dir}/test.keys;TAVO_CLIENT_PRELOAD=${TAVO_CLIENT_PRELOAD}")
endif()
