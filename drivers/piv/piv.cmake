# PIV card class and token: unit specs against a scripted card handle; the end-to-end
# tests over the PIV simulator live in tests/piv_e2e.
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/piv_e2e ${CMAKE_BINARY_DIR}/tests/piv_e2e)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/token-piv-card_spec.lua)

# The card class against the maker's PIV simulator behind a private pcscd (reader 1: the
# test key set), with the simulator's test administration keys.
add_test(NAME cards/piv_e2e
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                 run --card tests/cards/piv_card.py:make_maker_card
                 --card 1=tests/cards/piv_card.py:make_maker_test_keyset_card
                 -- $<TARGET_FILE:tavoscript> busted -o TAP ${CMAKE_CURRENT_LIST_DIR}/piv_e2e_spec.lua
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(cards/piv_e2e PROPERTIES LABELS cards TIMEOUT 300
                     ENVIRONMENT "TAVO_KEYS_FILE=${CMAKE_BINARY_DIR}/tests/piv_e2e/test.keys")
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/token-piv_spec.lua)
