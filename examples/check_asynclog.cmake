# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Runs the asynchronous-log handler example and checks its log: the lines of
# handler_tour.h, in order, each framed with its severity's name; and no
# library line on standard output but the log's own open line.
file(REMOVE ${LOG})
execute_process(COMMAND ${EMULATOR} ${EXAMPLE} ${LOG} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "asynclog example: done")
  message(FATAL_ERROR "the example failed (${rc}):\n${out}")
endif()
string(REGEX MATCHALL "\\[QOR\\]\\[time:" stamped "${out}")
if(stamped)
  message(FATAL_ERROR "a levelled library line reached standard output:\n${out}")
endif()
file(READ ${LOG} text)
set(t "\\[time:[0-9]+:[0-9][0-9][0-9]\\]")
set(want "^\\[info\\]${t}create 0x[0-9a-f]+ name \\(example\\)\n"
         "\\[info\\]${t}release 0x[0-9a-f]+ name \\(example\\)\n"
         "\\[err\\]${t}Start Error!\n"
         "\\[debug\\]${t}key example data [0-9a-f]+\n"
         "\\[info\\]${t}hello\n"
         "\\[err\\]${t}Start Error!\n$")
string(CONCAT want ${want})
if(NOT text MATCHES "${want}")
  message(FATAL_ERROR "the log does not hold the tour's lines:\n${text}")
endif()
file(REMOVE ${LOG})
