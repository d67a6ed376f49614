# The operator binary end to end: command line, probes, metrics, build
# information, leader election and shutdown.
include(${CMAKE_CURRENT_LIST_DIR}/harness.cmake)
tavrin_e2e(operator_e2e_test
  SRCS ${CMAKE_CURRENT_LIST_DIR}/operator_e2e_test.cpp
  DEPS tavrin_e2e_harness)
