# PKCS#11 types library `p11`: CK tables, eCK packers, CKF flags and the
# attribute views that convert between the script data model and the native ABI.
target_sources(tavo_crypto PRIVATE ${CMAKE_CURRENT_LIST_DIR}/p11_lib.cpp)
tavo_add_gtest(p11types_test ${CMAKE_CURRENT_LIST_DIR}/p11_lib_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/p11_layout_test.cpp)
# The Windows layout of the header, checked on its own: a separate program, so
# that its structures never meet the native ones.
tavo_add_gtest(p11types_winlayout_test ${CMAKE_CURRENT_LIST_DIR}/p11_winlayout_test.cpp)
target_compile_definitions(p11types_winlayout_test PRIVATE TAVO_P11_WINDOWS_LAYOUT)
