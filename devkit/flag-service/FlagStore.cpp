/*
 * Keeps the current flags as immutable shared objects and swaps in new ones on a change. A writer
 * holds writer_ from its copy to the end of install, but mutex_ only for brief reads and the final
 * swap, so compiling and hashing hold up no reader. Snapshots taken earlier keep their own
 * version's objects alive through the shared pointers.
 */
#include "FlagStore.h"
#include "flagdata/Json.h"

#include <openssl/evp.h>

#include <chrono>
#include <utility>

namespace flagservice {

namespace {

std::int64_t nowUnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The result is 32 raw bytes, not hex. nlohmann's objects sort their members, so the order in
// which flags were added does not change it.
std::shared_ptr<const std::string> digestOf(const json& flags) {
    std::string text = flagdata::dumpJson(flags);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return std::make_shared<const std::string>(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

// Members initialise in the order the class declares them: flags_ must stay ahead of compiled_ and
// digest_, which read it.
FlagStore::FlagStore(json flags)
    : flags_(std::make_shared<const json>(std::move(flags))),
      compiled_(std::make_shared<const flagdata::FlagSet>(flagdata::compile(*flags_))),
      modified_(nowUnixSeconds()),
      digest_(digestOf(*flags_)) {}

FlagStore::Snapshot FlagStore::snapshot() const {
    qo::MutexLock lock(mutex_);
    return {flags_, compiled_, version_, modified_, digest_};
}

void FlagStore::setListener(std::function<void(std::uint64_t)> listener) {
    listener_ = std::move(listener);
}

std::uint64_t FlagStore::replaceAll(json flags) {
    qo::MutexLock writing(writer_);
    return install(std::make_shared<const json>(std::move(flags)));
}

std::uint64_t FlagStore::put(const std::string& key, json definition) {
    qo::MutexLock writing(writer_);
    auto next = std::make_shared<json>(*snapshot().flags);
    (*next)[key] = std::move(definition);
    return install(std::move(next));
}

bool FlagStore::erase(const std::string& key, std::uint64_t& version) {
    qo::MutexLock writing(writer_);
    Snapshot base = snapshot();
    if (!base.flags->contains(key)) {
        // An unknown key still reports the current version to the caller.
        version = base.version;
        return false;
    }
    auto next = std::make_shared<json>(*base.flags);
    next->erase(key);
    version = install(std::move(next));
    return true;
}

std::uint64_t FlagStore::install(std::shared_ptr<const json> next) {
    {
        qo::MutexLock lock(mutex_);
        // At version 4, putting an identical definition returns 4 and tells nobody; a different
        // one installs 5.
        if (*next == *flags_)
            return version_;
    }
    // Only writers change the flags, one at a time: they are still the ones compared above, and
    // the readers need not wait while the new ones are compiled.
    auto compiled = std::make_shared<const flagdata::FlagSet>(flagdata::compile(*next));
    auto digest = digestOf(*next);
    std::uint64_t version = 0;
    {
        qo::MutexLock lock(mutex_);
        flags_ = std::move(next);
        compiled_ = std::move(compiled);
        digest_ = std::move(digest);
        version = ++version_;
        modified_ = nowUnixSeconds();
        latest_.store(version, std::memory_order_release);
    }
    // writer_ is still held, so the listener hears versions one at a time and in order; mutex_ is
    // free, so readers go on meanwhile.
    if (listener_)
        listener_(version);
    return version;
}

}  // namespace flagservice
