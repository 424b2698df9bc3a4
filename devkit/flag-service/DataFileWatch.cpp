/*
 * Keeps the flag store in step with its data file by watching, through inotify, each folder the
 * file's path passes through, links included. A read loop hands every batch of events to handle(),
 * which decides whether they can concern the file. If so, the watches are rebuilt first, then the
 * folder's state is logged, and only then is the file's identity compared and the file loaded, so
 * that a change made after the look raises an event on the new watches. While a folder cannot be
 * watched, a timer repeats the same steps. Handlers hold a plain this, so the object must outlive
 * them, cancelled ones included.
 */
#include "DataFileWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "Log.h"
#include "flagdata/File.h"

namespace flagservice {

namespace net = boost::asio;
namespace fs = boost::filesystem;

namespace {

// Everything that can make the path lead elsewhere, and the folder's own end.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                        IN_DELETE | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// The kernel sends IN_IGNORED and IN_UNMOUNT unasked, which is why kFolderEvents does not list
// them.
constexpr std::uint32_t kFolderEnds = IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT;

constexpr auto kFirstRetry = std::chrono::milliseconds(50);
constexpr auto kLongestRetry = std::chrono::seconds(1);
// As the kernel's own bound: a loop of links ends the resolution instead of the service.
constexpr int kMostLinks = 40;

// The entries a path passes through on its way to the file, as the kernel resolves it: each link
// (its folder and name; a swap of the link shows in that folder) and, last, the file itself.
struct Entry {
    std::string folder;
    std::string name;
};

std::vector<Entry> resolve(const fs::path& absolute) {
    std::vector<Entry> entries;
    std::deque<std::string> rest;
    for (const fs::path& part : absolute.relative_path())
        rest.push_back(part.string());
    fs::path at = absolute.root_path();
    int links = 0;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            // Links before this part are already followed, so ".." leads to the parent of a link's
            // target, as in the kernel; at the root it stays there.
            at = at.has_relative_path() ? at.parent_path() : at;
            continue;
        }
        boost::system::error_code notLink;
        const fs::path target = fs::read_symlink(at / name, notLink);
        // A missing part fails here just as a plain one does and is appended as it stands, so a
        // file that does not exist yet still gets its entry.
        if (notLink || links == kMostLinks) {
            at /= name;
            continue;
        }
        ++links;
        entries.push_back({at.string(), name});
        std::vector<std::string> leading;
        for (const fs::path& part : target.relative_path())
            leading.push_back(part.string());
        // The target's parts go before those still waiting. A relative target goes on from the
        // link's own folder, since at has not moved.
        rest.insert(rest.begin(), leading.begin(), leading.end());
        if (target.is_absolute())
            at = target.root_path();
    }
    entries.push_back({at.parent_path().string(), at.filename().string()});
    return entries;
}

// Looks at the entry itself, not at what it points to. A new link is never followed by a close
// after writing, so handle() must not wait for one.
bool isLink(const std::string& path) {
    boost::system::error_code gone;
    return fs::is_symlink(fs::symlink_status(path, gone));
}

std::string folderOf(const std::string& path) {
    fs::path file(path);
    return file.has_parent_path() ? file.parent_path().string() : ".";
}

}  // namespace

bool DataFileWatch::Identity::operator==(const Identity& other) const {
    return present == other.present && device == other.device && inode == other.inode &&
           size == other.size && modifiedNanos == other.modifiedNanos;
}

// stat follows links, so a link swapped to another file shows as another device or inode even if
// size and time agree.
DataFileWatch::Identity DataFileWatch::identify(const std::string& path) {
    Identity identity;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // A file that is there but cannot be looked at is for load() to explain.
        identity.present = errno != ENOENT && errno != ENOTDIR;
        return identity;
    }
    identity.present = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modifiedNanos =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return identity;
}

// absolute_ and dataFolder_ are computed from members before them, so the header's declaration
// order must stay dataFile_, absolute_, dataFolder_.
DataFileWatch::DataFileWatch(net::any_io_executor executor, std::string dataFile, FlagStore& store)
    : dataFile_(std::move(dataFile)),
      absolute_(fs::absolute(dataFile_).string()),
      dataFolder_(folderOf(absolute_)),
      store_(store),
      watch_(executor),
      retry_(executor),
      retryDelay_(kFirstRetry) {}

