# Block ciphers: AES here; DES / triple-DES sits in runtime, whose log writer ciphers with it.
target_sources(tavo_crypto PRIVATE ${CMAKE_CURRENT_LIST_DIR}/aes.cpp)
tavo_add_gtest(ciphers_test ${CMAKE_CURRENT_LIST_DIR}/aes_test.cpp)
tavo_add_benchmark(ciphers_bench ${CMAKE_CURRENT_LIST_DIR}/ciphers_bench.cpp)
