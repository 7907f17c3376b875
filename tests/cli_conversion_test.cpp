// Conversion: the records and echo lines of inputs of every shape, whole and in shards.
#include "cli.hpp"

namespace {

using namespace linerec_cli;
// Found by the tables' rows, which are declared here.
using linerec_cli::PrintTo;

// --- conversion ------------------------------------------------------------

struct conversion_case {
    const char* name;
    std::string input;
    std::string records;
    std::string echo;  // standard output
    std::string err = "";
    // Files made dated 2040-01-01, past what a 32-bit time_t holds: in.txt,
    // or out.rec, which then exists before the run.
    std::vector<std::string> dated_2040 = {};
};

const std::string x81(81, 'x');
// Fields as long as their places in the record hold.
const std::string full_lead(linerec::max_lead_text, 'L'), full_last(linerec::max_last_word, 'W');

// Each row states the whole outcome of a run: the record file, the echo lines and the message on
// standard error, which is empty unless a field was cut.
class CliConversion : public Cli, public testing::WithParamInterface<conversion_case> {};

// Compares bytes, not text, so NULs, lone CRs and bytes over 0x7F count. The input is read back
// last, since a run must leave it as it was.
TEST_P(CliConversion, WritesRecordsAndEchoLines)
{
    const conversion_case& c = GetParam();
    write("in.txt", c.input);
    for (const std::string& name : c.dated_2040) {
        // in.txt was written above and keeps its bytes. out.rec is made here, with content that
        // must be gone after the run.
        if (!exists(name))
            write(name, "stale");
        using namespace std::chrono;
        // The file clock may have an epoch of its own, so the date is built on the system clock
        // and converted.
        fs::last_write_time(at(name), file_clock::from_sys(sys_seconds{sys_days{year{2040} / January / 1}}));
    }
    const run_result r = run({"in.txt", "out.rec"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("out.rec"), c.records);
    EXPECT_EQ(r.out, c.echo);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read("in.txt"), c.input);
}

// In line_of_100_bytes, 60 a, the space and 20 b fill a piece of 81; the other 19 b form a second
// piece without lead text. In line_of_81_bytes the text alone fills the piece, so its LF is left
// over and gives an empty record. fields_that_just_fit is 30 + 1 + 50 = 81 bytes and has no LF for
// that reason. The literal after \x1a is split because the e would be read as one more hex digit.
INSTANTIATE_TEST_SUITE_P(
    Table, CliConversion,
    testing::Values(
        conversion_case{"empty_input", "", "", ""},
        conversion_case{"words", "alpha beta  gamma\n  lead  text\tword \n",
                        record_bytes("alpha beta", "gamma") + record_bytes("  lead  text", "word"),
                        lines({"alpha beta -> gamma", "  lead  text -> word"})},
        conversion_case{"crlf_as_lf", "alpha beta  gamma\r\nx\ry z\r\n",
                        record_bytes("alpha beta", "gamma") + record_bytes("x\ry", "z"),
                        lines({"alpha beta -> gamma", "x\ry -> z"})},
        conversion_case{"last_line_without_lf", "a b\nc d", record_bytes("a", "b") + record_bytes("c", "d"),
                        lines({"a -> b", "c -> d"})},
        conversion_case{"single_word_and_blank_lines", "gamma\n\n \t \n",
                        record_bytes("", "gamma") + record_bytes("", "") + record_bytes("", ""), lines({" -> gamma", " -> ", " -> "})},
        conversion_case{"ctrl_z_mid_line", "a b\nc d\x1a" "e f\ng h\n", record_bytes("a", "b") + record_bytes("c", "d"),
                        lines({"a -> b", "c -> d"})},
        conversion_case{"line_of_100_bytes", std::string(60, 'a') + " " + std::string(39, 'b') + "\n",
                        record_bytes(std::string(30, 'a'), std::string(20, 'b')) + record_bytes("", std::string(19, 'b')),
                        lines({std::string(30, 'a') + " -> " + std::string(20, 'b'), " -> " + std::string(19, 'b')}),
                        lines({"Truncated fields in 1 of 2 records"})},
        conversion_case{"line_of_81_bytes", "lead " + std::string(76, 'w') + "\nnext word\n",
                        record_bytes("lead", std::string(50, 'w')) + record_bytes("", "") + record_bytes("next", "word"),
                        lines({"lead -> " + std::string(50, 'w'), " -> ", "next -> word"}),
                        lines({"Truncated fields in 1 of 3 records"})},
        conversion_case{"nul_in_line", "alpha beta\0gamma delta\n\0x y\n"s, record_bytes("alpha", "beta") + record_bytes("", ""),
                        lines({"alpha -> beta", " -> "})},
        conversion_case{"high_bytes", "caf\xE9 cr\xE8me\n", record_bytes("caf\xE9", "cr\xE8me"), lines({"caf\xE9 -> cr\xE8me"})},
        conversion_case{"fields_that_just_fit", full_lead + " " + full_last, record_bytes(full_lead, full_last),
                        lines({full_lead + " -> " + full_last})},
        conversion_case{"fields_cut_and_counted", full_lead + "L w\nlead " + full_last + "W\nfits fine\n",
                        record_bytes(full_lead, "w") + record_bytes("lead", full_last) + record_bytes("fits", "fine"),
                        lines({full_lead + " -> w", "lead -> " + full_last, "fits -> fine"}),
                        lines({"Truncated fields in 2 of 3 records"})},
        conversion_case{"input_dated_2040", "a b\n", record_bytes("a", "b"), lines({"a -> b"}), "", {"in.txt"}},
        conversion_case{"existing_output_dated_2040", "a b\n", record_bytes("a", "b"), lines({"a -> b"}), "", {"out.rec"}}),
    case_name);

// The two inputs differ in their line ends alone. The middle line is blank, so a CR left in the
// text would show up there as well.
TEST_F(Cli, CrLfAndLfGiveTheSameRecords)
{
    write("lf.txt", "alpha beta gamma\n\nlast one\n");
    write("crlf.txt", "alpha beta gamma\r\n\r\nlast one\r\n");
    const run_result lf = run({"lf.txt", "lf.rec"});
    const run_result crlf = run({"crlf.txt", "crlf.rec"});
    EXPECT_EQ(lf.status, 0);
    EXPECT_EQ(crlf.status, 0);
    EXPECT_EQ(read("lf.rec"), read("crlf.rec"));
    // Two empty files would be equal too; the size proves that all three lines, the blank one
    // included, gave a record.
    EXPECT_EQ(read("lf.rec").size(), 3u * record_size);
    EXPECT_EQ(lf.out, crlf.out);
}

// Without an output name, records and echo lines share standard output, so their order becomes
// part of the result: each record's bytes come first, then its own echo line. The second line has
// one word and shows that an empty lead text changes nothing in this order.
TEST_F(Cli, StandardOutputOnlyPutsEachRecordBeforeItsEcho)
{
    write("in.txt", "alpha beta gamma\r\nsolo\n");
    const run_result r = run({"in.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, record_bytes("alpha beta", "gamma") + lines({"alpha beta -> gamma"}) + record_bytes("", "solo") + lines({" -> solo"}));
    EXPECT_EQ(r.err, "");
}

TEST_F(Cli, ExistingOutputIsTruncated)
{
    write("in.txt", "a b\n");
    // 1000 bytes are more than the one record of 82 that replaces them, so any old content left
    // behind the new end makes the comparison fail.
    write("out.rec", std::string(1000, 'z'));
    EXPECT_EQ(run({"in.txt", "out.rec"}).status, 0);
    EXPECT_EQ(read("out.rec"), record_bytes("a", "b"));
}

// 40000 records of 82 bytes are over 3 MB of output. Each carries its own number, so a record
// lost, doubled or out of place changes the result.
TEST_F(Cli, ManyRecordsPassThroughTheBuffersWhole)
{
    std::string input, records;
    for (int i = 0; i < 40000; ++i) {
        // Every third line ends in CR LF, beginning with the first, so both line ends meet the
        // edges of the buffers.
        input += "entry " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
        records += record_bytes("entry", std::to_string(i));
    }
    write("in.txt", input);
    const run_result r = run({"in.txt", "out.rec"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("out.rec"), records);
    EXPECT_TRUE(r.out.ends_with(lines({"entry -> 39999"})));
}

// The same bytes on every platform: a fixture with CR LF, lone CRs, NULs,
// bytes over 0x7F, long lines, cut fields and a Ctrl-Z, and its known output.
TEST_F(Cli, FixtureGivesTheSameRecordsEverywhere)
{
    // Fixtures lie outside the test's folder, where read does not look. The stream is opened in
    // binary and copied byte by byte, so CRs and the Ctrl-Z arrive as they are.
    auto fixture = [](const std::string& name) {
        std::ifstream file(fs::path(LINEREC_FIXTURES) / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    write("mixed.txt", fixture("mixed.txt"));
    const run_result r = run({"mixed.txt", "mixed.rec"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("mixed.rec"), fixture("mixed.rec"));
    // The fixture holds its echo with bare LFs. Each one is exchanged for the platform's line end,
    // which is what lines gives for an empty text; the other bytes stay.
    std::string echo;
    for (char c : fixture("mixed.echo"))
        echo += c == '\n' ? lines({""}) : std::string(1, c);
    EXPECT_EQ(r.out, echo);
    EXPECT_EQ(r.err, lines({"Truncated fields in 7 of 20 records"}));
}

// A file that fills both workers' blocks many times over: many lines, then
// the fixture, whose Ctrl-Z ends the input in a late block.
TEST_F(Cli, LargeFileGivesItsRecordsThroughEveryBlock)
{
    auto fixture = [](const std::string& name) {
        std::ifstream file(fs::path(LINEREC_FIXTURES) / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    std::string input, records, echo;
    for (int i = 0; input.size() < 6000000; ++i) {
        input += "entry number " + std::to_string(i) + (i % 7 ? "\n" : "\r\n");
        records += record_bytes("entry number", std::to_string(i));
        echo += lines({"entry number -> " + std::to_string(i)});
    }
    // Every expected record has the same size, so the division gives the number of lines put
    // before the fixture. The message on standard error needs it for its total.
    const std::size_t lines_before = records.size() / record_size;
    // The second copy of input stands behind the fixture's Ctrl-Z: none of it may reach the
    // records, the echo lines or the count.
    write("big.txt", input + fixture("mixed.txt") + input);
    const run_result r = run({"big.txt", "big.rec"});
    EXPECT_EQ(r.status, 0);
    // Compared as a bool, because EXPECT_EQ would print both strings, megabytes long, if they
    // differed.
    EXPECT_TRUE(read("big.rec") == records + fixture("mixed.rec")) << "records differ";
    for (char c : fixture("mixed.echo"))
        echo += c == '\n' ? lines({""}) : std::string(1, c);
    EXPECT_TRUE(r.out == echo) << "echo lines differ";
    // The fixture alone adds the 7 cut records and 20 to the total. The generated lines have a
    // lead text of 12 characters and a short number, so none of them is cut.
    EXPECT_EQ(r.err, lines({"Truncated fields in 7 of " + std::to_string(lines_before + 20) + " records"}));
}

// A large file that ends without a line feed, midway through a read of the
// input's buffer: its last piece is converted as any other.
TEST_F(Cli, LargeFileEndingWithoutLineFeedGivesItsRecords)
{
    std::string input, records, echo;
    for (int i = 0; input.size() < (9 << 20) + 12345; ++i) {
        // The 0 to 22 leading blanks vary the line lengths, so line ends fall at shifting places
        // in the buffers. They belong to the lead text, which reaches 22 + 4 = 26 characters and
        // so stays within the 30 that fit: nothing is cut, and standard error must be empty.
        input += std::string(i % 23, ' ') + "item " + std::to_string(i) + (i % 5 ? "\n" : "\r\n");
        records += record_bytes(std::string(i % 23, ' ') + "item", std::to_string(i));
        echo += lines({std::string(i % 23, ' ') + "item -> " + std::to_string(i)});
    }
    // Ten bytes with no line end: only the end of the file tells that this piece is complete.
    input += "last words";
    records += record_bytes("last", "words");
    echo += lines({"last -> words"});
    write("big.txt", input);
    const run_result r = run({"big.txt", "big.rec"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read("big.rec") == records) << "records differ";
    EXPECT_TRUE(r.out == echo) << "echo lines differ";
    EXPECT_EQ(r.err, "");
}

// Blocks of bare line feeds and of CR LF pairs, a record for every byte or
// two, alone and two in a row, between blocks of entries: through the
// program's own settings, the same records and echo lines in order.
TEST_F(Cli, DenseAndNormalBlocksGiveTheirRecordsInOrder)
{
    const std::string empty_record = record_bytes("", ""), empty_echo = lines({" -> "});
    std::string input, records, echo;
    for (int chunk = 0; input.size() < (4 << 20) + (100 << 10); ++chunk) {
        // A chunk ends at the first line that reaches 64 KiB, so one of entries may run a few
        // bytes over, and later chunks do not start at round offsets.
        const std::size_t end = input.size() + (64 << 10);
        // Of every twelve chunks, 0, 1 and 6 are dense: bare LFs, then CR LF pairs right behind
        // them, and later LFs alone among entries. One chunk of LFs is 65536 records, which makes
        // more than 5 MiB of output from 64 KiB of input.
        if (chunk % 12 < 2 || chunk % 12 == 6) {
            const char* line_end = chunk % 12 == 1 ? "\r\n" : "\n";
            while (input.size() < end) {
                input += line_end;
                records += empty_record;
                echo += empty_echo;
            }
        } else {
            // The numbers start again at 0 in each chunk, so every chunk of entries gives a run of
            // records beginning with the same ones.
            for (int i = 0; input.size() < end; ++i) {
                input += "entry " + std::to_string(i) + "\n";
                records += record_bytes("entry", std::to_string(i));
                echo += lines({"entry -> " + std::to_string(i)});
            }
        }
    }
    write("dense.txt", input);
    const run_result r = run({"dense.txt", "dense.rec"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read("dense.rec") == records) << "records differ";
    EXPECT_TRUE(r.out == echo) << "echo lines differ";
}

// --- shards ------------------------------------------------------------------

// A list cut at line ends into shards, converted side by side and joined in
// order, is one run: the README's very commands, with "$@" for linerec.
struct shard_case {
    const char* name;
    int shards;  // at most 100: two-digit suffixes
};

class CliShards : public Cli, public testing::WithParamInterface<shard_case> {};

// Converts the input once whole and once in shards, then compares the joined files with the single
// run. This holds because split cuts at line ends only, so no shard starts in the middle of a
// piece.
TEST_P(CliShards, JoinedShardsAreOneRun)
{
    // Tries split on two lines first: where it lacks this option, the test is skipped instead of
    // failing.
    write("probe.txt", "a\nb\n");
    if (shell("split -n l/2 probe.txt probe. && rm probe.*").status != 0)
        GTEST_SKIP() << "no split here that cuts at line ends (-n l/N)";
    // Every shape of line, the Ctrl-Z aside: it would end the input in one
    // shard and not in the shards after it.
    std::string input;
    // Each round has 8 lines, so six rounds and the last line make 49. The line of L and W is at
    // least 136 bytes long and gives two pieces; the one of x fills a piece and leaves its LF as
    // another.
    for (int i = 0; i < 6; ++i)
        input += "alpha beta " + std::to_string(i) + "\n\n  lead  text\tword\r\nlone\rcr end\n" + std::string(35, 'L') + " "
                 + std::string(100 + i, 'W') + "\nnul\0after it\ncaf\xE9 cr\xE8me\n"s + "lead " + std::string(76, 'x') + "\n";
    input += "last line without line end";
    write("in.txt", input);
    const run_result whole = run({"in.txt", "whole.rec"});
    ASSERT_EQ(whole.status, 0);
    const int n = GetParam().shards;
    const run_result r = shell("split -n l/" + std::to_string(n) + " -d in.txt shard. &&"
                               " ls shard.?? | xargs -P 8 -I{} sh -c '\"$@\" {} {}.rec > {}.echo' sh \"$@\" &&"
                               " cat shard.??.rec > joined.rec && cat shard.??.echo > joined.echo");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read("joined.rec") == read("whole.rec")) << "records differ";
    EXPECT_TRUE(read("joined.echo") == whole.out) << "echo lines differ";
    int shards = 0, empty = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // "shard." and two digits are 8 characters, which leaves out the .rec and .echo files, the
        // joined ones and in.txt.
        if (name.size() != 8 || !name.starts_with("shard."))
            continue;
        ++shards;
        if (read(name).empty()) {
            ++empty;
            // read gives an empty string for a missing file too, so existence is checked
            // separately: an empty shard must still leave a record file for cat to join.
            EXPECT_TRUE(exists(name + ".rec") && read(name + ".rec").empty()) << name;
            EXPECT_EQ(read(name + ".echo"), "") << name;
        }
    }
    EXPECT_EQ(shards, n);
    // A shard holds a line or more, or nothing: past the lines, nothing.
    const int lines_in = static_cast<int>(std::count(input.begin(), input.end(), '\n')) + 1;
    // With 100 shards for 49 lines at least 51 are empty. For one or three shards the bound is
    // negative and holds in any case.
    EXPECT_GE(empty, n - lines_in);
}

INSTANTIATE_TEST_SUITE_P(Table, CliShards,
                         testing::Values(shard_case{"one_shard", 1}, shard_case{"three_shards", 3},
                                         shard_case{"more_shards_than_lines", 100}),
                         case_name);

// A COBOL program, compiled here with GnuCOBOL, reads the record file as
// the sequential file of 82-character records that the README describes,
// and shows each field up to its NUL.
constexpr const char* cobol_reader = R"(*> Reads a file of 82-byte records and shows each field up to its NUL.
IDENTIFICATION DIVISION.
PROGRAM-ID. READRECS.
ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT RECORD-FILE ASSIGN TO "names.rec"
        ORGANIZATION IS SEQUENTIAL.
DATA DIVISION.
FILE SECTION.
FD  RECORD-FILE
    RECORD CONTAINS 82 CHARACTERS.
01  LINE-RECORD.
    05  LEAD-TEXT  PIC X(31).
    05  LAST-WORD  PIC X(51).
WORKING-STORAGE SECTION.
01  END-OF-FILE  PIC X VALUE "N".
01  LEAD-LENGTH  PIC 99.
01  WORD-LENGTH  PIC 99.
PROCEDURE DIVISION.
    OPEN INPUT RECORD-FILE
    PERFORM UNTIL END-OF-FILE = "Y"
        READ RECORD-FILE
            AT END MOVE "Y" TO END-OF-FILE
            NOT AT END PERFORM SHOW-RECORD
        END-READ
    END-PERFORM
    CLOSE RECORD-FILE
    STOP RUN.
SHOW-RECORD.
    MOVE 0 TO LEAD-LENGTH WORD-LENGTH
    INSPECT LEAD-TEXT TALLYING LEAD-LENGTH FOR CHARACTERS BEFORE INITIAL X"00"
    INSPECT LAST-WORD TALLYING WORD-LENGTH FOR CHARACTERS BEFORE INITIAL X"00"
    DISPLAY "[" WITH NO ADVANCING
    IF LEAD-LENGTH > 0
        DISPLAY LEAD-TEXT(1:LEAD-LENGTH) WITH NO ADVANCING
    END-IF
    DISPLAY "][" WITH NO ADVANCING
    IF WORD-LENGTH > 0
        DISPLAY LAST-WORD(1:WORD-LENGTH) WITH NO ADVANCING
    END-IF
    DISPLAY "]".
)";

// Checks the record layout from another language: 31 and 51 characters, each field ended by a NUL.
// The reader prints fields in brackets, so blanks at either end of a field would be seen.
TEST_F(Cli, CobolReadsEveryField)
{
    if (std::system("command -v cobc >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no COBOL compiler (cobc, Debian: gnucobol3)";
    const std::string lead_30(30, 'l'), word_50(50, 'w');
    // Each row is a line and the two fields the reader must show. No line is longer than 80 bytes,
    // 81 with its LF, so each gives exactly one record; that is why the words beside a lead text
    // of 30 are shortened to 49 and 47. The last two rows have fields too long for their places,
    // which must arrive cut to 30 and 50.
    const struct {
        std::string line, lead_text, last_word;
    } table[] = {
        {"Ada Lovelace", "Ada", "Lovelace"},
        {"  Grace  Brewster Hopper", "  Grace  Brewster", "Hopper"},
        {"single", "", "single"},
        {"", "", ""},
        {"\tlead\t text \t last\t", "\tlead\t text", "last"},
        {lead_30 + " " + word_50.substr(0, 49), lead_30, word_50.substr(0, 49)},
        {"x " + word_50, "x", word_50},
        {lead_30 + "xx " + word_50.substr(0, 47), lead_30, word_50.substr(0, 47)},
        {"lead " + word_50 + "yy", "lead", word_50},
    };
    std::string input, shown;
    for (const auto& row : table) {
        input += row.line + "\n";
        shown += "[" + row.lead_text + "][" + row.last_word + "]\n";
    }
    write("names.txt", input);
    write("readrecs.cob", cobol_reader);
    ASSERT_EQ(run({"names.txt", "names.rec"}).status, 0);
    // One record for each row, or the reader's output could not be matched with the table line by
    // line.
    ASSERT_EQ(read("names.rec").size(), record_size * std::size(table));
    // -x builds a program that can be run by itself, and -free lets the source begin in the first
    // column.
    const run_result compiled = spawn("/bin/sh", {"sh", "-c", "cobc -x -free -o readrecs readrecs.cob"});
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    // The reader opens names.rec by its bare name, which works because spawn changes to the test's
    // folder before it executes.
    const run_result r = spawn(at("readrecs").string(), {"readrecs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown);
}

} // namespace
