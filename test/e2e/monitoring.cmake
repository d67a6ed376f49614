# The operator under a real Prometheus: its series, the shipped alert rules and
# ServiceMonitor settings (deploy/monitoring), alerts firing on API errors.
include(${CMAKE_CURRENT_LIST_DIR}/harness.cmake)
find_package(yaml-cpp REQUIRED)
tavrin_e2e(monitoring_e2e_test
  SRCS ${CMAKE_CURRENT_LIST_DIR}/monitoring_e2e_test.cpp
  DEPS tavrin_e2e_harness yaml-cpp)
