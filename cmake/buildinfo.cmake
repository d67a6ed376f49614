# Build information injected into one target (the operator's build record).
#
#   tavrin_buildinfo(tavrin_buildinfo)
#
# The release version is a compile definition of that target. The build
# date and the checkout's record (revision, commit time, whether the tree is
# modified) come from a small generated header, re-evaluated on every build
# and rewritten only when the checked-out commit or its modified state
# changes, so one file recompiles for a new commit or a newly modified tree,
# other targets never rebuild for it, and an unchanged tree rebuilds nothing.
# The program takes the commit from that record and marks a modified tree
# "<revision>-dirty". TAVRIN_BUILD_COMMIT / TAVRIN_BUILD_DATE inject fixed
# values instead (builds from a source archive); an injected commit is never
# marked.
set(TAVRIN_RELEASE_VERSION "v0.1.0" CACHE STRING "Release version of the build record")
set(TAVRIN_BUILD_COMMIT "" CACHE STRING
  "Source revision of the build record (default: git HEAD, with -dirty for a modified tree)")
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
