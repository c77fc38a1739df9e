#pragma once

// The one client of the system's REST service.
//
// Every call of every subsystem to the service goes through `authorized` (the
// signed-in session's bearer token, renewal and one retry after a refused
// token) or `anonymous` (no token), which share the send step. All calls
// block the calling worker thread and throw: `TarnuAPI::ServiceError` for
// everything a person may see, `CancellationError` when the stop token is
// requested, `std::invalid_argument` for a path or identifier that cannot name
// a service resource.
//
// Thread safety: one client serves every thread of its program. `mutex_`
// guards the session cache, every call into the session store and the link
// cache, and is never held across a request. Renewals are serialised by
// `refreshGate_` (one per process) and, when given, `refreshLock_` (across
// processes). Lock order: gate, then cross-process lock, then `mutex_`.
//
// Nothing here logs a token, a code, a link or the Authorization header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Scopes/ScopeAgent.h"
#include "TarnuCore/Scopes/ScopeService.h"
#include "TarnuCore/Service/CollaborationRows.h"
#include "TarnuCore/Service/RestrictedDriveRows.h"
#include "TarnuCore/Service/SessionRenewal.h"
#include "TarnuCore/Service/SignedLogRows.h"
#include "TarnuCore/Service/TeamRows.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

class SessionStore;

class TarnuAPI final : public ScopeService {
  public:
    // ---- Values the service sends and the stores keep -------------------

    struct Session {
        struct User {
            std::string id;
            std::optional<std::string> email;
            std::optional<std::string> name;
            std::optional<std::string> photo;
            std::int64_t quotaBytes = 0;
            std::int64_t usedBytes = 0;
            std::optional<std::int64_t> proxyBytes;
            bool operator==(const User&) const = default;
        };

        std::string accessToken;
        std::int64_t accessTokenExpiresAt = 0;  // whole seconds since 1970
        std::string refreshToken;
        User user;

        Date expiresAt() const { return Date(std::chrono::seconds(accessTokenExpiresAt)); }
        bool operator==(const Session&) const = default;
    };

    // The error of every service call. `what()` is the sentence shown to people.
    class ServiceError : public std::exception {
      public:
        enum class Case { refused, unreachable, signedOut };

        static ServiceError refused(int status, std::string code, std::string message);
        static ServiceError unreachable(std::string detail);
        static ServiceError signedOut();

        Case errorCase() const { return case_; }
        // Payload of `refused`; zero and empty for the other cases.
        int status() const { return status_; }
        const std::string& code() const { return code_; }
        const std::string& message() const { return message_; }
        // Payload of `unreachable`; empty for the other cases.
        const std::string& detail() const { return detail_; }

        bool isRefused(int status, std::string_view code) const {
            return case_ == Case::refused && status_ == status && code_ == code;
        }

        // The description, made when the error is made (so a later change of
        // `signInAgain` does not alter an error already in flight).
        const char* what() const noexcept override { return description_.c_str(); }
        std::string errorDescription() const { return description_; }

        bool operator==(const ServiceError& other) const {
            return case_ == other.case_ && status_ == other.status_ && code_ == other.code_ &&
                   message_ == other.message_ && detail_ == other.detail_;
        }

      private:
        ServiceError() = default;
        Case case_ = Case::signedOut;
        int status_ = 0;
        std::string code_;
        std::string message_;
        std::string detail_;
        std::string description_;
    };

    // The service's error body.
    struct APIError {
        std::string error;
        std::optional<std::string> message;
        bool operator==(const APIError&) const = default;
    };

    struct DeviceSignIn {
        std::string deviceCode;
        std::string userCode;
        std::int64_t expiresIn = 0;
        std::int64_t interval = 0;
        bool operator==(const DeviceSignIn&) const = default;
    };

    struct DeviceSignInRequest {
        std::string userCode;
        std::string deviceName;
        std::optional<std::string> requestedFrom;
        bool approved = false;
        bool operator==(const DeviceSignInRequest&) const = default;
    };

    struct Me {
        struct Method {
            std::string provider;
            std::optional<std::string> email;
            bool operator==(const Method&) const = default;
        };
        struct Device {
            std::string id;
            std::string name;
            bool current = false;
            bool operator==(const Device&) const = default;
        };
        Session::User user;
        std::vector<Method> signInMethods;
        std::vector<Device> devices;
        bool operator==(const Me&) const = default;
    };

