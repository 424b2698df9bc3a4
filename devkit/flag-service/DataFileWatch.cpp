#include "DataFileWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "Log.h"
#include "flagdata/File.h"

namespace flagservice {

namespace net = boost::asio;

DataFileWatch::DataFileWatch(net::any_io_executor executor, std::string dataFile, FlagStore& store)
    : watch_(std::move(executor)), dataFile_(std::move(dataFile)), store_(store) {}

void DataFileWatch::start() {
    // The folder is watched, not the file: editors save by writing a new file and renaming it
    // over the old one, which a watch on the old file would never see.
    boost::filesystem::path data(dataFile_);
    dataName_ = data.filename().string();
    std::string folder = data.has_parent_path() ? data.parent_path().string() : ".";
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) >= 0) {
        watch_.assign(fd);
        read();
    } else {
        logLine("qo-flag-service: cannot watch " + folder + " (" + std::strerror(errno) +
                "); edits of the data file will not be served");
        if (fd >= 0)
            ::close(fd);
    }
}

void DataFileWatch::close() {
    boost::system::error_code ignored;
    watch_.close(ignored);
}

void DataFileWatch::read() {
    watch_.async_read_some(
        net::buffer(events_), [this](boost::system::error_code ec, std::size_t size) {
            if (ec)
                return;
            bool touched = false;
            std::size_t at = 0;
            while (at + sizeof(inotify_event) <= size) {
                inotify_event header;
                std::memcpy(&header, events_.data() + at, sizeof header);
                if (header.len > 0) {
                    const char* name = events_.data() + at + sizeof(inotify_event);
                    if (dataName_ == std::string(name, strnlen(name, header.len)))
                        touched = true;
                }
                at += sizeof(inotify_event) + header.len;
            }
            if (touched)
                reload();
            read();
        });
}

void DataFileWatch::reload() {
    flagdata::File data = flagdata::load(dataFile_);
    if (!data.error.empty()) {
        logEvent("qo-flag-service: " + data.error + "; the flags stay as they were");
        if (changes_)
            changes_->record(
                {Change::Source::Refused, WallClock::now(), {}, store_.version(), data.error});
        return;
    }
    std::string refusals;
    for (const std::string& refused : data.refused) {
        logEvent("qo-flag-service: " + refused + "; the other flags are served");
        refusals += (refusals.empty() ? "" : "; ") + refused;
    }
    FlagStore::Snapshot before = store_.snapshot();
    std::uint64_t now = store_.replaceAll(std::move(data.flags));
    if (now == before.version)
        return;
    logEvent("data file reloaded: version " + std::to_string(now));
    if (changes_)
        changes_->record({Change::Source::File, WallClock::now(),
                          changedKeys(*before.flags, *store_.snapshot().flags), now,
                          std::move(refusals)});
}

}  // namespace flagservice
