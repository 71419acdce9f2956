#pragma once
// Runs a blocking loop body over an index range on a few short-lived threads, for the per-file work of a batch
// (listing checks, source checks, small-file reads) that is bound by system calls rather than by the disk.
#include <cstddef>
#include <functional>
#include <stop_token>

namespace brevantix {

// Runs body(i) for every i in [0, count): on the calling thread alone when count is below twice `grain`, else on
// up to min(maxThreads, count / grain) threads (the caller's included; maxThreads 0: twice the processor count).
// Indices are handed out in increasing order. When a body throws, no further index is started, the started ones
// finish, and the failure of the lowest index is rethrown: the same failure a loop in index order would meet first.
// A stop request ends the run with OperationCanceledException before the next index.
void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& body, const std::stop_token& cancel,
                 std::size_t grain = 256, std::size_t maxThreads = 0);

}  // namespace brevantix
