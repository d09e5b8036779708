# The PKCS#11 front door: entry points and lifecycle through a loaded copy of the
# library, a PKCS#11 plug-in module for the forwarding paths, and end-to-end runs of
# real PKCS#11 clients over the fake token.
set(_fd ${CMAKE_CURRENT_LIST_DIR}/pkcs11_e2e)

add_library(tavo_test_plugin MODULE ${_fd}/test_plugin.cpp)
target_include_directories(tavo_test_plugin PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(tavo_test_plugin PROPERTIES PREFIX "" OUTPUT_NAME tavotestplg)

tavo_add_gtest(frontdoor_test ${_fd}/entry_points_test.cpp ${_fd}/lifecycle_test.cpp
  ${_fd}/templates_test.cpp)
target_compile_definitions(frontdoor_test PRIVATE TAVO_LIBRARY="$<TARGET_FILE:tavop11>"
                           TAVO_TEST_PLUGIN="$<TARGET_FILE:tavo_test_plugin>"
                           TAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(frontdoor_test tavop11 tavo_test_plugin)

# Real clients load a private installation of the built library (tests/pkcs11_e2e/fixture.py).
add_test(NAME e2e/pkcs11-tool
         COMMAND /usr/bin/python3 ${_fd}/pkcs11_tool_test.py $<TARGET_FILE:tavop11> ${CMAKE_SOURCE_DIR})
add_test(NAME e2e/pykcs11
         COMMAND /usr/bin/python3 ${_fd}/pykcs11_test.py $<TARGET_FILE:tavop11> ${CMAKE_SOURCE_DIR})
# Signing, verification, ciphers and digests over a fake token holding keys made at
# test time, checked with python3-cryptography; then the deciphered log of the run.
add_test(NAME e2e/operations
         COMMAND /usr/bin/python3 ${_fd}/operations_test.py $<TARGET_FILE:tavop11> ${CMAKE_SOURCE_DIR}
                 $<TARGET_FILE:tavo-logdecipher>)
set_tests_properties(e2e/pkcs11-tool e2e/pykcs11 e2e/operations PROPERTIES LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 120)

# Calls per second of a light call and of a start and stop (not run by ctest).
tavo_add_benchmark(frontdoor_bench ${_fd}/frontdoor_bench.cpp)
if(TARGET frontdoor_bench)
  target_compile_definitions(frontdoor_bench PRIVATE TAVO_LIBRARY="$<TARGET_FILE:tavop11>"
                             TAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(frontdoor_bench tavop11)
endif()
# C_Digest and C_Sign throughput over the fake token with real keys, beside OpenSSL
# (not run by ctest).
tavo_add_benchmark(operations_bench ${_fd}/operations_bench.cpp)
if(TARGET operations_bench)
  target_compile_definitions(operations_bench PRIVATE TAVO_LIBRARY="$<TARGET_FILE:tavop11>"
                             TAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(operations_bench tavop11)
endif()
if(TAVO_SANITIZE)
  set_tests_properties(e2e/pkcs11-tool e2e/pykcs11 e2e/operations PROPERTIES
                       ENVIRONMENT "LD_PRELOAD=${TAVO_CLIENT_PRELOAD};ASAN_OPTIONS=detect_leaks=0")
endif()
