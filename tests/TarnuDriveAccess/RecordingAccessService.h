#pragma once

// A stand-in for the team service's restricted-drive operations.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TarnuCore/RestrictedDrives/DriveAccessService.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCore/Workspace/DriveList.h"

namespace tarnu::test {

inline const UUID recordedAccessId = *UUID::parse("00000000-0000-4000-8000-00000000aaaa");

// A drive numbered `n`; with an access id, a restricted one.
inline DriveInfo numberedDrive(int n, std::string name, std::optional<UUID> access = std::nullopt) {
    UUID id{};
    id.bytes[15] = static_cast<std::uint8_t>(n);
    id.bytes[6] = 0x40;
    id.bytes[8] = 0x80;
    DriveInfo drive(id, std::move(name), std::nullopt, DriveInfo::Date(std::chrono::seconds(1000 + n)));
    drive.access = access;
    return drive;
}

// The restricted-drive operations of a team service: answers what the test
// sets, records what it was asked ("restrict Shared", "finish Shared", ...),
// and hands the progress it is given these reports.
class RecordingOperations : public DriveAccessService {
  public:
    using People = DriveAccessService::People;

    std::map<UUID, DriveAccess> driveAccess(const TeamWorkspace&, std::stop_token) override {
        if (listingFailure) listingFailure();
        return listed;
    }
    DriveInfo createRestrictedDrive(const std::string& name, const People& people, const TeamWorkspace&,
                                    std::stop_token) override {
        asked("create " + name, people);
        return numberedDrive(9, name, recordedAccessId);
    }
    DriveAccess restrict(const DriveInfo& drive, const People& people, const TeamWorkspace&, const Progress& progress,
                         std::stop_token) override {
        asked("restrict " + drive.name, people);
        for (const auto& report : reports) progress(report);
        return {};
    }
    DriveAccess finishRestricting(const DriveInfo& drive, const TeamWorkspace&, const Progress& progress,
                                  std::stop_token) override {
        asked("finish " + drive.name, {});
        for (const auto& report : reports) progress(report);
        return {};
    }
    DriveAccess addPeople(const People& people, const DriveInfo& drive, const TeamWorkspace&,
                          std::stop_token) override {
        asked("add " + drive.name, people);
        return {};
    }
    DriveAccess setDriveRole(DriveRole role, const std::string& userId, const DriveInfo& drive, const TeamWorkspace&,
                             std::stop_token) override {
        asked("role " + drive.name, {{userId, role}});
        return {};
    }
    std::optional<DriveAccess> removePerson(const std::string& userId, const DriveInfo& drive, const TeamWorkspace&,
                                            std::stop_token) override {
        asked("remove " + drive.name, {{userId, DriveRole::viewer}});
        if (failure) failure();
        return std::nullopt;
    }
    std::optional<std::uint64_t> copySize(const DriveInfo&, const ForkAccess& access, const TeamWorkspace&,
                                          std::stop_token) override {
        std::lock_guard guard(lock);
        sizedFor.push_back(access);
        if (failure) failure();
        return size;
    }
    DriveInfo fork(const DriveInfo& source, const std::string& name, const ForkAccess&, const TeamWorkspace&,
                   const Progress& progress, std::stop_token) override {
        asked("fork " + source.name, {});
        for (const auto& report : reports) progress(report);
        return numberedDrive(10, name);
    }

    void asked(std::string what, People people) {
        std::lock_guard guard(lock);
        calls.emplace_back(std::move(what), std::move(people));
    }

    std::mutex lock;
    std::vector<std::pair<std::string, People>> calls;  // guarded by lock
    std::vector<ForkAccess> sizedFor;                   // guarded by lock
    std::map<UUID, DriveAccess> listed;
    std::function<void()> listingFailure;
    std::vector<ReencryptionProgress> reports;
    std::optional<std::uint64_t> size;
    std::function<void()> failure;  // throws what the next call fails with
};

}  // namespace tarnu::test
