// fuzz_root.h - the board root of a fuzz target, present only while an
// input runs: its name is taken once (mkdtemp), the folder is made before
// each input and removed after it, so that no way out of the fuzzer (a
// crash, a time-out, libFuzzer's own _Exit) leaves more than the root of
// the input that was running.  The working directory is the root during an
// input (the programs' relative paths resolve there).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzzroot {

inline std::string &root()
{
    static std::string r;
    return r;
}
inline std::string &old_cwd()
{
    static std::string d;
    return d;
}

// Once, from LLVMFuzzerInitialize.
inline void init(const char *name)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (!mkdtemp(b.data()))
        abort();
    root() = b.data();
    rmdir(root().c_str());
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        abort();
    old_cwd() = cwd;
    setenv("BOARD_ROOT", root().c_str(), 1);
    setenv("BOARD_TRACE", "off", 1);
    // The programs' own lines would drown the fuzzer's (which go to
    // standard error, as do the targets' failed checks).
    if (!freopen("/dev/null", "w", stdout))
        abort();
}

// Before an input: the root with the given board folders, entered.
inline void enter(const std::vector<std::string> &folders)
{
    if (mkdir(root().c_str(), 0700) != 0)
        abort();
    for (const std::string &f : folders) {
        std::error_code ec;
        std::filesystem::create_directories(root() + f, ec);
        if (ec)
            abort();
    }
    if (chdir(root().c_str()) != 0)
        abort();
}

inline void write(const std::string &board_path, const uint8_t *data, size_t size)
{
    FILE *fp = fopen((root() + board_path).c_str(), "wb");
    if (!fp)
        abort();
    if (size > 0 && fwrite(data, 1, size, fp) != size)
        abort();
    fclose(fp);
}

// After an input.
inline void leave()
{
    if (chdir(old_cwd().c_str()) != 0)
        abort();
    std::error_code ec;
    std::filesystem::remove_all(root(), ec);
}

}  // namespace fuzzroot
