// What loading the records says of them, for the trust screens. Split
// detection is SplitDetection.cpp's, resolving ResolveSplit.cpp's, switching
// SwitchHistory.cpp's, upgrades to signed history Migration.cpp's.

#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

RecordsState TarnuTeamService::recordsState(std::stop_token stop) {
    try {
        anchorGate(false, stop);
        return RecordsState::ok;
    } catch (const TeamError& error) {
        switch (error.kind()) {
            case TeamError::Case::recordsMissing: {
                // The account store's copy that still opens is records this
                // computer had and lost, not records it never had.
                const auto stored = store_->getObject(identityObjectKey, std::nullopt);
                if (stored.kind != StoredObject::Kind::found) return RecordsState::missing;
                try {
                    (void)IdentityRecord::open(stored.data, *vault_, IdentityRecord::storePurpose);
                    return RecordsState::rolledBack;
                } catch (const std::exception&) {
                    return RecordsState::missing;
                }
            }
            case TeamError::Case::keysOnAnotherMac:
                return RecordsState::elsewhere;
            case TeamError::Case::teamsNotSetUp:
                return RecordsState::notSetUp;
            default:
                throw;
        }
    }
}

}  // namespace tarnu
