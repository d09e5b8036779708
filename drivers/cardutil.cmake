# Shared card helpers (card error, byte helpers).
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/cardutil_spec.lua)
