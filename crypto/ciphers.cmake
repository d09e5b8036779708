# Block ciphers: AES and DES / triple-DES.
target_sources(tavo_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/des.cpp)
tavo_add_gtest(ciphers_test ${CMAKE_CURRENT_LIST_DIR}/des_test.cpp)
