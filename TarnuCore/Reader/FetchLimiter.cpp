#include "TarnuCore/Reader/FetchLimiter.h"

#include <algorithm>
#include <utility>

#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

std::optional<FetchLimiter::Lane> FetchLimiter::laneFromRaw(int raw) {
    if (raw < 0 || raw >= laneCount) return std::nullopt;
    return static_cast<Lane>(raw);
}

void FetchLimiter::Resumption::resume(bool granted) {
    {
        std::lock_guard guard(lock_);
        if (granted_) return;
        granted_ = granted;
    }
    resumed_.notify_all();
}

bool FetchLimiter::Resumption::wait() {
    std::unique_lock guard(lock_);
    resumed_.wait(guard, [&] { return granted_.has_value(); });
    return *granted_;
}

FetchLimiter::FetchLimiter(Settings settings)
    : limit_(std::max(1, settings.limit)),
      lowLimit_(std::clamp(settings.lowLimit, 1, std::max(1, settings.limit))),
      readAheadSlots_(std::move(settings.readAheadSlots)),
      playbackSlots_(std::move(settings.playbackSlots)),
      demandAging_(settings.demandAging),
      now_(std::move(settings.now)) {}

FetchLimiter::TicketRef FetchLimiter::enqueue(Lane lane, bool ages, std::optional<int> stream, Order order) {
    auto ticket = std::make_shared<Ticket>();
    ticket->lane = lane;
    ticket->ages = ages;
    ticket->stream = stream;
    ticket->serial = order != Order::any && stream.has_value();
    ticket->starting = order == Order::starting && stream.has_value();
    ticket->queuedAt = now_();
    Waiters waiters;
    {
        std::lock_guard guard(lock_);
        queue_.push_back(ticket);
        waiters = grant();
    }
    resumeAll(waiters);
    return ticket;
}

void FetchLimiter::wait(const TicketRef& ticket, std::stop_token stop) {
    auto resumption = std::make_shared<Resumption>();
    Ticket::Status status;
    Waiters waiters;
    {
        std::lock_guard guard(lock_);
        // A waiter that is already stopped gives up its place before looking.
        if (stop.stop_requested() && abandon(ticket).first) waiters = grant();
        status = ticket->status;
        if (status == Ticket::Status::queued) ticket->continuation = resumption;
    }
    resumeAll(waiters);
    if (status == Ticket::Status::granted) return;
    if (status == Ticket::Status::abandoned) throw CancellationError();
    // Runs at once when the stop came in between; cancel() then resumes us.
    std::stop_callback onStop(stop, [this, ticket] { cancel(ticket); });
    if (!resumption->wait()) throw CancellationError();
}

void FetchLimiter::release(const TicketRef& ticket) {
    Waiters waiters;
    {
        std::lock_guard guard(lock_);
        // A granted ticket holds its lane until released; a second release
        // must not free a slot twice.
        if (ticket->status != Ticket::Status::granted || !ticket->heldLane) return;
        active_ -= 1;
        running(*ticket->heldLane) -= 1;
        ticket->heldLane.reset();
        if (ticket->stream) {
            auto held = heldByStream_.find(*ticket->stream);
            if (held != heldByStream_.end() && --held->second <= 0) heldByStream_.erase(held);
            if (ticket->serial) serialHeld_.erase(*ticket->stream);
            if (ticket->starting) {
                auto starting = startingHeld_.find(*ticket->stream);
                if (starting != startingHeld_.end() && --starting->second <= 0) startingHeld_.erase(starting);
            }
        }
        waiters = grant();
    }
    resumeAll(waiters);
}

bool FetchLimiter::cancel(const TicketRef& ticket) { return cancel(std::vector<TicketRef>{ticket}).front(); }

std::vector<bool> FetchLimiter::cancel(const std::vector<TicketRef>& tickets) {
    std::vector<bool> wasQueued;
    Waiters withdrawn;
    Waiters admitted;
    {
        std::lock_guard guard(lock_);
        for (const auto& ticket : tickets) {
            auto [queued, waiter] = abandon(ticket);
            wasQueued.push_back(queued);
            if (waiter) withdrawn.push_back(std::move(waiter));
        }
        if (std::find(wasQueued.begin(), wasQueued.end(), true) != wasQueued.end()) admitted = grant();
    }
    for (const auto& waiter : withdrawn) waiter->resume(false);
    resumeAll(admitted);
    return wasQueued;
}

void FetchLimiter::promote(const TicketRef& ticket, Lane lane, bool ages) {
    Waiters waiters;
    {
        std::lock_guard guard(lock_);
        if (ticket->status != Ticket::Status::queued) return;
        bool changed = false;
        if (static_cast<int>(lane) < static_cast<int>(ticket->lane)) {
            ticket->lane = lane;
            changed = true;
        }
        if (ages && !ticket->ages) {
            ticket->ages = true;
            changed = true;
        }
        if (changed) waiters = grant();
    }
    resumeAll(waiters);
}

std::pair<bool, std::shared_ptr<FetchLimiter::Resumption>> FetchLimiter::abandon(const TicketRef& ticket) {
    if (ticket->status != Ticket::Status::queued) return {false, nullptr};
    ticket->status = Ticket::Status::abandoned;
    queue_.erase(std::remove(queue_.begin(), queue_.end(), ticket), queue_.end());
    return {true, std::exchange(ticket->continuation, nullptr)};
}

bool FetchLimiter::busy(Lane lane) const {
    if (activeIn_[static_cast<int>(lane)] > 0) return true;
    return std::any_of(queue_.begin(), queue_.end(), [&](const TicketRef& ticket) { return ticket->lane == lane; });
}

