# SPDX-License-Identifier: MIT
# The configuration benchmark measures us beside inih (Debian's libinih-dev).
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(QOR_INIH QUIET IMPORTED_TARGET inih)
endif()
if(TARGET PkgConfig::QOR_INIH)
  target_link_libraries(${name} PRIVATE PkgConfig::QOR_INIH)
else()
  find_path(QOR_INIH_INCLUDE ini.h REQUIRED)
  find_library(QOR_INIH_LIB NAMES inih REQUIRED)
  target_include_directories(${name} PRIVATE ${QOR_INIH_INCLUDE})
  target_link_libraries(${name} PRIVATE ${QOR_INIH_LIB})
endif()
