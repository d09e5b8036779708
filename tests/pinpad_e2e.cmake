add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/pinpad_e2e)
