/*
 * Keeps a uniquely named folder for the life of an object, and copies whole files in binary mode,
 * so line endings pass unchanged.
 */
#include "support/Files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>

namespace qotest {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern =
        (boost::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in the string's own buffer, so `pattern` holds the
    // real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code does not throw on a file system error, which would end the
    // program from a destructor.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    writeFile(file(name), text);
    return file(name);
}

std::string TempDir::replace(const std::string& name, const std::string& text) const {
    // Staged in the same folder, so the rename stays within one file system.
    std::string staging = file("." + name + ".new");
    writeFile(staging, text);
    boost::filesystem::rename(staging, file(name));
    return file(name);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace qotest
