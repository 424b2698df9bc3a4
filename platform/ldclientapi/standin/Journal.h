#pragma once

// The journal of SDK calls, and the printed forms its entries are made of.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ldstandin::detail {

bool journaling();
// Appends a call without a result yet and gives its position; finish fills in the result.
std::uint64_t journalBegin(const char* name, std::vector<std::string> args);
void journalFinish(std::uint64_t position, std::string result);

std::string printText(const char* text);
std::string printBool(int value);
std::string printFn(const void* fn);

// Journals one SDK call: arguments when made, the result when it returns.
class Recorder {
public:
    explicit Recorder(const char* name) : name_(name), on_(journaling()) {}
    bool on() const { return on_; }
    void args(std::vector<std::string> printed) {
        if (on_)
            position_ = journalBegin(name_, std::move(printed));
    }
    void result(std::string printed) {
        if (on_)
            journalFinish(position_, std::move(printed));
    }
    const char* name() const { return name_; }

private:
    const char* name_;
    bool on_;
    std::uint64_t position_ = 0;
};

}  // namespace ldstandin::detail
