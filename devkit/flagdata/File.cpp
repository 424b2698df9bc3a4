// Reads a flag data file whole, then parses it with the one parser.

#include "flagdata/File.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace flagdata {

File load(const std::string& path) {
    File file;
    std::error_code ignored;
    // A directory opens and then fails to read on some systems and reads as nothing on others;
    // either way the reader should say what it is.
    if (std::filesystem::is_directory(path, ignored)) {
        file.error = path + " is a directory, not a flag data file";
        return file;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
    if (!in) {
        file.error = "cannot read " + path + ": " + std::strerror(errno);
        return file;
    }
    char buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0)
        file.text.append(buffer, got);
    if (std::ferror(in.get())) {
        file.error = "cannot read " + path + ": " + std::strerror(errno);
        file.text.clear();
        return file;
    }
    if (file.text.find_first_not_of(" \t\r\n") == std::string::npos) {
        file.error = path + " is empty";
        return file;
    }
    Data data = parse(file.text);
    if (data.error != DataError::None) {
        file.error = path + " " + describe(data.error);
        if (!data.errorAt.empty())
            file.error += " " + data.errorAt;
        return file;
    }
    file.flags = std::move(data.flags);
    file.compiled = std::move(data.compiled);
    for (const Refusal& refusal : data.refused)
        file.refused.push_back(path + ": " + refusal.line());
    return file;
}

}  // namespace flagdata
