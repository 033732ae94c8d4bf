# Writes the build identity source: the commit the sources are at and today's date (UTC), as the
# two texts core/buildidentity.h declares. Run at every build; the source is rewritten only when
# its text changes, so that a build without a new commit or a new day compiles nothing again, and
# a new commit compiles this one small source and relinks the programs, never a library.
# Usage: cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<source> -P buildidentity.cmake
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
string(TIMESTAMP date "%Y-%m-%d" UTC)
set(text "// Generated at build time: the commit and the date of this build.
#include \"core/buildidentity.h\"

namespace kestrix {

extern const char KBuildCommitId[] = \"${commit}\";
extern const char KBuildDate[] = \"${date}\";

} // namespace kestrix
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
