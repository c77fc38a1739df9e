// Moving a person's identity records between their computers: the records
// file one computer exports and another restores, and starting over with new
// keys where no records can be had. The file holds both private keys sealed
// with the account vault, so only the same account's computers open it; no
// failure here quotes any of its bytes.

#include <algorithm>
#include <cstddef>
#include <optional>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/ForkError.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu {
namespace {

// Far above any person's records (a key pair and a few anchors per team): a
// larger file is not records, and is refused before the vault reads it.
constexpr std::size_t largestRecords = 4 * 1024 * 1024;

}  // namespace

Bytes TarnuTeamService::exportRecords(std::stop_token stop) {
    const IdentityRecord record = anchorGate(false, stop)->record();
    return record.seal(*vault_, labels::recordsTransfer);
}

void TarnuTeamService::restoreRecords(const Bytes& blob, std::stop_token stop) {
    // A restore never overwrites records this computer holds.
    if (recordsState(stop) == RecordsState::ok) throw ForkError::recordsPresent();
    if (blob.size() > largestRecords) throw ForkError::badRecords();
    std::optional<IdentityRecord> restored;
    try {
        restored = IdentityRecord::open(blob, *vault_, labels::recordsTransfer);
    } catch (const std::exception&) {
        throw ForkError::badRecords();
    }

    const std::string me = signedInUser().id;
    if (replayAll(*restored, me, stop)) throw ForkError::recordsSuperseded();

    // Only the anchored heads the service's logs still hold are taken on: an
    // anchor the service no longer bears out would block the team here.
    const auto confirmed = verifiedHeads(restored->anchor.teams, {}, stop);
    Anchor merged = Anchor{}.merging(restored->anchor, Anchor::accepting(confirmed)).anchor;
    merged.counter = std::max(merged.counter, restored->anchor.counter);
    throwIfCancelled(stop);
    installRecord(IdentityRecord{restored->identity, anchorDeviceId(device_), std::move(merged), false}, stop);
}

void TarnuTeamService::startOverWithNewKeys(std::stop_token stop) {
    if (recordsState(stop) == RecordsState::ok) throw ForkError::recordsPresent();
    const IdentityRecord fresh{IdentityKey::generate(), anchorDeviceId(device_), Anchor{}, false};
    // The store copy first: another computer of the person that loads its
    // records meanwhile finds the new keys, not the ones given up.
    store_->putObject(identityObjectKey, fresh.seal(*vault_, IdentityRecord::storePurpose));
    installRecord(fresh, stop);
    api_->publishIdentity(fresh.identity.publicKey(), fresh.identity.signingPublicKey(), stop);
    std::lock_guard lock(state_);
    published_ = true;
}

void TarnuTeamService::installRecord(const IdentityRecord& record, std::stop_token stop) {
    const std::string me = signedInUser().id;
    throwIfCancelled(stop);
    // Not installed unless the key store takes it: the next launch would
    // find no records here. Its error is thrown; the gate's own save below
    // only logs one.
    keychain_->write(record.seal(*vault_, IdentityRecord::keychainPurpose), anchorAccount(me));
    auto gate = makeGate(record, me, {});
    gate->save();
    {
        std::lock_guard lock(state_);
        gate_ = std::move(gate);
        identity_ = record.identity;
        // The service's identity row is compared again before the key is
        // handed out.
        published_ = false;
    }
    markFirstTime(std::nullopt, me);
}

}  // namespace tarnu
