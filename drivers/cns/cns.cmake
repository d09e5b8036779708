# CNS card class: unit specs against a scripted card handle.
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/CnsSmartcard_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/CnsSmartcard_w_spec.lua)
# Full-PKCS#11 format of the InCard/TS token driver, without a card.
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/token-ts-p11_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/token-ts-dsx_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/token-athena_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/token-ts-pinpad_spec.lua)

# Against the CNS simulator behind a private pcscd.
add_test(NAME cards/cns_e2e
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                 run --card tests/cards/cns_card.py:make_card --card 1=tests/cards/cns_card.py:make_incard_card
                 -- $<TARGET_FILE:tavoscript> busted -o TAP ${CMAKE_CURRENT_LIST_DIR}/cns_e2e_spec.lua
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(cards/cns_e2e PROPERTIES LABELS cards TIMEOUT 300)

# InCard/TS token driver against the InCard/TS simulator behind a private pcscd, with a
# settings file of test values (the card's DS key, the cache key and the fallback SM key).
set(_ts_dir ${CMAKE_CURRENT_BINARY_DIR}/tokents)
tavo_test_keys(${_ts_dir}/test.keys SETTINGS cache_master_key sm_key_default TS_DS_KEY)
add_test(NAME cards/token_ts
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                 run --card tests/cards/ts_card.py:make_card --card 1=tests/cards/ts_card.py:make_plain_card
                 --card 2=tests/cards/ts_card.py:make_split_pin_card
                 -- $<TARGET_FILE:tavoscript> busted -o TAP ${CMAKE_CURRENT_LIST_DIR}/token-ts_spec.lua
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(cards/token_ts PROPERTIES LABELS cards TIMEOUT 300 ENVIRONMENT
  "TAVO_KEYS_FILE=${_ts_dir}/test.keys;TAVO_REGISTRY_ROOT=${_ts_dir}/registry;TAVO_TS_HOST=$<TARGET_FILE:tavoscript>")
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/token-cardos44_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/token-it-telecom_spec.lua)

# The full-PKCS#11 file system of the InCard/TS card end to end: pkcs11-tool, openssl and
# PyKCS11 over the installed library, checked against the simulator's files.
set(_p11fs_dir ${CMAKE_CURRENT_BINARY_DIR}/p11fs)
tavo_test_keys(${_p11fs_dir}/test.keys SETTINGS cache_master_key sm_key_default TS_DS_KEY)
add_test(NAME e2e/ts-p11fs
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                 run --card tests/cards/ts_card.py:make_p11_card
                 -- /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/ts_e2e/p11fs_ts_test.py
                 $<TARGET_FILE:tavop11> ${CMAKE_SOURCE_DIR} $<TARGET_FILE:tavo-logdecipher>
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set(_p11fs_env "TAVO_KEYS_FILE=${_p11fs_dir}/test.keys")
if(TAVO_SANITIZE)
  list(APPEND _p11fs_env "TAVO_CLIENT_PRELOAD=${TAVO_CLIENT_PRELOAD}")
endif()
set_tests_properties(e2e/ts-p11fs PROPERTIES LABELS "e2e;cards" SKIP_RETURN_CODE 77 TIMEOUT 300
                     ENVIRONMENT "${_p11fs_env}")

# Dialog bracket and card refusals of the InCard/TS token driver.
add_test(NAME cards/token_ts_write
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                 run --entries 3 --card tests/cards/ts_card.py:make_fixed_puk_card --card 1=tests/cards/ts_card.py:make_p11_card --card 2=tests/cards/ts_card.py:make_p11_short_card --card 3=tests/cards/ts_card.py:make_card --card 4=tests/cards/ts_card.py:make_p11_v1_card --card 5=tests/cards/ts_card.py:make_p11_full_card
                 -- $<TARGET_FILE:tavoscript> busted -o TAP ${CMAKE_CURRENT_LIST_DIR}/token-ts-write_spec.lua
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(cards/token_ts_write PROPERTIES LABELS cards TIMEOUT 300 ENVIRONMENT
  "TAVO_KEYS_FILE=${_ts_dir}/test.keys;TAVO_REGISTRY_ROOT=${_ts_dir}/registry")
