# Benchmarks of the tool-policy reader: a bundle of 1,000 documents validated.
if(TARGET tavrin_cedar)
  add_executable(policy_bench ${CMAKE_CURRENT_LIST_DIR}/policy_bench.cpp)
  target_link_libraries(policy_bench PRIVATE tavrin_cedar benchmark::benchmark
                        benchmark::benchmark_main)
  target_compile_options(policy_bench PRIVATE ${TAVRIN_WARNINGS})
endif()
