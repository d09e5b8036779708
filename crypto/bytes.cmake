# Byte and digest libraries: bin (flags, base64, crc16), md (SHA family, HMAC,
# PBKDF2) and der.
target_sources(tavo_crypto PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sha.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp ${CMAKE_CURRENT_LIST_DIR}/bin_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/md_lib.cpp ${CMAKE_CURRENT_LIST_DIR}/der_lib.cpp)
tavo_add_gtest(bytes_test ${CMAKE_CURRENT_LIST_DIR}/sha_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64_test.cpp ${CMAKE_CURRENT_LIST_DIR}/bytes_lua_test.cpp)
tavo_add_benchmark(sha_bench ${CMAKE_CURRENT_LIST_DIR}/sha_bench.cpp)
tavo_add_spec(bin_spec.lua)
tavo_add_spec(md_spec.lua)
tavo_add_spec(der_spec.lua)