    struct DeletedAccount {
        std::int64_t teamsDeleted = 0;
        std::int64_t teamsLeft = 0;
        bool operator==(const DeletedAccount&) const = default;
    };

    struct AccountVault {
        std::string blob;
        std::int64_t version = 0;
        std::optional<std::string> updatedBy;
        bool operator==(const AccountVault&) const = default;
    };

    // The service's answer of object links.
    struct Links {
        std::map<std::string, std::string> get;
        std::map<std::string, std::string> put;
        std::optional<std::int64_t> getExpiresIn;
        std::optional<std::map<std::string, std::map<std::string, std::string>>> putHeaders;
        bool operator==(const Links&) const = default;
    };

    // Records of the team, log, invite, drive and collaboration endpoints
    // (defined beside their groups' headers).
    using StoredEntry = api::StoredEntry;
    using ServiceHead = api::ServiceHead;
    using LogPage = api::LogPage;
    using PendingReply = api::PendingReply;
    using PendingWrap = api::PendingWrap;
    using HeadRow = api::HeadRow;
    using InviteCode = api::InviteCode;
    using TeamRow = api::TeamRow;
    using TransferRow = api::TransferRow;
    using TransferReply = api::TransferReply;
    using MemberRow = api::MemberRow;
    using WrappedKey = api::WrappedKey;
    using IdentityRow = api::IdentityRow;
    using InviteRow = api::InviteRow;
    using ApprovalRow = api::ApprovalRow;
    using InviteInfo = api::InviteInfo;
    using Accepted = api::Accepted;
    using InviteCommitment = api::InviteCommitment;
    using CommentRow = api::CommentRow;
    using CountRow = api::CountRow;
    using NotificationRow = api::NotificationRow;
    using BatchRow = api::BatchRow;
    using EventRow = api::EventRow;
    using DriveRow = api::DriveRow;
    using DriveKeysRow = api::DriveKeysRow;
    using DriveKey = api::DriveKey;

    // Agent folder scopes: one scope of the owner's list, and what a joined
    // computer is granted.
    struct ScopeSummary {
        UUID id;
        ScopeAccess access = ScopeAccess::read;
        std::string label;
        Date created;
        std::optional<Date> expires;
        std::optional<Date> revoked;
        bool live = false;
        std::optional<std::string> agentName;
        std::optional<Date> joined;
        std::optional<std::int64_t> keyVersion;
        bool operator==(const ScopeSummary&) const = default;
    };
    struct ScopeGrant {
        UUID id;
        ScopeAccess access = ScopeAccess::read;
        std::string label;
        std::optional<std::int64_t> expiresAt;
        std::vector<ScopeKeyWrap> keys;
        bool operator==(const ScopeGrant&) const = default;
    };

    // ---- Values of the type itself ---------------------------------------

    // The production address of the service's interface.
    static const std::string& defaultBaseURL();
    // The build this client reports in "X-Tarnu-Build".
    static constexpr int trustBuild = 1;
    // The end of the signed-out sentence; any code may replace it.
    static std::string signInAgain();
    static void setSignInAgain(std::string text);

    // True for a base address the client may talk to: https, or http on a
    // loopback host (tests and local development), with no user info.
    static bool isAcceptableBaseURL(std::string_view url);
    // The same, naming the service itself: nothing past the host and port
    // (a path would be dropped, as every request is the origin's /v1/...).
    static bool isAcceptableServiceAddress(std::string_view url);

    // ---- Construction -----------------------------------------------------

    // Throws std::invalid_argument when `baseURL` is not acceptable (above).
    // Without a session the client makes its own (nothing kept on disk). The
    // clock measures token expiry, link lifetimes and poll intervals.
    TarnuAPI(std::string baseURL, std::shared_ptr<SessionStore> store, bool refreshes,
             std::shared_ptr<CrossProcessLock> refreshLock = nullptr, std::function<void()> onSessionEnded = {},
             std::optional<HTTPSession> urlSession = std::nullopt, std::shared_ptr<Clock> clock = Clock::system());
    TarnuAPI(const TarnuAPI&) = delete;

    // The longest reply body read; a longer one fails the call as
    // `unreachable`. Far above any list the service sends.
    static constexpr std::uint64_t maxReplyBytes = std::uint64_t{32} << 20;
    TarnuAPI& operator=(const TarnuAPI&) = delete;

