// The bytes a record must hold, built the plain way from the product's
// layout, for the tests.
#pragma once

#include <cstddef>
#include <string>

#include "line_record.hpp"

using linerec::record_size;

inline std::string record_bytes(const std::string& lead_text, const std::string& last_word)
{
    std::string bytes(record_size, '\0');
    bytes.replace(offsetof(linerec::line_record, lead_text), lead_text.size(), lead_text);
    bytes.replace(offsetof(linerec::line_record, last_word), last_word.size(), last_word);
    return bytes;
}
