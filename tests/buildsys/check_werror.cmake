# SPDX-License-Identifier: MIT
# Who gets -Werror: configures the source tree three ways into WORK_DIR and
# reads each compile_commands.json.  A packager's line (-DBUILD_TESTING=OFF)
# and a parent project that adds qor get warnings without -Werror (a newer
# compiler's new warning must not fail their build); a developer's own
# top-level configure and an explicit -DQOR_WERROR=ON keep it.
cmake_minimum_required(VERSION 3.18)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/parent)
file(WRITE ${WORK_DIR}/parent/CMakeLists.txt
  "cmake_minimum_required(VERSION 3.18)\nproject(parent C CXX)\nadd_subdirectory(${SOURCE_DIR} qor)\n")

function(check name expect_werror)  # <name> <ON|OFF> <configure arguments...>
  set(dir ${WORK_DIR}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} -B ${dir} -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: configuring failed")
  endif()
  file(READ ${dir}/compile_commands.json commands)
  string(FIND "${commands}" "hashmap.cpp" lib_pos)
  string(FIND "${commands}" "-Wall" wall_pos)
  string(FIND "${commands}" "-Werror" werror_pos)
  if(lib_pos EQUAL -1 OR wall_pos EQUAL -1)
    message(FATAL_ERROR "${name}: the library is not compiled with its warnings")
  endif()
  if(expect_werror AND werror_pos EQUAL -1)
    message(FATAL_ERROR "${name}: no -Werror")
  elseif(NOT expect_werror AND NOT werror_pos EQUAL -1)
    message(FATAL_ERROR "${name}: -Werror although it should be off")
  endif()
  message(STATUS "${name}: -Werror ${expect_werror}, as expected")
endfunction()

check(packager OFF -S ${SOURCE_DIR} -DBUILD_TESTING=OFF)
check(parent OFF -S ${WORK_DIR}/parent -DQOR_BUILD_TESTS=OFF)
check(developer ON -S ${SOURCE_DIR} -DQOR_BUILD_TESTS=OFF)
check(packager_asks ON -S ${SOURCE_DIR} -DBUILD_TESTING=OFF -DQOR_WERROR=ON)
