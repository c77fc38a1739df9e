/*
 * Shares out indexes through one atomic counter, which the calling thread and its helpers draw
 * from until it passes the count or an item has thrown.
 */
#include "TarnuCore/Platform/InOrderWorkers.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace tarnu {

std::vector<std::exception_ptr> forEachInOrder(std::size_t count, std::size_t workers,
                                               const std::function<void(std::size_t)>& item) {
    std::vector<std::exception_ptr> errors(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        // The flag is read before an index is drawn, so a drawn index below count is always run,
        // even if another item fails meanwhile.
        for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < count;) {
            try {
                item(i);
            } catch (...) {
                // Needs no lock: each index is drawn once, so no two threads write the same slot.
                errors[i] = std::current_exception();
                failed = true;
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        const std::size_t wanted = std::min(workers, count);
        for (std::size_t n = 1; n < wanted; ++n) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // no thread to be had: the others, and this one, do it all
            }
        }
        work();
    }  // the helpers are joined here
    return errors;
}

}  // namespace tarnu
