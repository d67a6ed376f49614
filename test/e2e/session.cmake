# Agent sessions end to end: the operator, the stand-ins (agent-sandbox
# controller, pod runner, identity broker, attestation service) and the target
# cluster as real processes, driven with kubectl.
include(${CMAKE_CURRENT_LIST_DIR}/harness.cmake)
if(TARGET tavrin-standins)
  tavrin_e2e(session_e2e_test SRCS ${CMAKE_CURRENT_LIST_DIR}/session_e2e_test.cpp
    DEPS tavrin_e2e_harness)
  add_dependencies(session_e2e_test tavrin-standins)
endif()
