# The Agent and SovereigntyPolicy controllers end to end: the real operator
# against the local cluster, driven with kubectl.
include(${CMAKE_CURRENT_LIST_DIR}/harness.cmake)
tavrin_e2e(compliance_e2e_test
  SRCS ${CMAKE_CURRENT_LIST_DIR}/compliance_e2e_test.cpp
  DEPS tavrin_e2e_harness)
