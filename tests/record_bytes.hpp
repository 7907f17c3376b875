// The 82 bytes a record must hold, built the plain way, for the tests.
#pragma once

#include <string>

inline std::string record_bytes(const std::string& lead_text, const std::string& last_word)
{
    std::string bytes(82, '\0');
    bytes.replace(0, lead_text.size(), lead_text);
    bytes.replace(31, last_word.size(), last_word);
    return bytes;
}
