/*
 * Keeps one process-wide step count; relaxed ordering suffices, since readings are only compared.
 */
#include "platform/work_progress.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<uint64_t> g_steps{0};

}  // namespace

void NoteWorkProgress() { g_steps.fetch_add(1, std::memory_order_relaxed); }
uint64_t WorkProgress() { return g_steps.load(std::memory_order_relaxed); }

}  // namespace platform
