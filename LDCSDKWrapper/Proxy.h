#pragma once

// Internal to the wrapper; not installed.

namespace Qo {

// Forgets which proxy was handed over last, so that a newly created configuration is given the
// host's proxy even when it equals the one the previous configuration got.
void forgetLastProxy();

}  // namespace Qo
