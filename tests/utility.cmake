# Spec of the utility script module (hostsvc/utility.lua). It runs with a settings
# file of test values and a registry root of its own.
set(_utility_dir ${CMAKE_CURRENT_BINARY_DIR}/utility_spec)
file(MAKE_DIRECTORY ${_utility_dir})
file(WRITE ${_utility_dir}/test.keys
  "# test values only\n"
  "cache_master_key=00112233445566778899AABBCCDDEEFF0123456789ABCDEF\n"
  "trusted_code_key=1F2E3D4C5B6A79880F1E2D3C4B5A6978A1B2C3D4E5F60718\n"
  "trusted_code_marker=54455354204D41524B45522D2D74617600112233445566AA\n")
tavo_add_spec(${CMAKE_SOURCE_DIR}/hostsvc/utility_spec.lua)
set_tests_properties(spec/utility_spec PROPERTIES ENVIRONMENT
  "TAVO_KEYS_FILE=${_utility_dir}/test.keys;TAVO_REGISTRY_ROOT=${_utility_dir}/registry")
