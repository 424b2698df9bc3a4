#pragma once

// The service's open connections, which a change of the staged outage and the end of the service
// must reach, and the change streams among them, which every change of the data must reach.

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qo/ThreadSafety.h"

namespace flagservice {

// What every open connection must hear about: a change of the staged outage, and the end of the
// service. Each call returns at once; the connection acts on it on its own strand.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void outageChanged() = 0;
    virtual void shutdown() = 0;
};

// A connection that carries a change stream hears of every change of the data too, on its own
// thread: the streams of one thread are told in one handler posted there.
class ChangeStream : public Connection {
public:
    virtual boost::asio::any_io_executor executor() const = 0;
    // A data change's fan-out calls it on executor(); a stream that is told of other things
    // from other threads must take the call from any thread.
    virtual void dataChanged() = 0;
};

// It holds them weakly: a connection that closes is gone from it without a word.
class Connections {
public:
    void add(const std::shared_ptr<Connection>& connection) QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        all_[connection.get()] = connection;
    }
    // A stream is one of all() as well.
    void addStream(const std::shared_ptr<ChangeStream>& stream) QO_EXCLUDES(mutex_) {
        Connection* key = stream.get();
        qo::MutexLock lock(mutex_);
        all_[key] = stream;
        streams_[key] = stream;
    }
    void remove(Connection* connection) QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        all_.erase(connection);
        streams_.erase(connection);
    }
    std::vector<std::shared_ptr<Connection>> all() const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        return live(all_);
    }
    std::vector<std::shared_ptr<ChangeStream>> streams() const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        return live(streams_);
    }
    std::size_t size() const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        return all_.size();
    }
    bool empty() const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        return all_.empty();
    }

private:
    template <class T>
    using Map = std::unordered_map<Connection*, std::weak_ptr<T>>;
    template <class T>
    static std::vector<std::shared_ptr<T>> live(const Map<T>& map) {
        std::vector<std::shared_ptr<T>> out;
        out.reserve(map.size());
        for (const auto& entry : map)
            if (auto connection = entry.second.lock())
                out.push_back(std::move(connection));
        return out;
    }

    mutable qo::Mutex mutex_;
    Map<Connection> all_ QO_GUARDED_BY(mutex_);
    Map<ChangeStream> streams_ QO_GUARDED_BY(mutex_);
};

}  // namespace flagservice
