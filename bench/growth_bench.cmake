# SPDX-License-Identifier: MIT
# The growth benchmark's configuration curve is measured beside inih, found
# as the configuration benchmark finds it.
include(${CMAKE_CURRENT_LIST_DIR}/config_bench.cmake)
