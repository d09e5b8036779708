# Shared helpers for the component CMakeLists.txt files.

# tavo_layer(NAME [INTERFACE]): the library of a layer of cmake/layers.txt, tavo_NAME,
# linked to the layers the table puts it on and held by tavo_core. Its folder adds the
# sources; INTERFACE for a layer without native code.
set(TAVO_LAYER_TABLE ${CMAKE_SOURCE_DIR}/cmake/layers.txt)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TAVO_LAYER_TABLE})
function(tavo_layer name)
  file(STRINGS ${TAVO_LAYER_TABLE} _lines REGEX "^layer +${name} ")
  if(NOT _lines)
    message(FATAL_ERROR "${TAVO_LAYER_TABLE} has no layer ${name}")
  endif()
  separate_arguments(_fields UNIX_COMMAND "${_lines}")
  set(_lower)
  list(LENGTH _fields _n)
  if(_n GREATER 4)
    list(SUBLIST _fields 4 -1 _lower)
  endif()
  if(ARGV1 STREQUAL "INTERFACE")
    add_library(tavo_${name} INTERFACE)
    set(_scope INTERFACE)
  else()
    add_library(tavo_${name} OBJECT)
    set(_scope PUBLIC)
    set_property(GLOBAL APPEND PROPERTY TAVO_OBJECT_LAYERS ${name})  # for the link check
  endif()
  foreach(_l IN LISTS _lower)
    target_link_libraries(tavo_${name} ${_scope} tavo_${_l})
  endforeach()
  target_link_libraries(tavo_core PUBLIC tavo_${name})
endfunction()

# tavo_add_gtest(NAME src...): a GoogleTest executable linked with tavo_core; every
# TEST becomes its own CTest case (and so its own process: process-wide state such
# as the log starts fresh in each).
function(tavo_add_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE tavo_core GTest::gtest GTest::gtest_main PkgConfig::OPENSSL_ORACLE)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS native)
endfunction()

# TAVO_CLIENT_PRELOAD: in the sanitized build, what a client that is not sanitized (a
# real PKCS#11 client, python) preloads to load the library: the sanitizer runtime,
# with the C++ runtime whose exception throw it intercepts (script errors throw).
if(TAVO_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                  OUTPUT_VARIABLE _stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(TAVO_CLIENT_PRELOAD "${_asan}:${_stdcxx}")
endif()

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
  # The loader scans the whole file for the parts at each start, so the release build
  # keeps its debug information beside the library (found through .gnu_debuglink)
  # rather than in it: about a seventh of the bytes to scan.
  set(split)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT TAVO_SANITIZE AND CMAKE_OBJCOPY)
    set(lib $<TARGET_FILE:${target}>)
    set(split COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${lib} ${lib}.debug
              COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${lib}.debug ${lib})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    ${split}
    COMMAND chunkpack append ${parts} $<TARGET_FILE:${target}>
    COMMENT "Appending the embedded script chunks" VERBATIM)
endfunction()

# Steps that must run on the finished library file (the chunk appender) hook here.
function(tavo_after_library_built target)
  if(COMMAND tavo_append_chunks)
    tavo_append_chunks(${target})
  endif()
endfunction()

# Test values of the installation settings: every settings file a test reads is written
# from this one table (tavo_test_keys). Test values only, never a deployment's.
set(TAVO_TEST_SETTINGS
  cache_master_key=00112233445566778899AABBCCDDEEFF0123456789ABCDEF
  sm_key_default=0F0E0D0C0B0A09080706050403020100F0E0D0C0B0A09080
  trusted_code_key=1F2E3D4C5B6A79880F1E2D3C4B5A6978A1B2C3D4E5F60718
  trusted_code_marker=54455354204D41524B45522D2D74617600112233445566AA
  inittoken_user_pin=24682468
  inittoken_so_puk=12345678
  cmg_demo_master_key=C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7)

# tavo_test_keys(FILE SETTINGS name... [TS_DS_KEY]): writes the settings file FILE (mode
# 0600, as the settings reader demands) with the test values of the named settings.
# TS_DS_KEY adds the DS key of the simulated InCard/TS card, made once per build tree
# (beside FILE) because making it is slow.
function(tavo_test_keys file)
  cmake_parse_arguments(PARSE_ARGV 1 _k "TS_DS_KEY" "" "SETTINGS")
  get_filename_component(_dir ${file} DIRECTORY)
  file(MAKE_DIRECTORY ${_dir})
  set(_text "# test values only\n")
  foreach(_name IN LISTS _k_SETTINGS)
    set(_line ${TAVO_TEST_SETTINGS})
    list(FILTER _line INCLUDE REGEX "^${_name}=")
    if(NOT _line)
      message(FATAL_ERROR "tavo_test_keys: no test value for ${_name}")
    endif()
    string(APPEND _text "${_line}\n")
  endforeach()
  if(_k_TS_DS_KEY)
    set(_ds ${_dir}/ts_ds.key)
    if(NOT EXISTS ${_ds})
      execute_process(COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/cards/ts_card.py genkeys
                      OUTPUT_FILE ${_ds} RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        file(REMOVE ${_ds})
        message(FATAL_ERROR "tests/cards/ts_card.py genkeys failed")
      endif()
    endif()
    file(READ ${_ds} _dskey)
    string(APPEND _text "${_dskey}")
  endif()
  file(WRITE ${file} "${_text}")
  file(CHMOD ${file} PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()
