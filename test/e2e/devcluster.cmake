# The cluster end to end as kubectl, curl and the Python client see it (both
# targets), and the local cluster's own flags.
include(${CMAKE_CURRENT_LIST_DIR}/harness.cmake)
if(TARGET tavrin-devcluster)
  tavrin_e2e(devcluster_e2e_test SRCS ${CMAKE_CURRENT_LIST_DIR}/devcluster_test.cpp
    DEPS tavrin_e2e_harness tavrin_support)
  add_dependencies(devcluster_e2e_test tavrin-devcluster)
  # Behaviour a real API server has of its own (events, limits, restarts).
  tavrin_e2e(devcluster_fidelity_e2e_test
    SRCS ${CMAKE_CURRENT_LIST_DIR}/devcluster_fidelity_e2e_test.cpp
    DEPS tavrin_e2e_harness)
  add_dependencies(devcluster_fidelity_e2e_test tavrin-devcluster)
endif()
