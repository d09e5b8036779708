# `cmake --install`: the module where the distribution keeps PKCS#11 modules, a
# p11-kit module file naming it, and example settings files for the administrator.
#
#   cmake -S . -B build -G Ninja && ninja -C build && cmake --install build
#
# gives, on Debian and its derivatives:
#   /usr/lib/x86_64-linux-gnu/pkcs11/libtavop11.so
#   /usr/share/p11-kit/modules/tavop11.module
#   /usr/share/doc/tavop11/examples/libtavop11.so.conf
#   /usr/share/doc/tavop11/examples/libtavop11.so.keys
# The library reads its ".conf" and ".keys" beside itself; installing never writes them,
# so an administrator's settings survive a reinstall.

# A system module belongs under /usr (where p11-kit looks), not CMake's /usr/local;
# a prefix someone chose is kept. A build folder configured before this file existed
# holds CMake's default as an ordinary cache entry: its help text tells it apart.
get_property(_tavo_prefix_help CACHE CMAKE_INSTALL_PREFIX PROPERTY HELPSTRING)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED CACHE{TAVO_PKCS11_MODULE_DIR} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local" AND
    _tavo_prefix_help MATCHES "^Install path prefix"))
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix (default /usr for the PKCS#11 module)" FORCE)
endif()
include(GNUInstallDirs)

set(TAVO_PKCS11_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/pkcs11 CACHE STRING
    "Folder of PKCS#11 modules, relative to the prefix")
set(TAVO_P11KIT_MODULE_CONFIG_DIR ${CMAKE_INSTALL_DATADIR}/p11-kit/modules CACHE STRING
    "Folder of p11-kit module files, relative to the prefix")

# Never stripped (the scripts ride at the end of the file) and no RPATH to edit: the
# installed file is the built one, byte for byte.
install(TARGETS tavop11 LIBRARY DESTINATION ${TAVO_PKCS11_MODULE_DIR})

# The module file names the library by its full path under the prefix chosen at
# install time (`cmake --install build --prefix DIR` included); DESTDIR is left out,
# as packaging wants.
string(CONFIGURE [[
  set(_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@TAVO_P11KIT_MODULE_CONFIG_DIR@")
  file(MAKE_DIRECTORY "${_dir}")
  message(STATUS "Installing: ${_dir}/tavop11.module")
  file(WRITE "${_dir}/tavop11.module"
    "# smart cards through libtavop11 (written by cmake --install)\n"
    "module: ${CMAKE_INSTALL_PREFIX}/@TAVO_PKCS11_MODULE_DIR@/libtavop11.so\n"
    "critical: no\n")
]] _tavo_module_file @ONLY)
install(CODE "${_tavo_module_file}")

install(FILES ${CMAKE_CURRENT_LIST_DIR}/examples/libtavop11.so.conf ${CMAKE_CURRENT_LIST_DIR}/examples/libtavop11.so.keys
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
