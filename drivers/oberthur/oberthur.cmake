# Oberthur cards: the card commands against the Oberthur simulator behind a private
# pcscd, with a settings file of the simulator's test key sets and key 10.
set(_obt_dir ${CMAKE_CURRENT_BINARY_DIR}/oberthur)
set(_obt_keys ${_obt_dir}/test.keys)
tavo_test_keys(${_obt_keys} SETTINGS cache_master_key)
execute_process(COMMAND /usr/bin/python3 -W ignore ${CMAKE_SOURCE_DIR}/tests/cards/oberthur_card.py genkeys
                OUTPUT_VARIABLE _obt_settings RESULT_VARIABLE _obt_rc)
if(NOT _obt_rc EQUAL 0)
  message(FATAL_ERROR "tests/cards/oberthur_card.py genkeys failed")
endif()
file(APPEND ${_obt_keys} "${_obt_settings}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/cards/oberthur_card.py)

# obt_card_test(NAME FILE FACTORY...): the busted test file FILE against the simulator's
# cards of tests/cards/oberthur_card.py (reader 0 the first, reader i the i-th after it)
# behind a private pcscd, with the test keys.
function(obt_card_test name file)
  set(_cards)
  set(_i 0)
  foreach(_factory ${ARGN})
    if(_i EQUAL 0)
      list(APPEND _cards --card tests/cards/oberthur_card.py:${_factory})
    else()
      list(APPEND _cards --card ${_i}=tests/cards/oberthur_card.py:${_factory})
    endif()
    math(EXPR _i "${_i} + 1")
  endforeach()
  add_test(NAME cards/${name}
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py run ${_cards}
                   -- $<TARGET_FILE:tavoscript> busted -o TAP ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${file}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(cards/${name} PROPERTIES LABELS cards TIMEOUT 300 ENVIRONMENT "TAVO_KEYS_FILE=${_obt_keys}")
endfunction()

obt_card_test(oberthur_card oberthur_card_e2e_spec.lua make_card make_v2_card)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/oberthur_util_spec.lua)
# The simulator on its own (the card's side of the formats).
add_test(NAME cards/oberthur_sim COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/test_oberthur_card.py)
set_tests_properties(cards/oberthur_sim PROPERTIES LABELS cards)

obt_card_test(token_oberthur token-cns-oberthur_spec.lua make_card make_same_pin_card make_pins_card)
# Reader 2's PIN dialogs and pad: the test plug-in on the loader path; its DS PIN dialog
# answers old 1234, new 4321, its pad "types" the CNS PIN and sends it to the card.
set_tests_properties(cards/token_oberthur PROPERTIES ENVIRONMENT
  "TAVO_KEYS_FILE=${_obt_keys};LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/hostsvc;EXTPLG_TEXT1=4321;EXTPLG_TEXT2=1234;EXTPLG_RESULT=1;EXTPLG_RECORD=${_obt_dir}/dialogs.record;EXTPLG_PAD_LIVE=1;EXTPLG_PAD_TYPED_1=12345;EXTPLG_PAD_TYPED_2=12345,13579;EXTPLG_PAD_TYPED_3=87654321,12345;TAVO_REGISTRY_ROOT=${_obt_dir}/registry")
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/oberthur_card_spec.lua)

obt_card_test(token_oberthur_objects token-cns-oberthur-objects_spec.lua make_objects_card make_cns_read_only_card)

# Through the installed library (pkcs11-tool): tests/oberthur_e2e.
set(TAVO_OBERTHUR_KEYS ${_obt_keys})
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/oberthur_e2e ${CMAKE_BINARY_DIR}/tests/oberthur_e2e)

# Key objects and operations: EC, Ed25519, AES, DSX and both RSA card modes.
obt_card_test(token_oberthur_crypto token-cns-oberthur-crypto_spec.lua make_crypto_card make_crypto_noec_card)

# Writing: creation, generation, destruction and changes, read back from the card's files.
obt_card_test(token_oberthur_write token-cns-oberthur-write_spec.lua make_write_card make_write_card_2 make_write_card_3)
