add_test(NAME library/exports-only-entry-points
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:tavop11>
                 ${CMAKE_SOURCE_DIR}/runtime/exports.map)
