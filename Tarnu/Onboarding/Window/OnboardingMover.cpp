/*
 * Passes the onboarding flow's requests on to the application's shared mover, which holds all the
 * state; nothing is cached here. Candidates and items go out as copies with plain string paths,
 * and a move turns those strings back into the mover's own candidates.
 */
#include "Tarnu/Onboarding/Window/OnboardingMover.h"

#include <set>

#include "Tarnu/Mover/Mover.h"

namespace tarnu {

MoverForOnboarding::MoverForOnboarding(std::shared_ptr<Mover> mover) : mover_(std::move(mover)) {}

std::vector<OnboardingMover::Candidate> MoverForOnboarding::candidates() const {
    std::vector<Candidate> out;
    for (const auto& candidate : mover_->candidates()) out.push_back({candidate.url.string(), candidate.size});
    return out;
}

bool MoverForOnboarding::hasItems() const { return !mover_->items().empty(); }

void MoverForOnboarding::move(const std::vector<Candidate>& chosen) {
    // The mover's own candidates, so that it gets back exactly what it listed.
    std::set<std::string> paths;
    // Files are matched by path alone, so the size handed on is the mover's current one, and the
    // order is the mover's, not the caller's. A path that has left the list meanwhile drops out.
    for (const auto& candidate : chosen) paths.insert(candidate.path);
    std::vector<Mover::Candidate> files;
    for (const auto& candidate : mover_->candidates())
        if (paths.contains(candidate.url.string())) files.push_back(candidate);
    if (!files.empty()) mover_->move(files);
}

std::vector<OnboardingMover::Item> MoverForOnboarding::items() const {
    std::vector<Item> out;
    for (const auto& item : mover_->items())
        out.push_back({{item.candidate.url.string(), item.candidate.size}, item.step});
    return out;
}

bool MoverForOnboarding::isMoving() const { return mover_->isMoving(); }
std::string MoverForOnboarding::progressTitle() const { return mover_->progressTitle(); }
std::uint64_t MoverForOnboarding::movedBytes() const { return mover_->movedBytes(); }
std::uint64_t MoverForOnboarding::trashedBytes() const { return mover_->trashedBytes(); }
void MoverForOnboarding::trashMovedOriginals() { mover_->trashMovedOriginals(); }
std::string MoverForOnboarding::home() const { return mover_->home().string(); }

// The receiver is the context of both connections, so Qt ends them when it is destroyed. Each call
// adds another pair: watching twice with one receiver runs the callback twice per signal.
void MoverForOnboarding::watch(QObject* receiver, std::function<void()> changed) {
    QObject::connect(mover_.get(), &Mover::candidatesChanged, receiver, changed);
    QObject::connect(mover_.get(), &Mover::itemsChanged, receiver, changed);
}

}  // namespace tarnu
