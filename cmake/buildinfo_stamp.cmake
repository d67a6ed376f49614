# Writes the build-information header (script mode; see buildinfo.cmake).
# Inputs: SOURCE_DIR, OUTPUT, GIT (may be empty), COMMIT and DATE (overrides).
set(revision "")
set(vcs_time "")
set(modified "false")
set(have_vcs 0)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE revision RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND revision)
    set(have_vcs 1)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
        ${GIT} -C ${SOURCE_DIR} log -1 --date=format-local:%Y-%m-%dT%H:%M:%SZ --format=%cd
      OUTPUT_VARIABLE vcs_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # Modified, staged, deleted and new (not ignored) files all make the
    # build differ from the commit.
    execute_process(COMMAND ${GIT} --no-optional-locks -C ${SOURCE_DIR} status --porcelain
      OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(changes)
      set(modified "true")
    endif()
  else()
    set(revision "")
  endif()
endif()

# Only an explicit override is injected as the commit. Otherwise the build
# record below supplies the revision, and the program marks it "-dirty" when
# the tree was modified; an injected commit is taken as given and never
# marked, so injecting HEAD here would hide every modified build.
set(commit "${COMMIT}")

# Keep the previous build date while the commit and modified state are the
# same, so an unchanged header is never rewritten.
set(key "${commit}|${revision}|${modified}")
set(date "${DATE}")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} old_key REGEX "^// key: ")
  file(STRINGS ${OUTPUT} old_date REGEX "^#define TAVRIN_BUILD_DATE ")
  if(old_key STREQUAL "// key: ${key}" AND NOT date)
    string(REGEX REPLACE "^#define TAVRIN_BUILD_DATE \"(.*)\"$" "\\1" date "${old_date}")
  endif()
endif()
if(NOT date)
  string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()

set(text "// Generated at build time; do not edit.\n// key: ${key}\n")
string(APPEND text "#define TAVRIN_BUILD_COMMIT \"${commit}\"\n")
string(APPEND text "#define TAVRIN_BUILD_DATE \"${date}\"\n")
string(APPEND text "#define TAVRIN_VCS_AVAILABLE ${have_vcs}\n")
string(APPEND text "#define TAVRIN_VCS_REVISION \"${revision}\"\n")
string(APPEND text "#define TAVRIN_VCS_TIME \"${vcs_time}\"\n")
string(APPEND text "#define TAVRIN_VCS_MODIFIED \"${modified}\"\n")

set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