void DataFileWatch::start() {
    // Folders are watched, not the file: editors save by writing a new file and renaming it
    // over the old one, and a link swapped elsewhere never touches the file at all.
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0 || inotify_add_watch(inotify_, dataFolder_.c_str(), kFolderEvents) < 0) {
        logLine("qo-flag-service: cannot watch " + dataFolder_ + " (" + std::strerror(errno) +
                "); edits of the data file will not be served");
        if (inotify_ >= 0)
            ::close(inotify_);
        // With -1 here retryLater() does nothing, so a failure at the start leaves watching off
        // for good.
        inotify_ = -1;
        return;
    }
    watch_.assign(inotify_);
    // What is on disk now is the baseline: it is not loaded here, and later looks compare against
    // it.
    seen_ = identify(dataFile_);
    if (!watchChain())
        retryLater();
    read();
}

void DataFileWatch::close() {
    boost::system::error_code ignored;
    retry_.cancel();
    watch_.close(ignored);
    // A retry whose timer had already expired runs without an error despite the cancel; this value
    // is what stops it.
    inotify_ = -1;
}

void DataFileWatch::read() {
    watch_.async_read_some(net::buffer(events_),
                           [this](boost::system::error_code ec, std::size_t size) {
                               if (ec)
                                   return;
                               handle(size);
                               // Asked for only after handle() is done, because the next read
                               // overwrites the buffer it parses.
                               read();
                           });
}

