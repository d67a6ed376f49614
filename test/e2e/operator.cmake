# The operator binary end to end: command line, probes, metrics, build
# information, leader election and shutdown against the local cluster.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
tavrin_e2e(operator_e2e_test
  SRCS ${CMAKE_CURRENT_LIST_DIR}/operator_e2e_test.cpp
  DEPS nlohmann_json::nlohmann_json PkgConfig::CPP_HTTPLIB Threads::Threads)