    const std::string& baseURL() const { return baseURL_; }
    const std::shared_ptr<SessionStore>& store() const { return store_; }
    bool refreshes() const { return refreshes_; }
    bool reportsBuild() const { return reportsBuild_.load(); }
    void setReportsBuild(bool on) { reportsBuild_.store(on); }
    const std::shared_ptr<Clock>& clock() const { return clock_; }

    // ---- Request core -----------------------------------------------------

    // `path` begins with "/v1/" and may end with a query the caller built with
    // the encoders of ServicePath.h. The reply is the raw 2xx body.
    std::string authorizedRaw(std::string_view method, std::string_view path,
                              const std::optional<nlohmann::json>& body = std::nullopt, std::stop_token stop = {});
    std::string anonymousRaw(std::string_view method, std::string_view path, std::stop_token stop = {});
    std::string send(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body,
                     const std::optional<std::string>& token, std::stop_token stop = {});

    template <class Reply>
    Reply authorized(std::string_view method, std::string_view path,
                     const std::optional<nlohmann::json>& body = std::nullopt, std::stop_token stop = {}) {
        return decodeReply<Reply>(authorizedRaw(method, path, body, std::move(stop)), path);
    }
    template <class Reply>
    Reply anonymous(std::string_view method, std::string_view path, std::stop_token stop = {}) {
        return decodeReply<Reply>(anonymousRaw(method, path, std::move(stop)), path);
    }

    // A 2xx body as the reply type, or `unreachable` "unexpected reply to "
    // and the path as the caller gave it.
    template <class Reply>
    static Reply decodeReply(const std::string& body, std::string_view path) {
        try {
            // get_to, not get<Reply>(): clang does not see that a nested struct
            // with member initialisers is default-constructible.
            Reply reply;
            nlohmann::json::parse(body).get_to(reply);
            return reply;
        } catch (const nlohmann::json::exception&) {
            throw ServiceError::unreachable("unexpected reply to " + std::string(path));
        }
    }

    // ---- Session and renewal ----------------------------------------------

    // The cached session; read from the store when `reload` is set or it was
    // never read.
    std::optional<Session> session(bool reload = false);
    bool isSignedIn();
    // Renews when `force` is set or the stored token expires within `margin`,
    // whether or not this client `refreshes`.
    void refreshIfNeeded(std::chrono::duration<double> margin, bool force, std::stop_token stop = {});

    // ---- Sign-in and sign-out ---------------------------------------------

    Session signInWithApple(const std::string& identityToken, const std::string& nonce, const std::string& deviceName,
                            const std::optional<std::string>& inviteCode, std::stop_token stop = {});
    Session signInWithGoogle(const std::string& code, const std::string& codeVerifier, const std::string& redirectURI,
                             const std::string& deviceName, const std::optional<std::string>& inviteCode,
                             std::stop_token stop = {});
    DeviceSignIn startDeviceSignIn(const std::string& deviceName, std::stop_token stop = {});
    // Polls until the device is approved, the code expires or `stop`.
    Session finishDeviceSignIn(const DeviceSignIn& start, std::stop_token stop = {});
    DeviceSignInRequest deviceSignIn(const std::string& userCode, std::optional<bool> approve,
                                     std::stop_token stop = {});
    // Ends this computer's session; never fails (the local session is removed
    // even when the service cannot be told).
    void signOut(std::stop_token stop = {}) noexcept;
    // Ends another device's session.
    void signOutDevice(const std::string& deviceID, std::stop_token stop = {});

    // ---- Account, profile and vault ---------------------------------------

    Me me(std::stop_token stop = {});
    DeletedAccount deleteAccount(bool deleteTeams, std::stop_token stop = {});
    std::optional<std::string> setName(const std::optional<std::string>& name, std::stop_token stop = {});
    std::string setPhoto(ByteView image, std::stop_token stop = {});
    void removePhoto(std::stop_token stop = {});
    // Nothing when the user has no photo.
    std::optional<Bytes> photo(const std::string& userID, std::stop_token stop = {});
    // Nothing when the account has no vault yet.
    std::optional<AccountVault> vault(std::stop_token stop = {});
    std::int64_t putVault(const std::string& blob, std::int64_t baseVersion, std::stop_token stop = {});

    // ---- Object links -----------------------------------------------------

    std::string downloadURL(const std::string& key, bool renew, std::stop_token stop = {});
    std::optional<std::string> cachedDownloadURL(const std::string& key);
    void prefetchLinks(const std::vector<std::string>& keys, std::stop_token stop = {});