void DataFileWatch::handle(std::size_t size) {
    bool saved = false;
    bool moved = false;         // something along the path may lead elsewhere now
    bool beingWritten = false;  // the file was made anew in place and is not closed yet
    const char* folderWent = nullptr;
    std::size_t at = 0;
    while (at + sizeof(inotify_event) <= size) {
        inotify_event header;
        // Copied out because the char buffer promises no alignment. The name is padded with NULs
        // that len counts: a 16-byte header with a len of 16 puts the next event at 32.
        std::memcpy(&header, events_.data() + at, sizeof header);
        const char* text = events_.data() + at + sizeof(inotify_event);
        const std::string name(text, strnlen(text, header.len));
        at += sizeof(inotify_event) + header.len;

        if (header.mask & IN_Q_OVERFLOW) {
            saved = true;  // events were lost: whatever they were, read the file anew
        } else if (header.wd == dataFolderWatch_ && (header.mask & kFolderEnds)) {
            // The first reason is kept: a deletion is followed by IN_IGNORED, which says less.
            if (!folderWent)
                folderWent = (header.mask & IN_MOVE_SELF) ? "was moved away" : "was removed";
        } else if (links_.count({header.wd, name}) &&
                   (header.mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) {
            saved = true;
            beingWritten = false;
        } else if (links_.count({header.wd, name}) && (header.mask & IN_CREATE) &&
                   !(header.mask & IN_ISDIR) && !isLink(watches_.at(header.wd) + "/" + name)) {
            // Its close comes next; read now, it would be refused half written.
            beingWritten = true;
        } else if (!(header.mask & IN_CLOSE_WRITE)) {
            // The IN_IGNORED of a watch that watchChain() dropped also ends here and costs one
            // more pass.
            moved = true;  // another file written is no news of this one
        }
    }
    // A file created in place waits for its close, even if something else moved in the same batch;
    // the pass after the close rebuilds the watches anyway.
    if (!saved && !folderWent && (beingWritten || !moved))
        return;
    const bool complete = watchChain();
    noteFolder(folderWent);
    check(saved);
    if (!complete)
        retryLater();
}

bool DataFileWatch::watchChain() {
    bool complete = true;
    std::map<int, std::string> watched;
    auto watch = [&](const std::string& folder) {
        // For a folder already watched, inotify returns the same descriptor, so unchanged folders
        // lose no events during a rebuild and two paths to one folder share an entry.
        const int descriptor = inotify_add_watch(inotify_, folder.c_str(), kFolderEvents);
        if (descriptor < 0)
            complete = false;
        else
            watched[descriptor] = folder;
        return descriptor;
    };
    dataFolderWatch_ = watch(dataFolder_);
    std::set<std::pair<int, std::string>> links;
    for (const Entry& entry : resolve(absolute_)) {
        const int descriptor = watch(entry.folder);
        if (descriptor >= 0)
            links.insert({descriptor, entry.name});
    }
    // A folder moved elsewhere is still watched where it went; nothing there is ours now.
    for (const auto& [descriptor, folder] : watches_)
        if (!watched.count(descriptor))
            inotify_rm_watch(inotify_, descriptor);
    // Both are replaced together: every descriptor in links_ is also a key of watches_, which the
    // at() in handle() relies on.
    watches_ = std::move(watched);
    links_ = std::move(links);
    return complete;
}

// Logs transitions only, going by the descriptor watchChain() just set; the flag keeps repeated
// retries quiet. The last case is a folder replaced before the rebuild, which was never seen
// missing.
void DataFileWatch::noteFolder(const char* went) {
    const std::string version = std::to_string(store_.version());
    if (dataFolderWatch_ < 0 && !dataFolderMissing_) {
        dataFolderMissing_ = true;
        logEvent("qo-flag-service: the data file's folder " + dataFolder_ + " " +
                 (went ? went : "is gone") + ": serving the last flags read (version " + version +
                 ") until it is back");
    } else if (dataFolderWatch_ >= 0 && dataFolderMissing_) {
        dataFolderMissing_ = false;
        logEvent("qo-flag-service: the data file's folder " + dataFolder_ +
                 " is back: watching it");
    } else if (dataFolderWatch_ >= 0 && went) {
        logEvent("qo-flag-service: the data file's folder " + dataFolder_ + " " + went +
                 " and made anew: watching the new one");
    }
}

void DataFileWatch::check(bool saved) {
    const Identity now = identify(dataFile_);
    if (!now.present) {
        // A missing folder was told already, with the version served.
        if (seen_.present && !dataFolderMissing_)
            logEvent("qo-flag-service: the data file " + dataFile_ +
                     " was removed: serving the last flags read (version " +
                     std::to_string(store_.version()) + ")");
        seen_ = now;
        return;
    }
    const bool back = !seen_.present;
    // A reported save is loaded even if the identity is equal, as a quick rewrite of the same size
    // may keep the same timestamp.
    if (!saved && !back && now == seen_)
        return;
    // Taken before the load: a file replaced meanwhile then differs from seen_ and is loaded at
    // the next look.
    seen_ = now;
    if (back)
        logEvent("qo-flag-service: the data file " + dataFile_ + " is back");
    reload();
}

void DataFileWatch::retryLater() {
    if (retrying_ || inotify_ < 0)
        return;
    retrying_ = true;
    retry_.expires_after(retryDelay_);
    retry_.async_wait([this](boost::system::error_code ec) {
        // Cleared first, or the retryLater() below would return without arming the timer.
        retrying_ = false;
        if (ec || inotify_ < 0)
            return;
        const bool complete = watchChain();
        noteFolder(nullptr);
        check(false);
        // Failures in a row wait 50, 100, 200, 400, 800 and then 1000 ms; one complete pass starts
        // again at 50.
        retryDelay_ = complete
                          ? kFirstRetry
                          : std::min<std::chrono::milliseconds>(retryDelay_ * 2, kLongestRetry);
        if (!complete)
            retryLater();
    });
}

// An error refuses the whole file and leaves the store untouched, while refused flags are only
// left out and the rest replace what was served.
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
    // Taken before the replacement, as the changed keys are found by comparing the two sets.
    FlagStore::Snapshot before = store_.snapshot();
    std::uint64_t now = store_.replaceAll(std::move(data.flags));
    // An unchanged version ends it here: nothing is recorded, and flags refused in this load
    // appear only in the log.
    if (now == before.version)
        return;
    logEvent("qo-flag-service: data file reloaded: version " + std::to_string(now));
    if (changes_)
        changes_->record({Change::Source::File, WallClock::now(),
                          changedKeys(*before.flags, *store_.snapshot().flags), now,
                          std::move(refusals)});
}

}  // namespace flagservice
