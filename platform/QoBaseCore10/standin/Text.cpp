/*
 * Converts UTF-16 to UTF-8 by handing the text to utf::toUtf8.
 */
#include "Internal.h"
#include "StandinUtf.h"

namespace Qo::standin::detail {

std::string toUtf8(const std::u16string& text) {
    return utf::toUtf8(text);
}

}  // namespace Qo::standin::detail
