# PKCS#15 codec and the Gemalto Classic card class and token driver.
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/p15util_spec.lua)

# Test values of the installation settings these drivers read (never production values).
set(_p15_dir ${CMAKE_BINARY_DIR}/drivers/p15)
file(MAKE_DIRECTORY ${_p15_dir})
file(WRITE ${_p15_dir}/test.keys "# test values only
gemalto_master_key=404142434445464748494A4B4C4D4E4F
sm_key_10=0A1B2C3D4E5F60718293A4B5C6D7E8F90112233445566778
cache_master_key=00112233445566778899AABBCCDDEEFF0123456789ABCDEF
")
file(CHMOD ${_p15_dir}/test.keys PERMISSIONS OWNER_READ OWNER_WRITE)

# The Gemalto simulator on its own: published vectors and the card side of its channel.
add_test(NAME cards/gemalto_sim COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/test_gemalto_card.py)
set_tests_properties(cards/gemalto_sim PROPERTIES LABELS cards ENVIRONMENT "TAVO_KEYS_FILE=${_p15_dir}/test.keys")

# The card class against the Gemalto simulator behind a private pcscd.
add_test(NAME cards/gemalto_card
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                 run --card tests/cards/gemalto_card.py:make_card
                 -- $<TARGET_FILE:tavoscript> busted -o TAP ${CMAKE_CURRENT_LIST_DIR}/GemaltoSmartcard_spec.lua
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(cards/gemalto_card PROPERTIES LABELS cards TIMEOUT 300
  ENVIRONMENT "TAVO_KEYS_FILE=${_p15_dir}/test.keys")

# The token driver against three simulated cards: the standard one, one without user PIN
# object, one with several free blocks and a full CDF.
add_test(NAME cards/token_gemalto_classic
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                 run --card tests/cards/gemalto_card.py:make_card
                 --card 1=tests/cards/gemalto_card.py:make_card_without_user_pin
                 --card 2=tests/cards/gemalto_card.py:make_fit_card
                 -- $<TARGET_FILE:tavoscript> busted -o TAP ${CMAKE_CURRENT_LIST_DIR}/token-gemalto-classic_spec.lua
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(cards/token_gemalto_classic PROPERTIES LABELS cards TIMEOUT 300
  ENVIRONMENT "TAVO_KEYS_FILE=${_p15_dir}/test.keys;TAVO_REGISTRY_ROOT=${_p15_dir}/registry")

# End-to-end clients over the simulator: their own folder.
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/p15_e2e ${CMAKE_BINARY_DIR}/tests/p15_e2e)
