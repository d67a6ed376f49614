# The upstream registry: rendering and render passes at 1,000 servers and
# agents, with the API writes of a pass over unchanged objects.
if(TARGET tavrin_gateway AND TARGET tavrin_devcluster)
  add_executable(upstreams_bench ${CMAKE_CURRENT_LIST_DIR}/upstreams_bench.cpp)
  target_link_libraries(upstreams_bench PRIVATE tavrin_gateway tavrin_devcluster
    benchmark::benchmark benchmark::benchmark_main)
  target_compile_options(upstreams_bench PRIVATE ${TAVRIN_WARNINGS})
endif()
