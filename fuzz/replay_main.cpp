// Runs a fuzz target's entry on saved inputs, for the test suite: every
// file named, and every file in each directory named, in name order. A
// fault shows as an abort (a property check) or a sanitizer report in the
// sanitizer build. Ends with 1 when no input was found at all.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::filesystem::path> inputs_named(int argc, char** argv)
{
    std::vector<std::filesystem::path> found;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg = argv[i];
        std::error_code error;
        if (std::filesystem::is_directory(arg, error)) {
            std::vector<std::filesystem::path> in_dir;
            for (const auto& entry : std::filesystem::directory_iterator(arg, error))
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                    in_dir.push_back(entry.path());
            std::sort(in_dir.begin(), in_dir.end());
            found.insert(found.end(), in_dir.begin(), in_dir.end());
        } else if (std::filesystem::is_regular_file(arg, error)) {
            found.push_back(arg);
        }
    }
    return found;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::filesystem::path> inputs = inputs_named(argc, argv);
    LLVMFuzzerInitialize(&argc, &argv);
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        std::fprintf(fuzz_report_stream, "%s\n", path.string().c_str());
        std::fflush(fuzz_report_stream);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::fprintf(fuzz_report_stream, "%zu inputs replayed\n", inputs.size());
    return inputs.empty() ? 1 : 0;
}
