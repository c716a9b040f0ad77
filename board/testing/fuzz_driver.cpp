// Runs a libFuzzer target without libFuzzer: every file named on the command
// line (folders: every file in them) and a few fixed inputs, once each.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Weak, so a target may leave it out. Its address is then null, which main tests before the call.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace fs = std::filesystem;

static void run(const std::vector<uint8_t> &in)
{
    LLVMFuzzerTestOneInput(in.data(), in.size());
}

static void run_file(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    run(in);
}

int main(int argc, char **argv)
{
    // Gets the addresses of argc and argv and may change them, so it runs before the arguments are
    // read.
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    int files = 0;
    for (int i = 1; i < argc; i++) {
        fs::path p = argv[i];
        if (fs::is_directory(p)) {
            for (auto &e : fs::recursive_directory_iterator(p))
                if (e.is_regular_file()) {
                    run_file(e.path());
                    files++;
                }
        } else if (fs::is_regular_file(p)) {
            run_file(p);
            files++;
        }
    }
    run({});
    run(std::vector<uint8_t>(1, 0));
    run(std::vector<uint8_t>(64, 0xff));
    // The seed is fixed and the standard defines this generator's sequence, so a failing input
    // comes back on each run.
    std::mt19937 rng(12345);
    for (size_t n : {3u, 16u, 100u, 512u, 4096u}) {
        std::vector<uint8_t> in(n);
        for (auto &b : in)
            b = (uint8_t)rng();
        run(in);
    }
    printf("fuzz driver: %d corpus files and 8 fixed inputs ran\n", files);
    // Reached only if no input ended the process, so a crash or abort in the target is what
    // signals failure.
    return 0;
}
