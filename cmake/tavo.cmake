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
# test host (tavoscript: a state built as the fronts build theirs, with the modules of
# the source tree), from the repository root.
function(tavo_add_spec spec)
  get_filename_component(_n ${spec} NAME_WE)
  get_filename_component(_p ${spec} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME spec/${_n} COMMAND tavoscript busted -o TAP ${_p}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(spec/${_n} PROPERTIES LABELS spec)
endfunction()

# tavo_append_chunks(target): packs the modules listed in tools/chunkpack/manifest.txt
# into part 1 and part 2 and appends them to the linked library, as its last build
# step. The library relinks (and so gets fresh parts) whenever a listed source changes.
# Installs copy the file as it is: stripping would drop the parts.
function(tavo_append_chunks target)
  set(manifest ${CMAKE_SOURCE_DIR}/tools/chunkpack/manifest.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
  file(STRINGS ${manifest} lines)
  set(sources)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line)
      separate_arguments(fields UNIX_COMMAND "${line}")
      list(LENGTH fields n)
      if(NOT n EQUAL 3)
        message(FATAL_ERROR "${manifest}: bad line \"${line}\"")
      endif()
      list(GET fields 2 src)
      if(NOT IS_ABSOLUTE ${src})
        set(src ${CMAKE_SOURCE_DIR}/${src})
      endif()
      list(APPEND sources ${src})
    endif()
  endforeach()
  set(parts ${CMAKE_BINARY_DIR}/chunks/${target}.parts)
  add_custom_command(OUTPUT ${parts}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/chunks
    COMMAND chunkpack pack ${manifest} ${CMAKE_SOURCE_DIR} ${parts}
    DEPENDS chunkpack ${manifest} ${sources}
    COMMENT "Packing the embedded script chunks" VERBATIM)
  add_custom_target(${target}_chunks DEPENDS ${parts})
  add_dependencies(${target} ${target}_chunks)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${parts})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND chunkpack append ${parts} $<TARGET_FILE:${target}>
    COMMENT "Appending the embedded script chunks" VERBATIM)
endfunction()

# Steps that must run on the finished library file (the chunk appender) hook here.
function(tavo_after_library_built target)
  if(COMMAND tavo_append_chunks)
    tavo_append_chunks(${target})
  endif()
endfunction()

# tavo_ts_test_keys(DIR): writes DIR/test.keys once per build tree, with test values
# only for the simulated InCard/TS card: a freshly made DS key, the cache key and the
# fallback secure-messaging key.
function(tavo_ts_test_keys dir)
  file(MAKE_DIRECTORY ${dir})
  if(EXISTS ${dir}/test.keys)
    return()
  endif()
  execute_process(COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/ts_card.py genkeys
                  OUTPUT_VARIABLE _dskey RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "tests/cards/ts_card.py genkeys failed")
  endif()
  file(WRITE ${dir}/test.keys
    "# test values only\n"
    "cache_master_key=00112233445566778899AABBCCDDEEFF0123456789ABCDEF\n"
    "sm_key_default=0F0E0D0C0B0A09080706050403020100F0E0D0C0B0A09080\n"
    "${_dskey}")
endfunction()
