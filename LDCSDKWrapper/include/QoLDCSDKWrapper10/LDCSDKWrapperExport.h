/*
 * Marks symbols visible while the library itself is built; otherwise expands to nothing.
 */
#pragma once

#if defined(QOLDCSDKWRAPPER10_BUILDING)
#define QO_LDCSDKWRAPPER_API __attribute__((visibility("default")))
#else
#define QO_LDCSDKWRAPPER_API
#endif
