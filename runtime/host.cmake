# Script host: embedded chunks, the compression library, script state set-up.
target_sources(tavo_runtime PRIVATE ${CMAKE_CURRENT_LIST_DIR}/chunks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compression_lib.cpp ${CMAKE_CURRENT_LIST_DIR}/script_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stub_libs.cpp ${CMAKE_CURRENT_LIST_DIR}/script_heap.cpp)
tavo_add_gtest(host_test ${CMAKE_CURRENT_LIST_DIR}/chunks_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_state_test.cpp ${CMAKE_CURRENT_LIST_DIR}/udata_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_heap_test.cpp)
target_link_libraries(host_test PRIVATE tavo_chunkbuild)
target_compile_definitions(host_test PRIVATE TAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
tavo_add_spec(compression_spec.lua)
tavo_add_spec(require_spec.lua)

# The chunk builder, the writing side of the chunk format: used by tools/chunkpack and
# the script test host, never linked into the library.
add_library(tavo_chunkbuild STATIC ${CMAKE_CURRENT_LIST_DIR}/chunk_builder.cpp)
target_link_libraries(tavo_chunkbuild PUBLIC tavo_core)
tavo_add_gtest(chunk_builder_test ${CMAKE_CURRENT_LIST_DIR}/chunk_builder_test.cpp)
target_link_libraries(chunk_builder_test PRIVATE tavo_chunkbuild)
target_compile_definitions(chunk_builder_test PRIVATE TAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
