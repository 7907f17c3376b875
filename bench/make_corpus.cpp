// Writes a reproducible benchmark corpus to standard output.
//   make_corpus KIND BYTES [SEED]
// short: 1 to 4 words of 2 to 10 letters a line, one line in ten ended by CR LF.
// long:  8 to 40 such words a line, so most lines span several pieces.
// mixed: empty and whitespace-only lines, NULs, lone CRs, lines of exactly 81 bytes.
// Dense shapes, a record for every byte or two of input:
// lf: bare line feeds.  crlf: CR LF pairs only.  letters: one-letter lines.
// cr: lone CRs, no line end at all (pieces of 81 bytes).
// patchy: short entries, with every third 64 KiB of the file all line feeds.
// The number of lines written (for cr, of CRs) goes to standard error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// A fixed generator, so the corpus is the same with every library.
struct random_bytes {
    std::uint64_t state;
    std::uint64_t next()
    {
        state += 0x9E3779B97F4A7C15u;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    int between(int low, int high) { return low + below(high - low + 1); }
};

void add_words(std::string& line, random_bytes& rng, int count)
{
    for (int w = 0; w < count; ++w) {
        if (w > 0)
            line += ' ';
        for (int n = rng.between(2, 10); n > 0; --n)
            line += static_cast<char>('a' + rng.below(26));
    }
}

void make_line(std::string& line, std::string_view kind, random_bytes& rng)
{
    if (kind == "lf") {
        line += '\n';
    } else if (kind == "crlf") {
        line += "\r\n";
    } else if (kind == "letters") {
        line += static_cast<char>('a' + rng.below(26));
        line += '\n';
    } else if (kind == "cr") {
        line += '\r';
    } else if (kind == "short") {
        add_words(line, rng, rng.between(1, 4));
        line += rng.below(10) == 0 ? "\r\n" : "\n";
    } else if (kind == "long") {
        add_words(line, rng, rng.between(8, 40));
        line += '\n';
    } else {
        switch (rng.below(8)) {
        case 0: line += '\n'; break;
        case 1: line += " \t \v\f \n"; break;
        case 2: add_words(line, rng, 3); line[line.size() / 2] = '\0'; line += '\n'; break;
        case 3: add_words(line, rng, 2); line += "\r"; add_words(line, rng, 2); line += "\r\r\n"; break;
        case 4: add_words(line, rng, 12); line.resize(81, 'z'); line += '\n'; break;
        case 5: line += "   "; add_words(line, rng, 1); line += "\n"; break;
        case 6: line += "\r\n"; break;
        default: add_words(line, rng, rng.between(1, 6)); line += '\n'; break;
        }
    }
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string_view kind = argc > 1 ? argv[1] : "";
    constexpr std::string_view kinds[] = {"short", "long", "mixed", "lf", "crlf", "letters", "cr", "patchy"};
    bool known = false;
    for (std::string_view k : kinds)
        known = known || k == kind;
    if (argc < 3 || !known) {
        std::fprintf(stderr, "Usage: %s short|long|mixed|lf|crlf|letters|cr|patchy BYTES [SEED]\n", argv[0]);
        return 2;
    }
    const std::uint64_t size = std::strtoull(argv[2], nullptr, 10);
    random_bytes rng{argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1};

    static char buffer[1 << 20];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::uint64_t written = 0, lines = 0;
    std::string line;
    while (written < size) {
        line.clear();
        // The converter's blocks are 64 KiB of the file: one in three all line feeds.
        const bool dense_chunk = kind == "patchy" && written / (64 << 10) % 3 == 0;
        make_line(line, kind == "patchy" ? (dense_chunk ? "lf" : "short") : kind, rng);
        std::fwrite(line.data(), 1, line.size(), stdout);
        written += line.size();
        ++lines;
    }
    std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(lines));
    return std::fflush(stdout) == 0 ? 0 : 1;
}
