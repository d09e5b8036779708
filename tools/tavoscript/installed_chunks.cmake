# Installs the build to a private prefix and loads the installed library's chunks.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
execute_process(COMMAND ${HOST} --embedded ${PREFIX}/lib/libtavop11.so ${CHECK} ${PREFIX}/lib/libtavop11.so
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed library's chunks do not load: ${rc}")
endif()
