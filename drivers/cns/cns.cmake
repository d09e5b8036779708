# CNS card class: unit specs against a scripted card handle.
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/CnsSmartcard_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/CnsSmartcard_w_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/token-ts-dsx_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/token-athena_spec.lua)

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
