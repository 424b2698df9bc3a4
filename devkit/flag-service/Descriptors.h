#pragma once

// How many connections the service may hold open, from its descriptor limit.

#include <cstddef>

namespace flagservice {

// Descriptors kept back from the connections: for the admin API while every connection is taken,
// and for the files the service opens itself (a data file being read again).
constexpr std::size_t kReservedDescriptors = 16;

// The connections the descriptor limit leaves room for, once those open now (the standard
// streams, the listening socket, the event loop's own) and the reserve are set aside. A limit
// too small for the whole reserve splits what is left between the two.
std::size_t connectionCapacity();

}  // namespace flagservice
