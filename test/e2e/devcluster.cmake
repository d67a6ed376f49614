# The local cluster end to end: tavrin-devcluster driven by kubectl, curl and
# the Python client.
if(TARGET tavrin-devcluster)
  tavrin_e2e(devcluster_e2e_test SRCS devcluster_test.cpp DEPS tavrin_support nlohmann_json::nlohmann_json)
  add_dependencies(devcluster_e2e_test tavrin-devcluster)
  add_test(NAME devcluster_python_e2e
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/devcluster_python.sh ${CMAKE_BINARY_DIR}/bin/tavrin-devcluster
            ${CMAKE_CURRENT_SOURCE_DIR}/devcluster_python.py)
  set_tests_properties(devcluster_python_e2e PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 120)
  # Behaviour a real API server has of its own (events, limits, restarts),
  # through the shared harness.
  include(${CMAKE_CURRENT_LIST_DIR}/harness.cmake)
  tavrin_e2e(devcluster_fidelity_e2e_test
    SRCS ${CMAKE_CURRENT_LIST_DIR}/devcluster_fidelity_e2e_test.cpp
    DEPS tavrin_e2e_harness)
  add_dependencies(devcluster_fidelity_e2e_test tavrin-devcluster)
endif()
