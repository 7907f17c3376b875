// A plain byte-at-a-time model of the conversion, for the fuzzers to hold
// linerec's output against: text mode, pieces, splitting, cutting, the record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

inline bool whitespace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

struct split_result {
    std::string lead_text, last_word;
};

// The piece's text up to its first NUL, split as a backward scan would.
inline split_result split(std::string_view text)
{
    std::size_t i = text.size();
    while (i > 0 && whitespace(text[i - 1]))
        --i;
    const std::size_t word_end = i;
    while (i > 0 && !whitespace(text[i - 1]))
        --i;
    const std::size_t word_begin = i;
    while (i > 0 && whitespace(text[i - 1]))
        --i;
    return {std::string(text.substr(0, i)), std::string(text.substr(word_begin, word_end - word_begin))};
}

// Text mode: CR LF is LF, Ctrl-Z ends the input.
inline std::string text_mode(std::string_view raw)
{
    std::string text;
    for (std::size_t i = 0; i < raw.size() && raw[i] != '\x1a'; ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n'))
            text += raw[i];
    return text;
}

// Pieces of at most 81 bytes, each up to and including its LF.
inline std::vector<std::string> pieces(const std::string& text)
{
    std::vector<std::string> result;
    std::string piece;
    for (char c : text) {
        piece += c;
        if (c == '\n' || piece.size() == 81) {
            result.push_back(piece);
            piece.clear();
        }
    }
    if (!piece.empty())
        result.push_back(piece);
    return result;
}

struct conversion {
    std::string records, echoes;
    std::size_t cut = 0;
};

inline conversion convert(std::string_view raw, std::string_view line_end)
{
    conversion out;
    for (const std::string& piece : pieces(text_mode(raw))) {
        split_result fields = split(std::string_view(piece.c_str()));  // up to the first NUL
        if (fields.lead_text.size() > 30 || fields.last_word.size() > 50)
            ++out.cut;
        fields.lead_text.resize(std::min<std::size_t>(fields.lead_text.size(), 30));
        fields.last_word.resize(std::min<std::size_t>(fields.last_word.size(), 50));
        std::string record(82, '\0');
        record.replace(0, fields.lead_text.size(), fields.lead_text);
        record.replace(31, fields.last_word.size(), fields.last_word);
        out.records += record;
        out.echoes += fields.lead_text + " -> " + fields.last_word + std::string(line_end);
    }
    return out;
}

} // namespace reference