    // ---- Endpoint groups of teams, logs, invites, drives and collaboration --
    //
    // Each is one request and a strict decoding of its reply: a missing
    // required key, a value of another type, or a role, kind or state text
    // outside its listed values fails the call as "unexpected reply to " and
    // the path. Refusals come back unchanged as `refused` with the service's
    // status and code ("log_moved", "nonce_sent", "team_mention", ...).
    // Team, invite, user and comment identifiers and day texts are
    // percent-encoded into paths and queries (ordinary identifiers are sent
    // byte for byte); drive and item UUIDs are written in lower case. An
    // empty identifier throws std::invalid_argument before anything is sent.

    // Signed logs, heads, abandon records and invite codes. `drive` is a
    // drive's text, sent in lower case.
    LogPage teamLog(const std::string& workspace, std::int64_t after, std::stop_token stop = {});
    ServiceHead appendTeamLog(const std::string& workspace, const LogObject& entry, std::stop_token stop = {});
    LogPage driveLog(const std::string& workspace, const std::string& drive, std::int64_t after,
                     std::stop_token stop = {});
    ServiceHead appendDriveLog(const std::string& workspace, const std::string& drive, const LogObject& entry,
                               std::stop_token stop = {});
    // Without a drive: the key change of the whole workspace.
    PendingReply pending(const std::string& workspace, const std::optional<std::string>& drive,
                         std::stop_token stop = {});
    void putPending(const std::string& workspace, const std::optional<std::string>& drive, ByteView pendingId,
                    const std::vector<PendingWrap>& keys, std::stop_token stop = {});
    std::vector<HeadRow> heads(const std::string& workspace, std::stop_token stop = {});
    void putHead(const std::string& workspace, const LogObject& head, std::stop_token stop = {});
    // Nothing when the service holds no abandon record.
    std::optional<LogObject> abandon(const std::string& workspace, std::stop_token stop = {});
    void postAbandon(const std::string& workspace, const LogObject& record, std::stop_token stop = {});
    InviteCode postInviteNonce(const std::string& workspace, const std::string& userId, ByteView nonceA,
                               std::stop_token stop = {});
    InviteCode inviteCode(const std::string& inviteId, std::stop_token stop = {});
    InviteCode revealInviteNonce(const std::string& inviteId, ByteView nonceJ, std::stop_token stop = {});

    // Teams.
    // Nothing when the person has published no identity.
    std::optional<IdentityRow> identity(std::stop_token stop = {});
    void publishIdentity(ByteView publicKey, const std::optional<Bytes>& signingKey, std::stop_token stop = {});
    std::vector<TeamRow> teams(std::stop_token stop = {});
    TeamRow createTeam(const LogObject& genesis, std::stop_token stop = {});
    void renameTeam(const std::string& workspace, const std::string& name, std::stop_token stop = {});
    void deleteTeam(const std::string& workspace, std::stop_token stop = {});
    std::optional<TransferRow> transferOffer(const std::string& workspace, std::stop_token stop = {});
    void offerTransfer(const std::string& workspace, const std::string& userId, std::stop_token stop = {});
    void acceptTransfer(const std::string& workspace, std::int64_t expires, ByteView sig, std::stop_token stop = {});
    void cancelTransfer(const std::string& workspace, std::stop_token stop = {});
    std::vector<MemberRow> teamMembers(const std::string& workspace, std::stop_token stop = {});
    void setTrustsService(const std::string& workspace, bool on, std::stop_token stop = {});
    // The current key version and the caller's wrapped keys.
    std::pair<std::int64_t, std::vector<WrappedKey>> teamKeys(const std::string& workspace, std::stop_token stop = {});
    void putTeamKeys(const std::vector<WrappedKey>& keys, const std::string& workspace, std::stop_token stop = {});

