# Test of buildinfo_stamp.cmake (script mode), run by ctest: a scratch git
# repository goes through clean, modified, new-file and overridden states;
# after each, the header must describe the tree as it is at that build.
# Inputs: GIT, STAMP (the script under test), WORK (a scratch directory).
if(NOT GIT OR GIT MATCHES "NOTFOUND")
  message(FATAL_ERROR "git is required")
endif()
set(repo ${WORK}/repo)
set(header ${WORK}/buildinfo_stamp.h)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${repo})

function(git)
  execute_process(COMMAND ${GIT} -C ${repo} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN}: ${err}")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()

# Runs the stamp script with optional overrides and reads the header.
function(stamp)
  cmake_parse_arguments(ARG "" "COMMIT;DATE" "" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${repo} -DOUTPUT=${header} -DGIT=${GIT}
                          -DCOMMIT=${ARG_COMMIT} -DDATE=${ARG_DATE} -P ${STAMP}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "stamp: ${err}")
  endif()
  file(READ ${header} text)
  set(text "${text}" PARENT_SCOPE)
endfunction()

function(expect_define name value)
  if(NOT text MATCHES "#define ${name} \"([^\"]*)\"")
    message(FATAL_ERROR "${name} missing from:\n${text}")
  endif()
  if(NOT "${CMAKE_MATCH_1}" STREQUAL "${value}")
    message(FATAL_ERROR "${step}: ${name} is \"${CMAKE_MATCH_1}\", want \"${value}\"\n${text}")
  endif()
endfunction()

git(init -q)
git(config user.email "dev@example.invalid")
git(config user.name "dev")
git(config commit.gpgsign false)
file(WRITE ${repo}/a.txt "one\n")
git(add a.txt)
git(commit -q -m first)
git(rev-parse HEAD)
set(head "${git_out}")

set(step "clean tree")
stamp()
expect_define(TAVRIN_BUILD_COMMIT "")
expect_define(TAVRIN_VCS_REVISION "${head}")
expect_define(TAVRIN_VCS_MODIFIED "false")
set(clean_text "${text}")

set(step "unchanged tree rewrites nothing")
stamp()
if(NOT text STREQUAL clean_text)
  message(FATAL_ERROR "${step}: header changed:\n${clean_text}\n---\n${text}")
endif()

set(step "modified file")
file(WRITE ${repo}/a.txt "two\n")
stamp()
expect_define(TAVRIN_BUILD_COMMIT "")
expect_define(TAVRIN_VCS_REVISION "${head}")
expect_define(TAVRIN_VCS_MODIFIED "true")

set(step "back to the commit")
file(WRITE ${repo}/a.txt "one\n")
stamp()
expect_define(TAVRIN_VCS_MODIFIED "false")

set(step "new file")
file(WRITE ${repo}/b.txt "new\n")
stamp()
expect_define(TAVRIN_VCS_MODIFIED "true")

set(step "ignored file")
file(REMOVE ${repo}/b.txt)
file(WRITE ${repo}/.git/info/exclude "/out/\n")
file(WRITE ${repo}/out/obj.o "x")
stamp()
expect_define(TAVRIN_VCS_MODIFIED "false")

set(step "injected commit and date")
file(WRITE ${repo}/a.txt "three\n")
stamp(COMMIT 0123456789abcdef DATE 2026-01-02T03:04:05Z)
expect_define(TAVRIN_BUILD_COMMIT "0123456789abcdef")
expect_define(TAVRIN_BUILD_DATE "2026-01-02T03:04:05Z")
expect_define(TAVRIN_VCS_MODIFIED "true")

file(REMOVE_RECURSE ${WORK})
