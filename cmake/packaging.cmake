# SPDX-License-Identifier: MIT
# Debian packages with CPack, split as Debian splits a library:
#   libqor1     the shared library (SONAME libqor.so.1) and the licence
#   libqor-dev  headers, the .so link or the static library, the CMake
#               package, qor.pc and the API reference (HTML, man section 3)
# `cpack -G DEB` in a build tree (or `cmake --build <dir> --target package`)
# writes both; the architecture follows the target (amd64, armhf, arm64).
set(CPACK_PACKAGE_NAME qor)
set(CPACK_PACKAGE_VENDOR "the qor developers")
set(CPACK_PACKAGE_CONTACT "the qor developers <qor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" qor_cpu)
  if(qor_cpu MATCHES "^(x86_64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  elseif(qor_cpu MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(qor_cpu MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  elseif(qor_cpu MATCHES "^i.86$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${qor_cpu})
  endif()
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqor${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The library needs the C library alone (the build.needs_libc_only test).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION} (shared library)")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqor-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
get_target_property(qor_pkg_type qor TYPE)
if(qor_pkg_type STREQUAL "SHARED_LIBRARY")
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libqor${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
endif()
set(CPACK_COMPONENT_DEV_DESCRIPTION "${PROJECT_DESCRIPTION} (development files and API reference)")

include(CPack)
