// What the command-line tests share: running the built linerec on small
// inputs in a folder of its own, and reading back all it gives: the record
// file's bytes, standard output, standard error and the exit status.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "record_bytes.hpp"

namespace linerec_cli {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The program under test, and what runs it when it is a foreign build.
inline std::string program()
{
    const char* path = std::getenv("LINEREC");
    return path ? path : LINEREC_PATH;
}

inline std::vector<std::string> runner()
{
    std::vector<std::string> words;
    std::istringstream line(std::getenv("LINEREC_RUNNER") ? std::getenv("LINEREC_RUNNER") : "");
    for (std::string word; line >> word;)
        words.push_back(word);
    return words;
}

inline const bool windows_build = program().ends_with(".exe");
// Run through an emulator: the C library cannot be preloaded, nor can the
// program be started with an argument list of its own choosing.
inline const bool foreign_build = !runner().empty();

// The platform's line end on standard output and standard error.
inline std::string lines(std::initializer_list<std::string> texts)
{
    std::string joined;
    for (const std::string& text : texts)
        joined += text + (windows_build ? "\r\n" : "\n");
    return joined;
}

inline std::string usage(const std::string& name)
{
    return lines({"Usage: " + name + " input_filename output_filename"});
}

struct run_result {
    int status;
    std::string out, err;
};

// How a child is started, beyond its arguments.
struct launch {
    std::vector<std::pair<std::string, std::string>> environment = {};
    bool unprivileged = false;  // as nobody, when the tests run as root
};

// The fault shim preloaded, with its variables to come. Native, dynamically
// linked builds only.
inline const std::vector<std::pair<std::string, std::string>> with_shim
    = {{"LD_PRELOAD", FAULT_SHIM_PATH}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}};

// The environment as words that start a command in a shell line, so that
// the shell itself runs without the shim (a sanitized shim cannot load into
// it): "env NAME='VALUE' ... ".
inline std::string env_words(const std::vector<std::pair<std::string, std::string>>& environment)
{
    std::string words = "env";
    for (const auto& [name, value] : environment)
        words += " " + name + "='" + value + "'";
    return words + " ";
}

// The words that start linerec ("$@") in a shell line with the fault shim
// and these variables.
inline std::string shim_and(const std::vector<std::pair<std::string, std::string>>& variables)
{
    std::vector<std::pair<std::string, std::string>> environment = with_shim;
    environment.insert(environment.end(), variables.begin(), variables.end());
    return env_words(environment) + "\"$@\"";
}

class Cli : public testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        std::string name = (fs::temp_directory_path() / "linerec-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir = name;
    }

    void TearDown() override { fs::remove_all(dir); }

    fs::path at(const std::string& name) const { return dir / name; }

    void write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(at(name), std::ios::binary) << bytes;
    }

    // In one read: record files here run to hundreds of megabytes.
    std::string read(const std::string& name) const
    {
        std::ifstream file(at(name), std::ios::binary | std::ios::ate);
        if (!file)
            return {};
        std::string bytes(static_cast<std::size_t>(file.tellg()), '\0');
        file.seekg(0).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(file.gcount()));
        return bytes;
    }

    bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(at(name))); }

    // Runs linerec in the test's folder with these arguments after its name.
    run_result run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = runner();
        argv.push_back(program());
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv.front(), argv);
    }

    // Runs the native program with exactly this argument list, its name included.
    run_result run_as(const std::vector<std::string>& argv) const { return spawn(program(), argv); }

    // Runs the file at path with this argument list.
    run_result spawn(const std::string& path, const std::vector<std::string>& argv, const launch& how = {}) const
    {
        const std::string out_path = (dir / ".stdout").string(), err_path = (dir / ".stderr").string();
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0
                || chdir(dir.c_str()) != 0)
                _exit(127);
            for (const auto& [name, value] : how.environment)
                setenv(name.c_str(), value.c_str(), 1);
            if (how.unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(127);
            execvp(path.c_str(), args.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        run_result result{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read(".stdout"),
                          read(".stderr")};
        fs::remove(out_path);
        fs::remove(err_path);
        return result;
    }

    // Runs a shell script in the test's folder; "$@" in it runs linerec.
    run_result shell(const std::string& script) const
    {
        std::vector<std::string> argv{"sh", "-c", script, "sh"};
        for (const std::string& word : runner())
            argv.push_back(word);
        argv.push_back(program());
        return spawn("/bin/sh", argv);
    }

    // Runs linerec as a user whom file permissions bind, even when the tests
    // run as root: then a copy of it runs as nobody, in a folder open to all.
    run_result run_unprivileged(const std::vector<std::string>& args) const
    {
        if (geteuid() != 0)
            return run(args);
        fs::copy_file(program(), at("linerec"), fs::copy_options::overwrite_existing);
        fs::permissions(dir, fs::perms::all);
        std::vector<std::string> argv = runner();
        argv.push_back(at("linerec").string());
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv.front(), argv, {.unprivileged = true});
    }
};

// In a child: every signal at its default, none blocked, and no core file
// from one that dumps core.
inline void reset_signals()
{
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

// In a child: execs linerec (through its runner, if any) with these
// arguments, descriptors and signals as the child has set them.
[[noreturn]] inline void exec_linerec(const std::vector<std::string>& args)
{
    std::vector<std::string> words = runner();
    words.push_back(program());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// In a child: becomes linerec, in the folder, with standard input and
// output on the null device.
[[noreturn]] inline void become_linerec(const fs::path& dir, const std::vector<std::string>& args)
{
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || chdir(dir.c_str()) != 0)
        _exit(127);
    reset_signals();
    exec_linerec(args);
}

// The child's status once it has ended; nothing, and the child killed, if
// it has not ended within timeout_ms.
inline std::optional<int> wait_for(pid_t pid, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
}

// A table's rows are shown, and their tests named, by their names.
template <typename Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

inline constexpr auto case_name = [](const auto& instance) { return std::string(instance.param.name); };

// Status -1, as the system reports it.
inline constexpr int failure_status = 255;

// Lines enough, at a few megabytes, to pass through both workers' blocks.
inline std::string many_lines(std::size_t bytes)
{
    std::string input;
    for (int i = 0; input.size() < bytes; ++i)
        input += "entry number " + std::to_string(i) + "\n";
    return input;
}

inline const std::string small_input = "alpha beta\ngamma delta\n";

// The records of in.txt, as a plain run writes them.
inline const std::string small_records = record_bytes("alpha", "beta") + record_bytes("gamma", "delta");
inline const std::string kept = "kept\n";


} // namespace linerec_cli
