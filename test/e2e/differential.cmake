# The local cluster against the real control plane: the same requests to both,
# the answers compared (label "e2e-diff"; needs `make k8s`).
include(${CMAKE_CURRENT_LIST_DIR}/harness.cmake)
tavrin_test(differential_e2e_test SRCS ${CMAKE_CURRENT_LIST_DIR}/differential_e2e_test.cpp
  DEPS tavrin_e2e_harness LABELS e2e-diff)
set_tests_properties(differential_e2e_test PROPERTIES RUN_SERIAL TRUE TIMEOUT 900
  ENVIRONMENT "${TAVRIN_E2E_ENV};TAVRIN_E2E_CLUSTER=real")
