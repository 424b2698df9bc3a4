#pragma once

// Saved edits of the data file, served as soon as they are saved: an inotify watch of the file's
// folder, and a reload of the file into the store whenever it was written or renamed into place.

#include <array>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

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
    void read();

    boost::asio::posix::stream_descriptor watch_;
    const std::string dataFile_;
    std::string dataName_;  // the file's name in its folder, as the watch's events name it
    FlagStore& store_;
    ChangeLog* changes_ = nullptr;
    std::array<char, 16 * 1024> events_{};
};

}  // namespace flagservice
