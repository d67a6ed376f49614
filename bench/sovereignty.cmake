# Benchmarks of the sovereignty checks: many agents against one large policy.
if(TARGET tavrin_sovereignty)
  add_executable(sovereignty_bench ${CMAKE_CURRENT_LIST_DIR}/sovereignty_bench.cpp)
  target_link_libraries(sovereignty_bench PRIVATE tavrin_sovereignty benchmark::benchmark
                        benchmark::benchmark_main)
  target_compile_options(sovereignty_bench PRIVATE ${TAVRIN_WARNINGS})
endif()

# The same workload through the resource kinds and the default checker.
if(TARGET tavrin_compliance_adapter)
  add_executable(sovereignty_adapter_bench ${CMAKE_CURRENT_LIST_DIR}/sovereignty_adapter_bench.cpp)
  target_link_libraries(sovereignty_adapter_bench PRIVATE tavrin_compliance_adapter
                        benchmark::benchmark benchmark::benchmark_main)
  target_compile_options(sovereignty_adapter_bench PRIVATE ${TAVRIN_WARNINGS})
endif()
