# The driver-interface test doubles (fake slot driver and fake token) and their specs.
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/doubles/fake_token_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/doubles/fake_slot_spec.lua)
