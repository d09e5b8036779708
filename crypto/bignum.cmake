target_sources(tavo_crypto PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mpi.cpp ${CMAKE_CURRENT_LIST_DIR}/bignum_lib.cpp)
tavo_add_gtest(bignum_test ${CMAKE_CURRENT_LIST_DIR}/mpi_test.cpp ${CMAKE_CURRENT_LIST_DIR}/bignum_lib_test.cpp)
tavo_add_benchmark(bignum_bench ${CMAKE_CURRENT_LIST_DIR}/bignum_bench.cpp)
tavo_add_spec(bignum_spec.lua)
