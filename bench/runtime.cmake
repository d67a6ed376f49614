# The client runtime: work queue, informer decoding, REST client cost.
if(TARGET tavrin_kube_runtime)
  add_executable(runtime_bench ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cpp)
  target_link_libraries(runtime_bench PRIVATE tavrin_kube_runtime benchmark::benchmark benchmark::benchmark_main)
  target_compile_options(runtime_bench PRIVATE ${TAVRIN_WARNINGS})
endif()
