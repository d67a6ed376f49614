# Benchmarks of the support library: the document JSON writer and %q quoting.
add_executable(support_bench ${CMAKE_CURRENT_LIST_DIR}/support_bench.cpp)
target_link_libraries(support_bench PRIVATE tavrin_support benchmark::benchmark benchmark::benchmark_main)
target_compile_options(support_bench PRIVATE ${TAVRIN_WARNINGS})
