# Shared helpers for the component CMakeLists.txt files.

# tavo_add_gtest(NAME src...): a GoogleTest executable linked with tavo_core; every
# TEST becomes its own CTest case (and so its own process: process-wide state such
# as the log starts fresh in each).
function(tavo_add_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE tavo_core GTest::gtest GTest::gtest_main PkgConfig::OPENSSL_ORACLE)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS native)
endfunction()

# tavo_add_benchmark(NAME src...): built, never run by ctest.
function(tavo_add_benchmark name)
  if(TAVO_BENCHMARKS)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE tavo_core benchmark::benchmark PkgConfig::OPENSSL_ORACLE)
  endif()
endfunction()

# tavo_add_spec(path/to/x_spec.lua): runs one busted spec inside the project's script
# test host (a state built as the fronts build theirs). Defined for real by the script
# host; until then specs are listed but skipped.
if(NOT COMMAND tavo_add_spec)
  function(tavo_add_spec spec)
    get_filename_component(_n ${spec} NAME_WE)
    if(TARGET tavoscript)
      add_test(NAME spec/${_n} COMMAND tavoscript busted ${CMAKE_CURRENT_SOURCE_DIR}/${spec}
               WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
      set_tests_properties(spec/${_n} PROPERTIES LABELS spec)
    endif()
  endfunction()
endif()

# Steps that must run on the finished library file (the chunk appender) hook here.
function(tavo_after_library_built target)
  if(COMMAND tavo_append_chunks)
    tavo_append_chunks(${target})
  endif()
endfunction()
