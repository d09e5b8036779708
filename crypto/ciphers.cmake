# Block ciphers: AES and DES / triple-DES.
target_sources(tavo_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/aes.cpp ${CMAKE_CURRENT_LIST_DIR}/des.cpp)
tavo_add_gtest(ciphers_test ${CMAKE_CURRENT_LIST_DIR}/aes_test.cpp ${CMAKE_CURRENT_LIST_DIR}/des_test.cpp)
tavo_add_benchmark(ciphers_bench ${CMAKE_CURRENT_LIST_DIR}/ciphers_bench.cpp)
