# The platform stand-ins end to end: tavrin-standins against the target
# cluster, driven with kubectl.
include(${CMAKE_CURRENT_LIST_DIR}/harness.cmake)
if(TARGET tavrin-standins)
  tavrin_e2e(standins_e2e_test SRCS ${CMAKE_CURRENT_LIST_DIR}/standins_e2e_test.cpp
    DEPS tavrin_e2e_harness tavrin_support)
  add_dependencies(standins_e2e_test tavrin-standins)
endif()
