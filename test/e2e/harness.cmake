# The shared helpers of the end-to-end tests (processes, kubectl, the local
# cluster with operator replicas).
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(NOT TARGET tavrin_e2e_harness)
  add_library(tavrin_e2e_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/harness.cpp)
  target_include_directories(tavrin_e2e_harness PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tavrin_e2e_harness PUBLIC nlohmann_json::nlohmann_json
    PkgConfig::CPP_HTTPLIB GTest::gtest Threads::Threads)
  target_compile_options(tavrin_e2e_harness PRIVATE ${TAVRIN_WARNINGS})

  # The harness itself: which test folders stay behind.
  tavrin_test(e2e_harness_test
    SRCS ${CMAKE_CURRENT_LIST_DIR}/harness_test.cpp
    DEPS tavrin_e2e_harness)
endif()
