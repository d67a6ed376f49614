# The upstream registry end to end: MCPServers, their credentials and agents'
# tool bindings published by the real operator, driven with kubectl.
include(${CMAKE_CURRENT_LIST_DIR}/harness.cmake)
tavrin_e2e(upstreams_e2e_test
  SRCS ${CMAKE_CURRENT_LIST_DIR}/upstreams_e2e_test.cpp
  DEPS tavrin_e2e_harness)
