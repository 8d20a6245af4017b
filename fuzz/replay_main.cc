// Runs a fuzz target once on each input it is given, without libFuzzer:
// arguments are files, or directories whose files are all taken. The seed
// and regression inputs thus run with every test build, and a crash found
// once by fuzzing stays fixed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    // Every input is read before the first run: a target may change the
    // working directory, which relative paths depend on.
    std::vector<fs::path> paths;
    for (int i = 1; i < argc; ++i) {
        fs::path p = argv[i];
        if (fs::is_directory(p)) {
            for (const auto& e : fs::directory_iterator(p))
                paths.push_back(e.path());
        } else {
            paths.push_back(p);
        }
    }
    std::vector<std::string> inputs;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", p.c_str());
            return 1;
        }
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int console = dup(1);  // a target may point standard output elsewhere
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    for (const auto& input : inputs)
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    dprintf(console, "%zu inputs replayed, no invariant broken\n", inputs.size());
    return 0;
}
