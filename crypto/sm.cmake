# Script library `sm`: symmetric card cryptography, secure messaging, libsodium layer.
target_sources(tavo_crypto PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sm.cpp ${CMAKE_CURRENT_LIST_DIR}/sm_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sm_sodium.cpp)
tavo_add_gtest(sm_test ${CMAKE_CURRENT_LIST_DIR}/sm_native_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sm_lib_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sm_sodium_test.cpp)
tavo_add_benchmark(sm_bench ${CMAKE_CURRENT_LIST_DIR}/sm_bench.cpp)
