# Writes the build identity header: the commit the sources are at and today's date (UTC).
# Run at every build; the header is rewritten only when its text changes, so that a build without
# a new commit or a new day compiles nothing again.
# Usage: cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<header> -P buildidentity.cmake
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
string(TIMESTAMP date "%Y-%m-%d" UTC)
set(text "// Generated at build time: the commit and the date of this build.
#pragma once
#define KESTRIX_COMMIT_ID \"${commit}\"
#define KESTRIX_BUILD_DATE \"${date}\"
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
