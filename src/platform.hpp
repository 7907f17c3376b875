// What differs between the platforms linerec runs on, and nothing else.
#pragma once

#include <cstdio>
#include <string_view>

// The line end of standard output and standard error.
#ifdef _WIN32
inline constexpr std::string_view line_end = "\r\n";
#else
inline constexpr std::string_view line_end = "\n";
#endif

bool is_directory(std::FILE* file);

// Whether path names the regular file open as file, also through a link:
// opening it for writing would truncate the input before it is read.
bool is_same_file(std::FILE* file, const char* path);

// Bytes written to the stream reach it as they are, with no line-end translation.
void set_binary_mode(std::FILE* stream);
