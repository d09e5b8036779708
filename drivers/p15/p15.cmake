# PKCS#15 codec and the Gemalto Classic card class and token driver.
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/p15util_spec.lua)
