# InCard/TS token driver against the InCard/TS simulator behind a private pcscd. The
# settings file holds test values only: a DS key made once per build tree, the cache key
# and the fallback SM key.
set(_ts_dir ${CMAKE_CURRENT_BINARY_DIR}/tokents)
tavo_ts_test_keys(${_ts_dir})
add_test(NAME cards/token_ts
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                 run --card tests/cards/ts_card.py:make_card --card 1=tests/cards/ts_card.py:make_plain_card
                 --card 2=tests/cards/ts_card.py:make_split_pin_card
                 -- $<TARGET_FILE:tavoscript> busted -o TAP ${CMAKE_SOURCE_DIR}/drivers/cns/token-ts_spec.lua
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(cards/token_ts PROPERTIES LABELS cards TIMEOUT 300 ENVIRONMENT
  "TAVO_KEYS_FILE=${_ts_dir}/test.keys;TAVO_REGISTRY_ROOT=${_ts_dir}/registry;TAVO_TS_HOST=$<TARGET_FILE:tavoscript>")
