#pragma once

// The one interface through which the trust screens act on a team's trust:
// the engine implementation over the production team service and the preview
// one over demo states both answer it. Every operation blocks the calling
// worker thread and throws (TeamError, TrustBackendError, the service's
// errors, the cancellation error); the team model runs them on its workers.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/Trust/TeamTrust.h"

namespace tarnu {

class TrustBackendError : public std::runtime_error {
  public:
    enum class Case { badToken, badApprovals, badKeyHashes, otherTeam, notManager };

    static TrustBackendError badToken();
    static TrustBackendError badApprovals();
    static TrustBackendError badKeyHashes();
    // A request to redo the upgrade of another team than the one it is
    // approved in.
    static TrustBackendError otherTeam();
    // A request whose proposer is neither owner nor admin of the team in its
    // verified history.
    static TrustBackendError notManager(const std::string& teamName);

    Case kind() const { return case_; }
    bool operator==(const TrustBackendError& other) const {
        return case_ == other.case_ && std::string_view(what()) == other.what();
    }

  private:
    TrustBackendError(Case kind, const std::string& text) : std::runtime_error(text), case_(kind) {}
    Case case_;
};

// The text form of an abandon request: the token's JSON in standard base64.
namespace AbandonTokens {

// Empty when the token cannot be encoded (text that is not UTF-8).
std::string encode(const TeamTrust::AbandonToken& token);
std::string encode(const Abandon& abandon);
// The pasted request: white space trimmed from both ends, at most
// TeamTrust::maxPastedBytes, base64 of a JSON object whose five members have
// exactly their types, and a genesis of 32 bytes. Throws
// TrustBackendError::badToken otherwise.
Abandon read(std::string_view text);
// True when the text is empty once trimmed.
bool isBlank(std::string_view text);

}  // namespace AbandonTokens

// The line a member hands back: "<user id>:<base64 of the signature>".
std::string approvalLine(const LogApproval& approval);

class TeamTrustBackend {
  public:
    using KeyHashes = std::map<std::int64_t, Bytes>;
    struct UpgradeList {
        std::vector<UpgradePlan::Person> people;
        std::vector<std::string> differences;
        bool operator==(const UpgradeList&) const = default;
    };

    virtual ~TeamTrustBackend() = default;

    virtual TeamTrustState state(const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    virtual std::vector<TeamHistoryEntry> history(const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    virtual void checkTeamCode(const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    virtual void checkHistoryCode(const TeamWorkspace& team, std::int64_t seq, std::stop_token stop = {}) = 0;
    virtual void checkDriveCode(const TeamWorkspace& team, const UUID& drive, std::int64_t seq,
                                std::stop_token stop = {}) = 0;
    virtual void checkUpgrade(const TeamWorkspace& team, std::int64_t seq, std::stop_token stop = {}) = 0;
    virtual void setTrustsService(bool on, const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    virtual UpgradePlan upgradePlan(const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    virtual void upgrade(const TeamWorkspace& team, const UpgradePlan& plan, std::stop_token stop = {}) = 0;
    virtual UpgradeList upgradeList(const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    virtual void confirmUpgrade(const TeamWorkspace& team, bool acceptingDifferences, std::stop_token stop = {}) = 0;
    virtual void redoUpgrade(const TeamWorkspace& team, const std::optional<std::string>& token,
                             const std::vector<LogApproval>& approvals, const KeyHashes& keyHashes,
                             std::stop_token stop = {}) = 0;
    virtual std::string proposeAbandon(const TeamWorkspace& team, const std::string& reason,
                                       std::stop_token stop = {}) = 0;
    // Takes the team the request is approved in: a request for another team,
    // or from someone who is neither its owner nor an admin, is refused
    // before anything is signed.
    virtual std::string approveAbandon(const std::string& token, const TeamWorkspace& team,
                                       std::stop_token stop = {}) = 0;
    virtual void switchToRedoneUpgrade(const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    // True when the split was resolved at once, false when the request now
    // waits for approvals.
    virtual bool resolve(const TeamWorkspace& team, const LogHead& keep, const std::string& reason,
                         std::stop_token stop = {}) = 0;
    virtual void approveResolve(const TeamWorkspace& team, const std::string& request, std::stop_token stop = {}) = 0;
    virtual void switchHistory(const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    virtual void clearRedoList(const TeamWorkspace& team) = 0;
    // Never throws.
    virtual void bannerShown(const TrustBanner& banner, const TeamWorkspace& team) noexcept = 0;
    virtual RecordsState recordsState(std::stop_token stop = {}) = 0;
    virtual Bytes exportRecords(std::stop_token stop = {}) = 0;
    virtual void restoreRecords(const Bytes& blob, std::stop_token stop = {}) = 0;
    virtual void startOverWithNewKeys(std::stop_token stop = {}) = 0;
    // How many held uploads were sent.
    virtual std::int64_t sendWaiting(const TeamWorkspace& team, std::stop_token stop = {}) = 0;
};

}  // namespace tarnu
