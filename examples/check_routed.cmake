# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.18)
# Runs the demo with a log handler that routes the library's lines to
# standard error: standard output must hold the demo's own lines only (no
# stamped library line), standard error the library's, and the run succeed.
execute_process(COMMAND ${EMULATOR} ${DEMO} --route-diagnostics
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the routed demo failed (${rc}):\n${out}")
endif()
if(out MATCHES "\\[QOR\\]\\[time:")
  message(FATAL_ERROR "a library line reached standard output:\n${out}")
endif()
if(NOT err MATCHES "\\[QOR\\]\\[time:")
  message(FATAL_ERROR "no library line reached standard error")
endif()
if(NOT out MATCHES "demo: diagnostics: a handler now routes" OR NOT out MATCHES "demo: done, every family worked")
  message(FATAL_ERROR "the demo's own lines are missing:\n${out}")
endif()
