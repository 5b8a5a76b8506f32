# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# The demo's two ways of showing the library's lines: by default a handler
# counts them and shows only failures (no event line such as a queue's
# create reaches standard output, and the counts are printed); with
# --all-diagnostics every line is printed as the library prints it.
execute_process(COMMAND ${EMULATOR} ${DEMO} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "demo: done, every family worked")
  message(FATAL_ERROR "the demo failed (${rc}):\n${out}")
endif()
if(out MATCHES "\\[QOR\\]\\[time:[0-9]+:[0-9]+\\][^\n]*\\[ERROR\\][^\n]*(create|release) 0x")
  message(FATAL_ERROR "an event line reached standard output:\n${out}")
endif()
if(NOT out MATCHES "demo: diagnostics: the library spoke [0-9]+ lines: [0-9]+ failures")
  message(FATAL_ERROR "the counts are missing:\n${out}")
endif()
execute_process(COMMAND ${EMULATOR} ${DEMO} --all-diagnostics OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "demo: done, every family worked")
  message(FATAL_ERROR "the demo with --all-diagnostics failed (${rc}):\n${out}")
endif()
if(NOT out MATCHES "\\[QOR\\]\\[time:[0-9]+:[0-9]+\\][^\n]*\\[ERROR\\][^\n]*create 0x")
  message(FATAL_ERROR "--all-diagnostics printed no event line:\n${out}")
endif()
