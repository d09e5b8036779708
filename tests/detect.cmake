# Card detection and the driver registry: in-process specs, and the detection table
# through the private pcscd with the profiles of tests/cards/detect_profiles.py.
set(_detect_dir ${CMAKE_CURRENT_BINARY_DIR}/detect_spec)
file(MAKE_DIRECTORY ${_detect_dir})
file(WRITE ${_detect_dir}/test.keys
  "# test values only\n"
  "cache_master_key=00112233445566778899AABBCCDDEEFF0123456789ABCDEF\n")
set(_detect_env "TAVO_KEYS_FILE=${_detect_dir}/test.keys;TAVO_REGISTRY_ROOT=${_detect_dir}/registry")

tavo_add_spec(${CMAKE_SOURCE_DIR}/slots/detect_spec.lua)
set_tests_properties(spec/detect_spec PROPERTIES ENVIRONMENT "${_detect_env}")

add_test(NAME cards/detect COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py
         run --entries 8 --
         $<TARGET_FILE:tavoscript> busted -o TAP ${CMAKE_SOURCE_DIR}/slots/detect_bench_spec.lua
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(cards/detect PROPERTIES LABELS cards TIMEOUT 600 ENVIRONMENT
  "${_detect_env};TAVO_DETECT_FIXTURE=${CMAKE_SOURCE_DIR}/tests/cards/pcscd_fixture.py;TAVO_DETECT_PROFILES=${CMAKE_SOURCE_DIR}/tests/cards/detect_profiles.py")
