#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace tarnu {

// Runs `item(i)` for every i below `count` on up to `workers` threads, this
// one among them, which take the items in order, one at a time each. Once an
// item throws, no further item is started; what each item threw comes back
// in its place (null where it did not throw or was not started). Every item
// before a failing one was already taken, so the first failure in order is
// the one a caller reading item after item would have met. When no further
// thread can be had, the threads there are do all the work.
std::vector<std::exception_ptr> forEachInOrder(std::size_t count, std::size_t workers,
                                               const std::function<void(std::size_t)>& item);

}  // namespace tarnu
