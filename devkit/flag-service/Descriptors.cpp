/*
 * Turns the soft descriptor limit, less what /proc/self/fd lists as open at the moment of the
 * call, into a connection count.
 */
#include "Descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace flagservice {

namespace {

std::size_t openDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    // An unreadable folder counts as nothing open, so the whole limit is then taken as free.
    if (!folder)
        return 0;
    std::size_t count = 0;
    while (const dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(folder);
    return count > 0 ? count - 1 : 0;  // the folder's own, open while it is read
}

}  // namespace

std::size_t connectionCapacity() {
    rlimit limit{};
    // A limit that is unknown or infinite comes back as the largest size_t, in effect no cap.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= std::numeric_limits<std::size_t>::max())
        return std::numeric_limits<std::size_t>::max();
    const std::size_t total = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t used = openDescriptors();
    const std::size_t free = total > used ? total - used : 0;
    // The branches meet at 32 free, where both give 16; 31 gives 15.
    if (free >= 2 * kReservedDescriptors)
        return free - kReservedDescriptors;
    // Never 0, even with nothing free.
    return std::max<std::size_t>(1, free / 2);
}

}  // namespace flagservice
