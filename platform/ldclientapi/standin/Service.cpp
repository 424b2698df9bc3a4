// The in-process flag service behind the stand-in SDK.

#include "Service.h"

namespace ldstandin::detail {

std::unique_ptr<FlagSource> makeSource(LDClient*) {
    return makeScriptedSource();
}

}  // namespace ldstandin::detail
