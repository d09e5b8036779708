# CNS card class: unit specs against a scripted card handle.
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/CnsSmartcard_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/CnsSmartcard_w_spec.lua)
