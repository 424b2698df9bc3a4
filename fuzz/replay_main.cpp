// Stands in for libFuzzer's main where there is no libFuzzer: runs each file named on the command
// line, or each file of each folder named, through the target once. A crash fails the run the same
// way it would under the fuzzer, so a corpus replay is a regression test of every input in it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool runFile(const boost::filesystem::path& file) {
    boost::filesystem::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.string().c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    std::fprintf(stderr, "running %s (%zu bytes)\n", file.string().c_str(), bytes.size());
    // A fresh buffer of exactly the input's size, so that ASan sees any read past its end.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::vector<boost::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const boost::filesystem::path path(argv[i]);
        if (boost::filesystem::is_directory(path)) {
            for (const auto& entry : boost::filesystem::directory_iterator(path)) {
                if (boost::filesystem::is_regular_file(entry.path())) {
                    files.push_back(entry.path());
                }
            }
        } else {
            files.push_back(path);
        }
    }
    // The same order on every machine, so that a failure reproduces as it was seen.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no inputs given: pass corpus files or folders\n");
        return 2;
    }
    for (const auto& file : files) {
        if (!runFile(file)) {
            return 1;
        }
    }
    std::fprintf(stderr, "ran %zu inputs\n", files.size());
    return 0;
}
