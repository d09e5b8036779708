# PIV card class and token: unit specs against a scripted card handle; the end-to-end
# tests over the PIV simulator live in tests/piv_e2e.
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/piv_e2e ${CMAKE_BINARY_DIR}/tests/piv_e2e)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/token-piv-card_spec.lua)
