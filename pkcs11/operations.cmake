# Engine operation specs: objects, mechanisms and signing, encryption (python3-cryptography oracle).
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/objects_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/signing_spec.lua)
tavo_add_spec(${CMAKE_CURRENT_LIST_DIR}/encryption_spec.lua)
