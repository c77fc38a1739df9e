/*
 * Adapts the shared mover to the interface the onboarding flow reads, overriding every query and
 * action except isDemo, which keeps its answer of false.
 */
#pragma once

// The application's big-file mover as the onboarding flow reads it.

#include <memory>

#include "Tarnu/Onboarding/Window/OnboardingFlow.h"

namespace tarnu {

class Mover;

class MoverForOnboarding final : public OnboardingMover {
  public:
    // The mover must not be null: the methods dereference it unchecked.
    explicit MoverForOnboarding(std::shared_ptr<Mover> mover);
    std::vector<Candidate> candidates() const override;
    bool hasItems() const override;
    void move(const std::vector<Candidate>& chosen) override;
    std::vector<Item> items() const override;
    bool isMoving() const override;
    std::string progressTitle() const override;
    std::uint64_t movedBytes() const override;
    std::uint64_t trashedBytes() const override;
    void trashMovedOriginals() override;
    std::string home() const override;
    void watch(QObject* receiver, std::function<void()> changed) override;
    Mover& mover() const { return *mover_; }

  private:
    // Shared ownership, so the mover lives at least as long as this adapter.
    std::shared_ptr<Mover> mover_;
};

}  // namespace tarnu
