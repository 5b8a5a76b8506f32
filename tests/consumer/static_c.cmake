# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.18)
# A C program linked with the installed static libqor.a needs no C++ run
# time (libstdc++, libm, libgcc_s): the archive's objects use none.  Built
# twice against PREFIX: through find_package(qor) in a project that enables
# C and C++ (so CMake could choose the C++ driver), and through
# `pkg-config --static`.  No --as-needed, so that nothing hides a wrong link.
#   -DSOURCE_DIR=<tests/consumer> -DPREFIX=<install prefix> -DWORK_DIR=<scratch>
file(REMOVE_RECURSE ${WORK_DIR})
find_program(READELF readelf REQUIRED)

function(check_needed program)
  execute_process(COMMAND ${READELF} -d -W ${program} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf -d ${program} failed")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${out}")
  if(needed MATCHES "libstdc\\+\\+|libgcc_s|libm\\.")
    message(FATAL_ERROR "${program} needs a C++ run time: ${needed}")
  endif()
  execute_process(COMMAND ${program} OUTPUT_VARIABLE run RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT run MATCHES "consumer: ok")
    message(FATAL_ERROR "${program} failed (${rc}): ${run}")
  endif()
  message(STATUS "${program}: ${needed}")
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cm -DCMAKE_PREFIX_PATH=${PREFIX}
                        -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the static find_package consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cm --target consumer RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the static find_package consumer failed")
endif()
check_needed(${WORK_DIR}/cm/consumer)

file(GLOB_RECURSE pc ${PREFIX}/*/qor.pc)
get_filename_component(pcdir "${pc}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
set(ENV{PKG_CONFIG_LIBDIR} ${pcdir})
execute_process(COMMAND pkg-config --static --cflags --libs qor OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config --static does not know qor")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND cc -std=c99 ${SOURCE_DIR}/consumer.c ${flags} -Wl,--no-as-needed -o ${WORK_DIR}/consumer_pc
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the pkg-config --static consumer failed")
endif()
check_needed(${WORK_DIR}/consumer_pc)
