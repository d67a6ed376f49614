# In-process benchmarks of the local cluster's storage engine.
if(TARGET tavrin_devcluster)
  add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
  target_link_libraries(engine_bench PRIVATE tavrin_devcluster benchmark::benchmark)
  target_compile_options(engine_bench PRIVATE ${TAVRIN_WARNINGS})
endif()
