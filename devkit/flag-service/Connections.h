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

// The streams of one serving thread. A change is told to each thread once, and the thread takes
// its own streams from here: the thread that made the change neither gathers nor sorts ten
// thousand of them before the first is written, and the threads do not meet on one lock.
class ThreadStreams {
public:
    explicit ThreadStreams(boost::asio::any_io_executor executor)
        : executor_(std::move(executor)) {}

    const boost::asio::any_io_executor& executor() const { return executor_; }

    void add(const std::shared_ptr<ChangeStream>& stream) QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        streams_[stream.get()] = stream;
    }
    void remove(Connection* stream) QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        streams_.erase(stream);
    }
    std::size_t size() const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        return streams_.size();
    }
    // Those still open, held while they are told: one that closes meanwhile is told nothing
    // it could act on and goes once the caller lets go.
    void appendLive(std::vector<std::shared_ptr<ChangeStream>>& out) const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        out.reserve(out.size() + streams_.size());
        for (const auto& entry : streams_)
            if (auto stream = entry.second.lock())
                out.push_back(std::move(stream));
    }

private:
    const boost::asio::any_io_executor executor_;
    mutable qo::Mutex mutex_;
    std::unordered_map<Connection*, std::weak_ptr<ChangeStream>> streams_ QO_GUARDED_BY(mutex_);
};

// It holds them weakly: a connection that closes is gone from it without a word.
class Connections {
public:
    void add(const std::shared_ptr<Connection>& connection) QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        all_[connection.get()] = {connection, nullptr};
    }
    // A stream is one of all() as well, and one of its thread's streams.
    void addStream(const std::shared_ptr<ChangeStream>& stream) QO_EXCLUDES(mutex_) {
        Connection* key = stream.get();
        boost::asio::any_io_executor executor = stream->executor();
        std::shared_ptr<ThreadStreams> thread;
        {
            qo::MutexLock lock(mutex_);
            thread = threadOf(executor);
            all_[key] = {stream, thread.get()};
        }
        thread->add(stream);
    }
    void remove(Connection* connection) QO_EXCLUDES(mutex_) {
        ThreadStreams* thread = nullptr;
        {
            qo::MutexLock lock(mutex_);
            auto entry = all_.find(connection);
            if (entry == all_.end())
                return;
            thread = entry->second.thread;
            all_.erase(entry);
        }
        // The thread's streams are never dropped, so the pointer outlives the lock.
        if (thread)
            thread->remove(connection);
    }
    std::vector<std::shared_ptr<Connection>> all() const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        std::vector<std::shared_ptr<Connection>> out;
        out.reserve(all_.size());
        for (const auto& entry : all_)
            if (auto connection = entry.second.connection.lock())
                out.push_back(std::move(connection));
        return out;
    }
    std::vector<std::shared_ptr<ChangeStream>> streams() const QO_EXCLUDES(mutex_) {
        std::vector<std::shared_ptr<ChangeStream>> out;
        for (const auto& thread : threads())
            thread->appendLive(out);
        return out;
    }
    std::size_t streamCount() const QO_EXCLUDES(mutex_) {
        std::size_t count = 0;
        for (const auto& thread : threads())
            count += thread->size();
        return count;
    }
    // Every thread that has had a stream, one entry each.
    std::vector<std::shared_ptr<ThreadStreams>> threads() const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        return threads_;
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
    struct Entry {
        std::weak_ptr<Connection> connection;
        ThreadStreams* thread;  // a stream's thread; null for any other connection
    };

    // As many as the service has threads, so a walk finds one at once.
    std::shared_ptr<ThreadStreams> threadOf(const boost::asio::any_io_executor& executor)
        QO_REQUIRES(mutex_) {
        for (const auto& thread : threads_)
            if (thread->executor() == executor)
                return thread;
        return threads_.emplace_back(std::make_shared<ThreadStreams>(executor));
    }

    mutable qo::Mutex mutex_;
    std::unordered_map<Connection*, Entry> all_ QO_GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<ThreadStreams>> threads_ QO_GUARDED_BY(mutex_);
};

}  // namespace flagservice
