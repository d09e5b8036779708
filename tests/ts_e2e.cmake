# The InCard/TS card end to end: real PKCS#11 clients (pkcs11-tool with openssl as the
# oracle, PyKCS11, GnuTLS p11tool and certtool, NSS, threads calling through ctypes)
# load a private installation of the library that sees only the readers of a private
# pcscd, with the InCard/TS simulator in reader 0. The settings file holds test values
# only: a DS key made once per build tree, the cache key and the fallback SM key.
set(_tse_dir ${CMAKE_CURRENT_BINARY_DIR}/ts_e2e)
tavo_test_keys(${_tse_dir}/test.keys SETTINGS cache_master_key sm_key_default TS_DS_KEY)
# The library's token-change flags are shared machine-wide by card serial, and these
# clients change PINs: the ones that check the standard serial take turns on it, the
# others get a serial each.
set(_tse_serial_pkcs11_tool standard)
set(_tse_serial_pykcs11 standard)
set(_tse_serial_conformance 7766554433221101)
set(_tse_serial_gnutls standard)
set(_tse_serial_nss 7766554433221102)
foreach(_client pkcs11_tool pykcs11 conformance gnutls nss)
  if(_tse_serial_${_client} STREQUAL standard)
    set(_card make_e2e_card)
  else()
    set(_card make_e2e_card_own_serial)
  endif()
  add_test(NAME e2e/ts-${_client}
           COMMAND /usr/bin/env TAVO_E2E_CARD_SERIAL=${_tse_serial_${_client}}
                   /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                   run --card tests/cards/ts_card.py:${_card}
                   -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ts_e2e/${_client}_ts_test.py
                   $<TARGET_FILE:tavop11> ${CMAKE_SOURCE_DIR} $<TARGET_FILE:tavo-logdecipher>
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endforeach()
# Threads checking each other's answers: a card of its own serial, as other tests change
# theirs meanwhile.
add_test(NAME e2e/ts-threads
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                 run --card tests/cards/ts_card.py:make_e2e_card_own_serial
                 -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ts_e2e/threads_ts_test.py
                 $<TARGET_FILE:tavop11> ${CMAKE_SOURCE_DIR}
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
# DSX key containers on the Vexon personalisation of the simulator.
add_test(NAME e2e/ts-dsx
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                 run --card tests/cards/vexon_card.py:make_card
                 -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ts_e2e/dsx_ts_test.py
                 $<TARGET_FILE:tavop11> ${CMAKE_SOURCE_DIR} $<TARGET_FILE:tavo-logdecipher>
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
# `cmake --install` of this build tree into a staging folder, found by p11-kit.
add_test(NAME e2e/ts-install
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
                 run --card tests/cards/ts_card.py:make_e2e_card
                 -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ts_e2e/install_ts_test.py
                 ${CMAKE_BINARY_DIR} $<TARGET_FILE:tavop11>
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(e2e/ts-pkcs11_tool e2e/ts-pykcs11 e2e/ts-gnutls e2e/ts-install PROPERTIES
                     RESOURCE_LOCK ts-e2e-standard-serial)
set(_tse_tests e2e/ts-pkcs11_tool e2e/ts-pykcs11 e2e/ts-conformance e2e/ts-gnutls e2e/ts-nss
               e2e/ts-threads e2e/ts-install e2e/ts-dsx)
set_tests_properties(${_tse_tests} PROPERTIES LABELS "e2e;cards" SKIP_RETURN_CODE 77
                     TIMEOUT 300 ENVIRONMENT "TAVO_KEYS_FILE=${_tse_dir}/test.keys")
if(TAVO_SANITIZE)
  # Into the clients only, not into pcscd or the simulator.
  set_tests_properties(${_tse_tests} PROPERTIES ENVIRONMENT
    "TAVO_KEYS_FILE=${_tse_dir}/test.keys;TAVO_CLIENT_PRELOAD=${TAVO_CLIENT_PRELOAD}")
endif()
