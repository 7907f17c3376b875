#include "platform.hpp"

#include <sys/stat.h>

bool is_directory(std::FILE* file)
{
    struct stat st;
    return fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_same_file(std::FILE* file, const char* path)
{
    struct stat open_file, named_file;
    return fstat(fileno(file), &open_file) == 0 && S_ISREG(open_file.st_mode) && stat(path, &named_file) == 0
        && open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino;
}

void set_binary_mode(std::FILE*)
{
}
