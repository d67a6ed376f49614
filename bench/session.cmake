# Sessions at scale against the local cluster with the stand-ins and the real
# operator (run by hand: build/bin/session_bench [--sessions N] [--real]).
if(TARGET tavrin_e2e_harness AND TARGET tavrin-standins)
  add_executable(session_bench ${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp)
  target_link_libraries(session_bench PRIVATE tavrin_e2e_harness)
  target_compile_options(session_bench PRIVATE ${TAVRIN_WARNINGS})
  add_dependencies(session_bench tavrin-operator tavrin-standins tavrin-devcluster)
endif()
