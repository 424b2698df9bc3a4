// Printing the arguments and results of calls for the journal.

#include "Call.h"

#include "Json.h"

namespace ldstandin::detail {

// Each form reads the one field its constructor set; pointer_ serves handles, texts, functions and
// the secret alike.
std::string Arg::print(const State& s) const {
    switch (form_) {
        case Form::Handle:
            return s.describe(pointer_);
        case Form::Text:
            return printText(static_cast<const char*>(pointer_));
        case Form::Bool:
            return printBool(number_ != 0);
        case Form::Int:
            return std::to_string(number_);
        case Form::Double:
            // The JSON form is short and reads back exactly: 0.5 prints as 0.5, where
            // std::to_string would give 0.500000.
            return json(real_).dump();
        case Form::Fn:
            return printFn(pointer_);
        case Form::Secret:
            return pointer_ ? "<secret>" : "null";
    }
    return "?";
}

}  // namespace ldstandin::detail
