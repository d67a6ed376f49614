# The tool-policy document end to end: the real operator against the local
# cluster, driven with kubectl.
include(${CMAKE_CURRENT_LIST_DIR}/harness.cmake)
tavrin_e2e(gateway_e2e_test
  SRCS ${CMAKE_CURRENT_LIST_DIR}/gateway_e2e_test.cpp
  DEPS tavrin_e2e_harness)
