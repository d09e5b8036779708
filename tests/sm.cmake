# The card-side secure-messaging reference (tests/cards/sm_reference.py), checked
# against sm.sm_encode / sm.sm_decode through a small line-driven front.
add_executable(sm_oracle ${CMAKE_CURRENT_LIST_DIR}/cards/sm_oracle.cpp)
target_link_libraries(sm_oracle PRIVATE tavo_core)
add_test(NAME cards/sm_reference
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/cards/sm_reference_test.py $<TARGET_FILE:sm_oracle>)
set_tests_properties(cards/sm_reference PROPERTIES LABELS cards)
