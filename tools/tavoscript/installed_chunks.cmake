# Installs the build to a private prefix and loads the installed library's chunks.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
file(GLOB_RECURSE lib ${PREFIX}/lib*/libtavop11.so)  # in the PKCS#11 module folder
if(NOT lib)
  message(FATAL_ERROR "no libtavop11.so installed under ${PREFIX}")
endif()
execute_process(COMMAND ${HOST} --embedded ${lib} ${CHECK} ${lib} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed library's chunks do not load: ${rc}")
endif()
