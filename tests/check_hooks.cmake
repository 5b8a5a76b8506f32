# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.18)
# No test hook may reach the shipped library: its whole symbol table (local
# symbols too, not only the dynamic ones) must name none of the hooks of
# core/testpoint.h's seam.  They live in the internal test archive alone.
set(hooks
  # always-on test hooks (QOR_TEST_HOOKS)
  gWriterPause gArmPause gStallLimitUs AsyncFileSetStallLimitUs AsyncFileSetWriterPause
  AsyncFileSetArmPause AsyncLogUseDefaultPath AsyncLogDestroyDefault gConfigHooks
  ThreadSnapshotOf QueueWaitUntil
  # fault-injection hooks (QOR_FAULT_INJECTION)
  FaultInjectFailAt AllocCount FaultInjectFailOptional AllocShouldFail OptionalAllocShouldFail
  LogHookInsideSwitch TimeFixClock ObjectHookUnderLock ObjectHookRun
  ThreadFailNextCreations ThreadResetRefusalNotice ThreadAfterDestroyClaim
  RunnerPauseBeforeStop ServerPauseBeforeAccept ServerHoldReclaimer)
execute_process(COMMAND ${NM} -C ${LIB} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR out STREQUAL "")
  # A stripped library keeps its dynamic table only.
  execute_process(COMMAND ${NM} -C -D ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIB}")
  endif()
endif()
set(found)
foreach(h ${hooks})
  if(out MATCHES "(^|[^A-Za-z0-9_])${h}([^A-Za-z0-9_]|$)")
    list(APPEND found ${h})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "test hooks in the shipped library ${LIB}: ${found}")
endif()
list(LENGTH hooks n)
message(STATUS "none of the ${n} test hooks is in ${LIB}")
