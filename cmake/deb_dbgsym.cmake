# SPDX-License-Identifier: MIT
# Run by cpack after the Debian packages are made (CPACK_POST_BUILD_SCRIPTS):
# repairs each -dbgsym .ddeb that CPack wrote.  Its md5sums name the files by
# their build-machine path instead of their place in the package, and it has
# no /usr/share/doc entry; as Debian's own debug packages do, the doc
# directory becomes a link to the library package's (copyright, changelog).
cmake_minimum_required(VERSION 3.18)

set(ddebs ${CPACK_PACKAGE_FILES})
list(FILTER ddebs INCLUDE REGEX "-dbgsym_[^/]*\\.ddeb$")
foreach(ddeb IN LISTS ddebs)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/ddeb-repair")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${ddeb}" "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${ddeb} failed")
  endif()
  file(STRINGS "${tree}/DEBIAN/control" pkg_line REGEX "^Package: ")
  string(REGEX REPLACE "^Package: (.*)-dbgsym$" "\\1" lib_pkg "${pkg_line}")
  set(sums "")
  file(GLOB_RECURSE files RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT files)
  foreach(f IN LISTS files)
    if(NOT IS_SYMLINK "${tree}/${f}" AND NOT IS_DIRECTORY "${tree}/${f}")
      file(MD5 "${tree}/${f}" sum)
      string(APPEND sums "${sum}  ${f}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${lib_pkg}" "${tree}/usr/share/doc/${lib_pkg}-dbgsym" SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${ddeb}" RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${ddeb} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
