# The local cluster over HTTPS: write throughput and watch fan-out.
if(TARGET tavrin_devcluster_server)
  add_executable(devcluster_bench devcluster_bench.cpp)
  target_link_libraries(devcluster_bench PRIVATE tavrin_devcluster_server benchmark::benchmark)
  target_compile_options(devcluster_bench PRIVATE ${TAVRIN_WARNINGS})
endif()
