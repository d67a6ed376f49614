# kubectl-tavrin end to end: its rendering against the document the real
# operator publishes, and its sessions view through kubectl's plugin lookup.
include(${CMAKE_CURRENT_LIST_DIR}/harness.cmake)
if(TARGET kubectl-tavrin)
  tavrin_e2e(plugin_e2e_test
    SRCS ${CMAKE_CURRENT_LIST_DIR}/plugin_e2e_test.cpp
    DEPS tavrin_e2e_harness)
  add_dependencies(plugin_e2e_test kubectl-tavrin)
endif()
