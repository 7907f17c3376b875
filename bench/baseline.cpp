// The straightforward converter, for comparison: fgets into the 82-byte line
// buffer, one fwrite per record, one printf per echo line. Same decisions as
// linerec for single words, blank lines and long fields; no CR LF or Ctrl-Z
// handling, so it agrees with linerec only on input without them in long lines.
#include <cstdio>
#include <cstring>

namespace {

struct line_record {
    char lead_text[31];
    char last_word[51];
};

bool space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3)
        return 2;
    std::FILE* in = std::fopen(argv[1], "r");
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!in || !out)
        return 1;
    char line[82];
    line_record record;
    while (std::memset(&record, 0, sizeof record), std::fgets(line, sizeof line, in)) {
        int i = static_cast<int>(std::strlen(line));
        while (i > 0 && space(line[i - 1]))
            line[--i] = '\0';
        const int word_end = i;
        while (i > 0 && !space(line[i - 1]))
            --i;
        const int word_begin = i;
        while (i > 0 && space(line[i - 1]))
            line[--i] = '\0';
        std::memcpy(record.last_word, line + word_begin, word_end - word_begin < 50 ? word_end - word_begin : 50);
        std::memcpy(record.lead_text, line, i < 30 ? i : 30);
        std::fwrite(&record, sizeof record, 1, out);
        std::printf("%s -> %s\n", record.lead_text, record.last_word);
    }
    std::fclose(in);
    return std::fclose(out) == 0 ? 0 : 255;
}
