// The identity of this build: the commit the sources were at (40 lower-case hexadecimal digits,
// forty zeros for a build outside a checkout) and the build date ("YYYY-MM-DD", UTC).
//
// Both are defined in a source that every build writes (cmake/buildidentity.cmake) and compiles
// into a small library of its own, which the programs link beside the core: a new commit compiles
// that one source and relinks the programs, while every layer's library stays as it was.
// Constants; any thread.
#pragma once

namespace kestrix {

extern const char KBuildCommitId[];
extern const char KBuildDate[];

} // namespace kestrix
