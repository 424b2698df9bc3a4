/*
 * Exports marked symbols with default visibility while the library is built.
 */
#pragma once

#if defined(QOBASECORE10_BUILDING)
#define QOBASECORE10_API __attribute__((visibility("default")))
#else
#define QOBASECORE10_API
#endif
