# The tool-policy document: rendering and render passes at 1,000 policies,
# with the API writes of a pass.
if(TARGET tavrin_gateway AND TARGET tavrin_devcluster)
  add_executable(gateway_bench ${CMAKE_CURRENT_LIST_DIR}/gateway_bench.cpp)
  target_link_libraries(gateway_bench PRIVATE tavrin_gateway tavrin_devcluster
    benchmark::benchmark benchmark::benchmark_main)
  target_compile_options(gateway_bench PRIVATE ${TAVRIN_WARNINGS})
endif()
