# The client runtime end to end: a toy operator on the runtime against the
# target cluster, driven by kubectl.
include(${CMAKE_CURRENT_LIST_DIR}/harness.cmake)
if(TARGET tavrin-devcluster AND TARGET tavrin_kube_runtime)
  add_executable(runtime_toy_manager ${CMAKE_CURRENT_LIST_DIR}/runtime_toy_manager.cpp)
  target_link_libraries(runtime_toy_manager PRIVATE tavrin_kube_runtime)
  target_compile_options(runtime_toy_manager PRIVATE ${TAVRIN_WARNINGS})
  tavrin_e2e(runtime_e2e_test SRCS ${CMAKE_CURRENT_LIST_DIR}/runtime_e2e_test.cpp
    DEPS tavrin_kube_runtime tavrin_e2e_harness)
  add_dependencies(runtime_e2e_test tavrin-devcluster runtime_toy_manager)
endif()
