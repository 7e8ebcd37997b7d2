// A line reader with a bounded line length.
#pragma once

#include <string>
#include <vector>

#include "bytes/io.h"

namespace ostrel::ignore {

// "Line length Exceeded": a line does not fit the buffer with its line end.
extern const error ErrLineLength;

// The lines of r without their "\n" or "\r\n" ends. A line together with its
// end must fit a buffer of lineLenMax bytes (at least 16), or of 4096 bytes
// when lineLenMax is 0 or less; a longer one fails the whole read.
error ReadLines(io::Reader& r, int lineLenMax, std::vector<std::string>* lines);

// ReadLines of the named file.
error ReadFileLines(const std::string& file, int lineLenMax, std::vector<std::string>* lines);

}  // namespace ostrel::ignore
