#pragma once

// Saved edits of the data file, served as soon as they are saved, however the file is deployed:
// written in place, renamed over, a symlink swapped (a Kubernetes ConfigMap swaps its "..data"
// link and names no file at all), the folder moved away and made anew, or the file deleted and
// restored. An inotify watch of every folder along the path's symlinks; the data file is looked
// at anew on each event, and reloaded into the store when it was saved or is another file now.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ChangeLog.h"
#include "FlagStore.h"

namespace flagservice {

class DataFileWatch {
public:
    DataFileWatch(boost::asio::any_io_executor executor, std::string dataFile, FlagStore& store);

    // Starts watching. A folder that cannot be watched is logged, and the service goes on with
    // the flags it has.
    void start();
    // Stops watching; on the executor it was given.
    void close();

    // Loads the data file into the store; a file that is not valid flag data is logged, and the
    // flags stay as they were.
    void reload();

    // Where each reload that changed the flags, or was refused, is recorded for the console.
    // Set before start().
    void recordChangesIn(ChangeLog& changes) { changes_ = &changes; }

private:
    // What the data file's path leads to: another file (or the same file written anew) when
    // any of these changed.
    struct Identity {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNanos = 0;
        bool operator==(const Identity& other) const;
    };
    static Identity identify(const std::string& path);

    void read();
    void handle(std::size_t size);
    // Watches every folder the path's resolution passes through and drops the watches of folders
    // it no longer does; false when one of them is missing.
    bool watchChain();
    // Reloads when the file was saved or the path leads elsewhere now; tells of a file that
    // went or came back.
    void check(bool saved);
    // While part of the path is missing no event can tell of its return: look again later.
    void retryLater();
    // Tells of the data file's folder gone or back; `went` is what the watch saw of it, if
    // anything.
    void noteFolder(const char* went);

    const std::string dataFile_;  // as given, as the log names it
    const std::string absolute_;  // the same, to resolve its links from the root
    const std::string dataFolder_;
    FlagStore& store_;
    int inotify_ = -1;
    boost::asio::posix::stream_descriptor watch_;
    boost::asio::steady_timer retry_;
    std::chrono::milliseconds retryDelay_;
    bool retrying_ = false;
    std::map<int, std::string> watches_;  // watch descriptor to folder
    int dataFolderWatch_ = -1;
    bool dataFolderMissing_ = false;
    // The entries the path passes through, by watch descriptor and name: a write or a rename onto
    // one of them is a save.
    std::set<std::pair<int, std::string>> links_;
    Identity seen_;
    ChangeLog* changes_ = nullptr;
    std::array<char, 16 * 1024> events_{};
};

}  // namespace flagservice
