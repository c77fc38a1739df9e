#pragma once

// Stand-ins for the drive list's neighbours: a drive-access backend that
// records what it was asked and a mounter that connects and ejects in its
// state alone.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "Tarnu/DriveAccess/DriveAccess.h"
#include "Tarnu/Mounter/Mounter.h"

namespace tarnu::test {

class FakeAccess final : public DriveAccessBackend {
  public:
    std::map<UUID, DriveAccessState> access(const TeamWorkspace&, std::stop_token) override {
        std::lock_guard guard(lock);
        ++calls;
        if (accessFailure) throw std::runtime_error(*accessFailure);
        return states;
    }
    DriveInfo createDrive(const std::string& name, const std::vector<DrivePerson>& people, const TeamWorkspace&,
                          std::stop_token) override;
    void restrict(const DriveInfo& drive, const std::vector<DrivePerson>& people, const TeamWorkspace&,
                  Progress progress, std::stop_token stop) override;
    void addPeople(const std::vector<DrivePerson>& people, const DriveInfo& drive, const TeamWorkspace&,
                   std::stop_token) override {
        change("add " + std::to_string(people.size()) + " " + drive.name);
    }
    void setRole(DriveRole role, const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace&,
                 std::stop_token) override {
        change("role " + person.id + " " + std::string(rawValue(role)) + " " + drive.name);
    }
    void removePerson(const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace&,
                      std::stop_token) override {
        change("remove " + person.id + " " + drive.name);
    }
    bool makeNewKey(const DriveInfo& drive, const TeamWorkspace&, std::stop_token) override {
        change("new key " + drive.name);
        return true;
    }
    std::optional<std::int64_t> copySize(const DriveInfo& drive, const TeamWorkspace&, std::stop_token) override {
        std::lock_guard guard(lock);
        changes.push_back("size " + drive.name);
        if (sizeFailure) throw std::runtime_error(*sizeFailure);
        return size;
    }
    DriveInfo fork(const DriveInfo& source, const std::string& name, const ForkAccess& access, const TeamWorkspace&,
                   std::stop_token) override {
        change("fork " + source.name + " " + name);
        std::lock_guard guard(lock);
        forks.push_back(access);
        UUID id{};
        id.bytes[0] = std::uint8_t(0xf0 + forks.size());
        id.bytes[6] = 0x40;
        id.bytes[8] = 0x80;
        return DriveInfo(id, name, std::nullopt, DriveInfo::Date(std::chrono::seconds(9500)));
    }

    // Guarded by `lock`.
    std::map<UUID, DriveAccessState> states;
    std::optional<std::string> accessFailure;
    std::atomic<int> calls = 0;
    // What the drive-making and make-private calls were given.
    std::mutex lock;
    std::vector<std::pair<std::string, std::vector<DrivePerson>>> created;
    std::vector<std::pair<UUID, std::vector<DrivePerson>>> restricted;
    // What a make-private call does: reports these, then waits until
    // `release` is set (or it is stopped), then throws `failure` if set.
    std::vector<RestrictProgress> reports;
    bool release = true;
    std::function<void()> failure;
    std::condition_variable changed;
    // The access changes and forks, in order ("add 2 Shared", "fork Shared
    // Copy", ...), the accesses forks were made with, and what a change
    // throws (a refusal, the cancellation) when set.
    std::vector<std::string> changes;
    std::vector<ForkAccess> forks;
    std::function<void()> changeFailure;
    std::optional<std::int64_t> size;
    std::optional<std::string> sizeFailure;  // what copySize throws when set
    std::atomic<bool> reportsSent = false;   // restrict handed over every report

  private:
    void change(std::string asked) {
        std::function<void()> fail;
        {
            std::lock_guard guard(lock);
            changes.push_back(std::move(asked));
            fail = changeFailure;
        }
        if (fail) fail();
    }
};

inline DriveInfo FakeAccess::createDrive(const std::string& name, const std::vector<DrivePerson>& people,
                                         const TeamWorkspace&, std::stop_token) {
    std::lock_guard guard(lock);
    created.emplace_back(name, people);
    UUID id{};
    id.bytes[0] = std::uint8_t(0xc0 + created.size());
    id.bytes[6] = 0x40;
    id.bytes[8] = 0x80;
    return DriveInfo(id, name, std::nullopt, DriveInfo::Date(std::chrono::seconds(9000)));
}

inline void FakeAccess::restrict(const DriveInfo& drive, const std::vector<DrivePerson>& people, const TeamWorkspace&,
                                 Progress progress, std::stop_token stop) {
    std::unique_lock guard(lock);
    restricted.emplace_back(drive.id, people);
    for (const auto& report : reports) progress(report);
    reportsSent = true;
    std::stop_callback wake(stop, [this] { changed.notify_all(); });
    changed.wait(guard, [&] { return release || stop.stop_requested(); });
    if (failure) failure();
}

inline DriveInfo drive(int n, std::string name, std::optional<UUID> access = std::nullopt) {
    UUID id{};
    id.bytes[15] = std::uint8_t(n);
    id.bytes[6] = 0x40;
    id.bytes[8] = 0x80;
    DriveInfo info(id, std::move(name), std::nullopt, DriveInfo::Date(std::chrono::seconds(1000 + n)));
    info.access = access;
    return info;
}

inline DriveAccessState restrictedTo(std::vector<DrivePerson> people) {
    DriveAccessState state;
    state.isRestricted = true;
    state.people = std::move(people);
    return state;
}

// Connects and ejects at once in its state, writing the record as the real
// mounter does, and keeps a journal of what it was asked.
class RecordingMounter final : public Mounter {
  public:
    explicit RecordingMounter(std::filesystem::path source) : state_(std::move(source)) {}
    MounterState& state() override { return state_; }
    void reconcileMounts() override {}
    void connect(Completion done) override { done(); }
    void connectDrive(const MountedDrive& drive, DriveCompletion done) override {
        connected.push_back(drive);
        if (failure) return done(failure);
        drive.write(state_.driveSource(drive.id) / "drive.json");
        auto mounts = state_.driveMounts();
        mounts[drive.id] = "/drives" / std::filesystem::path(drive.name);
        state_.setDriveMounts(mounts);
        done(std::nullopt);
    }
    void eject(const UUID& drive, Completion done) override {
        ejected.push_back(drive);
        if (held.count(drive)) return done();  // a file open on it keeps it mounted
        if (onEject) onEject(drive);
        auto mounts = state_.driveMounts();
        mounts.erase(drive);
        state_.setDriveMounts(mounts);
        done();
    }
    void ejectMain(Completion done) override { done(); }
    void detach(const UUID&, Completion done) override { done(); }
    void log(std::string_view line) override { logged.emplace_back(line); }

    std::vector<MountedDrive> connected;
    std::vector<UUID> ejected;
    std::vector<std::string> logged;
    std::optional<std::string> failure;
    std::set<UUID> held;
    // What an eject does beyond the table: a real volume's unmount.
    std::function<void(const UUID&)> onEject;

  private:
    MounterState state_;
};

}  // namespace tarnu::test
