/*
 * Keeps one stop token per thread; each scope swaps its own in and its destructor restores the
 * previous, so nested scopes must end innermost first.
 */
#include "TarnuCore/Platform/StopScope.h"

#include <utility>

namespace tarnu {

namespace {
thread_local std::stop_token scopedStop;
}  // namespace

StopScope::StopScope(std::stop_token stop) : previous_(std::exchange(scopedStop, std::move(stop))) {}

StopScope::~StopScope() { scopedStop = std::move(previous_); }

std::stop_token StopScope::current() { return scopedStop; }

}  // namespace tarnu
