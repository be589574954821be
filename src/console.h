// Progress output. Each line reaches standard output in one write(2) with no
// buffering in between, so no line is lost however the process ends.
#pragma once

#include <string_view>

namespace folvane {

// Writes `line` and a newline to standard output. A failed write is ignored:
// progress output must never stop an export.
void PrintLine(std::string_view line);

// Makes a closed standard output (a pipe whose reader went away) harmless:
// without this, the next progress line would kill the process with SIGPIPE.
void IgnoreBrokenPipe();

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later becomes standard output or standard
// error (and gets progress lines or messages written into it). Exits with
// status 2 if /dev/null cannot be opened.
// REQUIRES: called first in main, before anything opens a file.
void OpenMissingStandardFiles();

}  // namespace folvane
