// fuzz_root.h - the board root of a fuzz target.
//
// The root exists only while an input runs: made before it (its name taken
// with mkdtemp in each fuzzing process, libFuzzer's fork and job workers
// included, so that no two processes write the same card) and removed after
// it, so that no way out of the fuzzer (a crash, a time-out, libFuzzer's own
// _Exit) leaves more than the one root of the input that was running.
//
//     static FuzzRoot root("avi-fuzz", {"/mnt/SD0"});   // in LLVMFuzzerInitialize: root.name()
//     root.enter(); ... one input ... root.leave();
//
// A root made with in_root set is the working directory while an input
// runs (the programs' relative paths resolve there).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "sim.h"

class FuzzRoot {
public:
    FuzzRoot(const char *tag, std::initializer_list<const char *> folders, bool in_root = false)
        : tag_(tag), folders_(folders.begin(), folders.end()), in_root_(in_root)
    {
    }

    // Takes this process's name for the root and points the board at it.
    void name()
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag_ + "-XXXXXX";
        std::vector<char> b(tmpl.begin(), tmpl.end());
        b.push_back('\0');
        if (!mkdtemp(b.data()))
            abort();
        path_ = b.data();
        pid_ = getpid();
        leave();
        setenv("BOARD_ROOT", path_.c_str(), 1);
        setenv("BOARD_TRACE", "off", 1);
        board::sim::reload_environment();
    }

    // Lays the root (and its folders) for one input.
    void enter()
    {
        if (pid_ != getpid())
            name();   // a forked process: not its parent's card
        if (mkdir(path_.c_str(), 0700) != 0)
            abort();
        for (const std::string &f : folders_) {
            std::error_code ec;
            std::filesystem::create_directories(path_ + f, ec);
            if (ec)
                abort();
        }
        if (in_root_) {
            char cwd[4096];
            if (!getcwd(cwd, sizeof cwd) || chdir(path_.c_str()) != 0)
                abort();
            old_cwd_ = cwd;
        }
    }

    // Writes a file of the root (a board path) for the input.
    void write(const std::string &board_path, const uint8_t *data, size_t size) const
    {
        FILE *fp = fopen((path_ + board_path).c_str(), "wb");
        if (!fp)
            abort();
        if (size > 0 && fwrite(data, 1, size, fp) != size)
            abort();
        fclose(fp);
    }

    // Removes the root after the input.
    void leave()
    {
        if (!old_cwd_.empty()) {
            if (chdir(old_cwd_.c_str()) != 0)
                abort();
            old_cwd_.clear();
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    const std::string &path() const { return path_; }

private:
    std::string tag_;
    std::vector<std::string> folders_;
    std::string path_;
    bool in_root_;
    std::string old_cwd_;
    pid_t pid_ = 0;
};