    // Team invitations and approvals.
    InviteRow createTeamInvite(const std::string& workspace, const std::string& email, TeamWorkspace::Role role,
                               ByteView sealedKeys, const std::string& accessHash, std::int64_t keyVersion,
                               std::stop_token stop = {});
    InviteRow createTeamEmailInvite(const std::string& workspace, const std::string& email, TeamWorkspace::Role role,
                                    std::stop_token stop = {});
    InviteRow resendTeamInvite(const std::string& inviteId, const std::string& workspace, std::stop_token stop = {});
    std::vector<InviteRow> teamInvites(const std::string& workspace, std::stop_token stop = {});
    void revokeTeamInvite(const std::string& inviteId, const std::string& workspace, std::stop_token stop = {});
    std::vector<ApprovalRow> teamApprovals(const std::string& workspace, std::stop_token stop = {});
    void declineTeamMember(const std::string& userId, const std::string& workspace, std::stop_token stop = {});
    // Sent without the session's token: works signed out or signed in to another account.
    InviteInfo inviteInfo(const std::string& inviteId, std::stop_token stop = {});
    // Sends the access secret when given (the commitment is then ignored),
    // else the commitment when given, else an empty object.
    Accepted acceptInvite(const std::string& inviteId, const std::optional<Bytes>& access,
                          const std::optional<InviteCommitment>& commit, std::stop_token stop = {});

    // Collaboration: comments, reactions, notifications, activity.
    std::vector<CommentRow> comments(const std::string& workspace, const UUID& drive, const UUID& item,
                                     std::stop_token stop = {});
    CommentRow postComment(const std::string& workspace, const std::string& id, const UUID& drive, const UUID& item,
                           const std::optional<std::string>& replyTo, const std::vector<std::string>& mentions,
                           bool team, const std::optional<std::string>& itemBy, std::stop_token stop = {});
    CommentRow editComment(const std::string& workspace, const std::string& id,
                           const std::vector<std::string>& mentions, bool team, std::stop_token stop = {});
    void deleteComment(const std::string& workspace, const std::string& id, std::stop_token stop = {});
    void setReactions(const std::string& workspace, const std::string& id, bool present, std::stop_token stop = {});
    std::vector<CountRow> commentCounts(const std::string& workspace, std::stop_token stop = {});
    void markCommentsRead(const std::string& workspace, const UUID& drive, const UUID& item, std::stop_token stop = {});
    std::vector<std::string> commentKeys(const std::string& workspace, std::stop_token stop = {});
    // The rows and how many of the caller's notifications are unread.
    std::pair<std::vector<NotificationRow>, std::int64_t> notifications(const std::optional<Date>& since,
                                                                        std::stop_token stop = {});
    // Without a list: all of them.
    void markNotificationsRead(const std::optional<std::vector<std::string>>& ids, std::stop_token stop = {});
    EmailDigest notificationSettings(std::stop_token stop = {});
    void setNotificationSettings(EmailDigest digest, std::stop_token stop = {});
    std::vector<std::string> activityDays(const std::string& workspace, std::stop_token stop = {});
    std::vector<BatchRow> activityBatches(const std::string& workspace, const std::string& day,
                                          std::stop_token stop = {});
    std::vector<EventRow> membershipEvents(const std::string& workspace, const std::optional<Date>& since,
                                           std::stop_token stop = {});

    // Restricted drives.
    // "/v1/workspaces/" + workspace + "/drives/" + the drive in lower case + suffix.
    static std::string drivePath(const std::string& workspace, const UUID& drive, std::string_view suffix);
    std::vector<DriveRow> drives(const std::string& workspace, std::stop_token stop = {});
    std::vector<DriveKeysRow> driveKeys(const std::string& workspace, std::stop_token stop = {});
    void putDriveKeys(const std::string& workspace, const UUID& drive, const std::vector<DriveKey>& keys,
                      std::stop_token stop = {});
    std::vector<std::string> commentKeys(const std::string& workspace, const UUID& drive, std::stop_token stop = {});
    std::vector<std::string> activityDays(const std::string& workspace, const UUID& access, std::stop_token stop = {});
    std::vector<BatchRow> activityBatches(const std::string& workspace, const UUID& access, const std::string& day,
                                          std::stop_token stop = {});

