# SPDX-License-Identifier: MIT
# Debian packages with CPack, split as Debian splits a library:
#   libqor1     the shared library (SONAME libqor.so.1) and the licence
#   libqor-dev  headers, the .so link or the static library, the CMake
#               package, qor.pc and the API reference (HTML, man section 3)
#   libqor1-dbgsym  the library's debug information (.ddeb)
# `cpack -G DEB` in a build tree (or `cmake --build <dir> --target package`)
# writes them; the architecture follows the target (amd64, armhf, arm64).
# The library is stripped; it lives in the multiarch directory
# (/usr/lib/<triplet>), so packages of two architectures share a root: the
# armhf ones are for a target root or a cross sysroot, not for this machine's
# own use.  libqor1 carries shlibs and symbols files (dpkg-shlibdeps gives an
# application `libqor1 (>= <version>)`) and the ldconfig trigger.
set(CPACK_PACKAGE_NAME qor)
set(CPACK_PACKAGE_VENDOR "the qor developers")
set(QOR_PACKAGE_CONTACT "the qor developers <qor-devel@example.org>" CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${QOR_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "utility library for embedded Linux behind a plain C API")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack's .ddeb needs two repairs (cmake/deb_dbgsym.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_dbgsym.cmake)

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
# Debian's descriptions: the synopsis (the summary above, under 80
# characters), then this text.
set(qor_deb_text "Handles, threads, queues, buffers, asynchronous files, a TCP server,\nconfiguration files and a hash map for embedded Linux, behind a plain\nC API; the shared library needs the C library alone at run time.")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION} (shared library)")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${qor_deb_text}\nThis package holds the shared library.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqor-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
get_target_property(qor_pkg_type qor TYPE)
if(qor_pkg_type STREQUAL "SHARED_LIBRARY")
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libqor${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
endif()
set(CPACK_COMPONENT_DEV_DESCRIPTION "${PROJECT_DESCRIPTION} (development files and API reference)")
set(CPACK_DEBIAN_DEV_DESCRIPTION "${qor_deb_text}\nThis package holds the headers, the CMake package, qor.pc and the API\nreference.")

# Files only the Debian packages carry (a component-specific install, as
# CPack makes, installs them; a plain `cmake --install` does not): each
# package's copyright file and changelog.
set(qor_deb_dir ${PROJECT_BINARY_DIR}/debian)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE qor_license)
string(REGEX REPLACE "\n\n" "\n.\n" qor_license_text "${qor_license}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" qor_license_text "${qor_license_text}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${qor_license}")
set(qor_copyright_holder "${CMAKE_MATCH_1}")
file(WRITE ${qor_deb_dir}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: qor\n\n"
  "Files: *\nCopyright: ${qor_copyright_holder}\nLicense: MIT\n\n"
  "License: MIT\n ${qor_license_text}")
string(TIMESTAMP qor_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${qor_deb_dir}/changelog
  "qor (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}; the changes are in CHANGELOG.md of the sources.\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${qor_deb_date}\n")
find_program(QOR_GZIP gzip REQUIRED)
execute_process(COMMAND ${QOR_GZIP} -9nf ${qor_deb_dir}/changelog)
foreach(pkg_component runtime dev)
  if(pkg_component STREQUAL "runtime")
    set(pkg libqor${PROJECT_VERSION_MAJOR})
  else()
    set(pkg libqor-dev)
  endif()
  install(FILES ${qor_deb_dir}/copyright ${qor_deb_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${pkg_component} EXCLUDE_FROM_ALL)
endforeach()

# libqor1's symbols file: each export with the release that brought it in
# (the version node in cmake/libqor.map: QOR_1.0 -> 1.0.0, QOR_1.1 -> 1.1.0, QOR_1.2 -> 1.2.0),
# from the lists abi/*.symbols that the symbol check holds the library to;
# and the ldconfig trigger.
if(qor_pkg_type STREQUAL "SHARED_LIBRARY")
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/libqor.map qor_map_lines)
  set(qor_node "")
  foreach(line IN LISTS qor_map_lines)
    if(line MATCHES "^(QOR_[0-9]+\\.[0-9]+) *{")
      set(qor_node ${CMAKE_MATCH_1})
    elseif(line MATCHES "^ +([A-Za-z_][A-Za-z0-9_]*);")
      set(qor_node_of_${CMAKE_MATCH_1} ${qor_node})
    endif()
  endforeach()
  file(GLOB qor_symbol_lists ${PROJECT_SOURCE_DIR}/abi/*.symbols)
  set(qor_exports)
  foreach(f IN LISTS qor_symbol_lists)
    file(STRINGS ${f} names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
    list(APPEND qor_exports ${names})
  endforeach()
  list(REMOVE_DUPLICATES qor_exports)
  list(SORT qor_exports)
  set(qor_symbols "libqor.so.${PROJECT_VERSION_MAJOR} libqor${PROJECT_VERSION_MAJOR} #MINVER#\n* Build-Depends-Package: libqor-dev\n")
  foreach(name IN LISTS qor_exports)
    set(node QOR_1.0)
    if(qor_node_of_${name})
      set(node ${qor_node_of_${name}})
    endif()
    string(REGEX REPLACE "^QOR_" "" since ${node})
    string(APPEND qor_symbols " ${name}@${node} ${since}.0\n")
  endforeach()
  # The version nodes themselves.
  foreach(line IN LISTS qor_map_lines)
    if(line MATCHES "^(QOR_([0-9]+\\.[0-9]+)) *{")
      string(APPEND qor_symbols " ${CMAKE_MATCH_1}@${CMAKE_MATCH_1} ${CMAKE_MATCH_2}.0\n")
    endif()
  endforeach()
  file(WRITE ${qor_deb_dir}/symbols "${qor_symbols}")
  file(WRITE ${qor_deb_dir}/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${qor_deb_dir}/symbols;${qor_deb_dir}/triggers")
endif()

include(CPack)
