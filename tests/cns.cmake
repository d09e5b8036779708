# CNS card class against the CNS simulator behind a private pcscd.
add_test(NAME cards/cns_e2e
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                 run --card tests/cards/cns_card.py:make_card --card 1=tests/cards/cns_card.py:make_incard_card
                 -- $<TARGET_FILE:tavoscript> busted -o TAP ${CMAKE_SOURCE_DIR}/drivers/cns/cns_e2e_spec.lua
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(cards/cns_e2e PROPERTIES LABELS cards TIMEOUT 300)
add_test(NAME cards/cns_card COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/test_cns_card.py)
set_tests_properties(cards/cns_card PROPERTIES LABELS cards)