bool FetchLimiter::waitsForItsStream(const Ticket& ticket) const {
    if (!ticket.serial) return false;
    if (serialHeld_.contains(*ticket.stream)) return true;
    // A player that starts has the line to itself for its first runs, the
    // others living on what they have buffered meanwhile.
    for (const auto& [stream, held] : startingHeld_)
        if (stream != *ticket.stream) return true;
    return std::any_of(queue_.begin(), queue_.end(),
                       [&](const TicketRef& other) { return other->starting && *other->stream != *ticket.stream; });
}

bool FetchLimiter::admitFirst(Lane lane, Waiters& waiters) {
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        if (queue_[i]->lane == lane && !waitsForItsStream(*queue_[i])) {
            admit(i, waiters);
            return true;
        }
    }
    return false;
}

void FetchLimiter::admit(std::size_t position, Waiters& waiters) {
    TicketRef ticket = queue_[position];
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(position));
    ticket->status = Ticket::Status::granted;
    ticket->heldLane = ticket->lane;
    active_ += 1;
    running(ticket->lane) += 1;
    if (ticket->stream) heldByStream_[*ticket->stream] += 1;
    if (ticket->serial) serialHeld_.insert(*ticket->stream);
    if (ticket->starting) startingHeld_[*ticket->stream] += 1;
    peak_ = std::max(peak_, active_);
    if (ticket->continuation) waiters.push_back(std::exchange(ticket->continuation, nullptr));
}

FetchLimiter::Waiters FetchLimiter::grant() {
    Waiters waiters;
    // Aging has no timer of its own: a ticket ages at the first pass after
    // its threshold.
    if (demandAging_) {
        bool anyAging = std::any_of(queue_.begin(), queue_.end(), [](const TicketRef& ticket) {
            return ticket->lane == Lane::demand && ticket->ages;
        });
        if (anyAging) {
            Instant now = now_();
            for (auto& ticket : queue_) {
                if (ticket->lane == Lane::demand && ticket->ages && now - ticket->queuedAt >= *demandAging_) {
                    ticket->lane = Lane::interactive;
                    aged_ += 1;
                }
            }
        }
    }

    while (active_ < limit_ && admitFirst(Lane::interactive, waiters)) {
    }
    if (busy(Lane::interactive)) return waiters;
    admitStreamsHoldingNothing(waiters);

    int bulkCap = std::max(1, readAheadSlots_ ? readAheadSlots_() : limit_);
    int playbackCap = std::max(1, playbackSlots_ ? playbackSlots_() : bulkCap);

    while (running(Lane::playback) < playbackCap && active_ < lowLimit_ && admitFirst(Lane::playback, waiters)) {
    }
    if (busy(Lane::playback)) return waiters;

    while (running(Lane::demand) < bulkCap && active_ < limit_ && admitFirst(Lane::demand, waiters)) {
    }
    if (busy(Lane::demand)) return waiters;

    int lowCap = std::min(bulkCap, lowLimit_);
    while (running(Lane::readAhead) < lowCap && active_ < lowLimit_ && admitFirst(Lane::readAhead, waiters)) {
    }
    if (busy(Lane::readAhead)) return waiters;

    while (running(Lane::speculative) < lowCap && active_ < lowLimit_ && admitFirst(Lane::speculative, waiters)) {
    }
    return waiters;
}

// Strict priority alone lets one busy stream hold every other back: four
// readers of one file, the one taken for the playhead filling the playback
// lane, read at the pace of one; a second player waits behind the first
// one's read-ahead. So before the strict passes each stream that holds no
// slot at all and waits in the playback, demand or read-ahead lane is
// admitted its first ticket, in lane order then arrival, below the low limit
// (the limit for demand) and whatever the line-shaped lane caps, once no
// interactive fetch runs or waits: a player waiting for a frame still has
// the line to itself. A stream that holds a slot waits its turn as before,
// and so do the background fill and fetches of no stream.
void FetchLimiter::admitStreamsHoldingNothing(Waiters& waiters) {
    for (Lane lane : {Lane::playback, Lane::demand, Lane::readAhead}) {
        const int cap = lane == Lane::demand ? limit_ : lowLimit_;
        for (std::size_t i = 0; i < queue_.size() && active_ < cap;) {
            const TicketRef& ticket = queue_[i];
            if (ticket->lane != lane || !ticket->stream || heldByStream_.contains(*ticket->stream) ||
                waitsForItsStream(*ticket)) {
                ++i;
                continue;
            }
            admit(i, waiters);  // removes it from the queue: i is the next one
        }
    }
}

void FetchLimiter::resumeAll(const Waiters& waiters) {
    for (const auto& waiter : waiters) waiter->resume(true);
}

int FetchLimiter::active() const {
    std::lock_guard guard(lock_);
    return active_;
}

int FetchLimiter::activeIn(Lane lane) const {
    std::lock_guard guard(lock_);
    return activeIn_[static_cast<int>(lane)];
}

std::size_t FetchLimiter::queued() const {
    std::lock_guard guard(lock_);
    return queue_.size();
}

int FetchLimiter::peak() const {
    std::lock_guard guard(lock_);
    return peak_;
}

int FetchLimiter::aged() const {
    std::lock_guard guard(lock_);
    return aged_;
}

FetchLimiter::Ticket::Status FetchLimiter::status(const TicketRef& ticket) const {
    std::lock_guard guard(lock_);
    return ticket->status;
}

bool FetchLimiter::onTheLine(const TicketRef& ticket) const {
    std::lock_guard guard(lock_);
    return ticket->status == Ticket::Status::queued || ticket->heldLane.has_value();
}

FetchLimiter::Lane FetchLimiter::lane(const TicketRef& ticket) const {
    std::lock_guard guard(lock_);
    return ticket->lane;
}

}  // namespace tarnu