    // Agent folder scopes. Scope ids go out in lower case. Times and key
    // versions in replies are bounded (seconds within years 1970 to 9999,
    // versions within [0, maxScopeKeyVersion]); a reply outside them is
    // "unexpected reply to " and the path.
    static constexpr std::int64_t maxScopeKeyVersion = 2'147'483'647;
    // "/v1/scopes/" + the id in lower case + suffix.
    static std::string scopePath(const UUID& id, std::string_view suffix = {});
    void createScope(const UUID& id, ScopeAccess access, const std::string& label, const std::optional<Date>& expires,
                     std::stop_token stop = {}) override;
    ScopeServiceInfo scope(const UUID& id, std::stop_token stop = {}) override;
    // Records whose id is no UUID are left out.
    std::vector<ScopeSummary> scopes(std::stop_token stop = {});
    void putScopeKey(const UUID& id, const ScopeKeyWrap& wrap, std::stop_token stop = {}) override;
    // At most `scopeObjectBatch` keys per request, adds first; one request
    // with two empty lists when both are empty. A failed batch ends the call;
    // those before it stay applied.
    static constexpr std::size_t scopeObjectBatch = 1000;
    void setScopeObjects(const UUID& id, const std::vector<std::string>& add, const std::vector<std::string>& remove,
                         std::stop_token stop = {}) override;
    void revokeScope(const UUID& id, std::stop_token stop = {}) override;
    // The joining computer's side: sent without a token; the session of the
    // reply is saved and becomes the client's own (nothing is saved on a
    // failure).
    Session joinScope(const ScopeAgent::JoinRequest& request, const std::string& name, std::stop_token stop = {});
    ScopeGrant myScope(std::stop_token stop = {});

  private:
    struct CachedLink {
        std::string url;
        Instant until;
    };

    // Bodies run with mutex_ held.
    std::optional<Session> sessionWhileLocked(bool reload);
    void saveWhileLocked(const std::optional<Session>& session);

    void refresh(const std::function<bool(const Session&)>& condition, std::stop_token stop);
    void refreshNow(const std::function<bool(const Session&)>& condition, std::stop_token stop);
    Session signedIn(const std::string& body, std::string_view path);
    void changeUser(const std::function<bool(Session::User&)>& change);
    void storeLinks(const Links& links);
    bool expiresWithin(const Session& session, std::chrono::duration<double> margin) const;

    const std::string baseURL_;
    const std::string origin_;  // scheme://host[:port] of baseURL_
    const std::shared_ptr<SessionStore> store_;
    const bool refreshes_;
    std::atomic<bool> reportsBuild_{true};
    const std::shared_ptr<CrossProcessLock> refreshLock_;
    const std::function<void()> onSessionEnded_;
    const HTTPSession urlSession_;
    const std::shared_ptr<Clock> clock_;

    std::mutex mutex_;
    // Outer: loaded or not; inner: signed in or not.
    std::optional<std::optional<Session>> cached_;  // guarded by mutex_
    std::map<std::string, CachedLink> linkCache_;   // guarded by mutex_

    SingleFlight refreshGate_;
};

// JSON forms. Required keys that are missing, null or of another type throw
// nlohmann::json's errors; optional keys read as absent when missing or null.
void to_json(nlohmann::json& json, const TarnuAPI::Session::User& user);
void from_json(const nlohmann::json& json, TarnuAPI::Session::User& user);
void to_json(nlohmann::json& json, const TarnuAPI::Session& session);
void from_json(const nlohmann::json& json, TarnuAPI::Session& session);
void from_json(const nlohmann::json& json, TarnuAPI::APIError& error);
void from_json(const nlohmann::json& json, TarnuAPI::DeviceSignIn& start);
void from_json(const nlohmann::json& json, TarnuAPI::DeviceSignInRequest& request);
void from_json(const nlohmann::json& json, TarnuAPI::Me::Method& method);
void from_json(const nlohmann::json& json, TarnuAPI::Me::Device& device);
void from_json(const nlohmann::json& json, TarnuAPI::Me& me);
void from_json(const nlohmann::json& json, TarnuAPI::DeletedAccount& counts);
void from_json(const nlohmann::json& json, TarnuAPI::AccountVault& vault);
void from_json(const nlohmann::json& json, TarnuAPI::Links& links);

// The JSON content of an account vault's blob.
struct AccountVaultBlob {
    VaultFile file;
    std::string keyID;
    bool operator==(const AccountVaultBlob&) const = default;
};
void to_json(nlohmann::json& json, const AccountVaultBlob& blob);
void from_json(const nlohmann::json& json, AccountVaultBlob& blob);

// Where a client loads and saves its session. Implementations never throw and
// never block for long; the client calls them with its mutex held.
class SessionStore {
  public:
    virtual ~SessionStore() = default;
    virtual std::optional<TarnuAPI::Session> load() = 0;
    virtual void save(const std::optional<TarnuAPI::Session>& session) = 0;
};

// True for an error that means "the operation was stopped": the process's
// cancellation error, or `unreachable` with the detail exactly "cancelled".
// Never true for `refused` or `signedOut`.
bool isCancellation(const std::exception& error);
bool isCancellation(const std::exception_ptr& error);

}  // namespace tarnu
