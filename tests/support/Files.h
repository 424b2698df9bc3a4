#pragma once

// Files a test writes and reads back: a throw-away folder of its own, and whole files as text.

#include <string>

namespace qotest {

// A fresh folder under the system's temporary folder, removed with everything in it. `prefix`
// leads its name, so that a folder left behind tells whose it was.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `text` to the file `name` in place (truncate and write) and returns its path.
    std::string write(const std::string& name, const std::string& text) const;
    // Writes `text` beside the file and renames it over the file, as editors save, so that a
    // program watching it never reads it half written.
    std::string replace(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// Writes `text` to `path` in place (truncate and write).
void writeFile(const std::string& path, const std::string& text);

// The whole file, byte for byte; "" when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace qotest
