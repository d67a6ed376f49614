# Build information injected into one target (the operator's build record).
#
#   tavrin_buildinfo(tavrin_buildinfo)
#
# The release version is a compile definition of that target. The commit and
# the build date come from a small generated header, rewritten at build time
# only when the checked-out commit (or its modified state) changes, so other
# targets never rebuild for a new commit and an unchanged tree rebuilds
# nothing. TAVRIN_BUILD_COMMIT / TAVRIN_BUILD_DATE override the values (for
# builds from a source archive).
set(TAVRIN_RELEASE_VERSION "v0.1.0" CACHE STRING "Release version of the build record")
set(TAVRIN_BUILD_COMMIT "" CACHE STRING "Source revision of the build record (default: git HEAD)")
set(TAVRIN_BUILD_DATE "" CACHE STRING "Build date of the build record, RFC 3339 (default: now)")
find_package(Git QUIET)

function(tavrin_buildinfo target)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/generated/buildinfo_stamp.h)
  add_custom_target(${target}_stamp
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${header}
            -DGIT=${GIT_EXECUTABLE} -DCOMMIT=${TAVRIN_BUILD_COMMIT} -DDATE=${TAVRIN_BUILD_DATE}
            -P ${PROJECT_SOURCE_DIR}/cmake/buildinfo_stamp.cmake
    BYPRODUCTS ${header}
    VERBATIM)
  add_dependencies(${target} ${target}_stamp)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
  target_compile_definitions(${target} PRIVATE
    TAVRIN_BUILD_VERSION="${TAVRIN_RELEASE_VERSION}")
endfunction()
