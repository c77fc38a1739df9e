#pragma once

// One sealed, signed batch of one author's team activity: the events one
// device wrote in one write for one UTC day, and the log heads it had
// verified. Every computer of every member writes and reads this format, so
// its JSON, its object key and its signing context are fixed here once.
//
// Stored as one object under
//   workspaces/<team>/[d/<access>/]activity/<day>/<user>.<device tag>.<seq>.enc
// sealed and signed as a SignedEnvelope under labels::activity and the
// signing context, so a batch copied under another key neither opens nor
// verifies there.
//
// The body is JSON with sorted keys and no white space; absent optional
// fields are left out; event dates are UTC with milliseconds
// ("2024-05-01T12:00:00.000Z") and are read with or without the fraction.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Collaboration/ActivityEvent.h"
#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// Why a batch could not be written or read; what() is the sentence.
class ActivityError : public std::runtime_error {
  public:
    enum class Case {
        // The body is not a batch: bad JSON, a missing or mistyped field, an
        // unknown kind, a date in no accepted form.
        decoding,
        // Larger than any writer makes.
        tooLarge,
        // A user id that cannot stand in a batch's object key.
        userId,
    };

    ActivityError(Case kind, const std::string& text) : std::runtime_error(text), case_(kind) {}
    Case kind() const { return case_; }

  private:
    Case case_;
};

struct ActivityBatch {
    // The most events one batch holds: a day's activity beyond it goes into
    // further batches, so a reader never holds more than this at once.
    static constexpr std::size_t maxEvents = 5000;
    // The most bytes of a sealed batch or its body that are read at all:
    // far above what maxEvents events of the longest paths take.
    static constexpr std::size_t maxBytes = std::size_t{64} << 20;

    std::int64_t v = 1;
    std::string workspaceId;
    std::string userId;
    std::string device;  // the device tag
    std::string deviceName;
    std::string day;
    std::int64_t seq = 0;
    std::vector<ActivityEvent> events;
    // Lower-case access id of the restricted drive the batch belongs to.
    std::optional<std::string> accessId;
    // The member whose device sealed the batch again, when not its author.
    std::optional<std::string> rewrittenBy;
    // Made by re-sealing to carry events moved out of other batches.
    std::optional<bool> relayed;
    std::optional<AnchorHead> teamHead;
    std::optional<AnchorHead> driveHead;

    bool operator==(const ActivityBatch&) const = default;

    // [workspaceId, day, userId, device, seq] and, for a restricted drive's
    // batch, "d:" + accessId last.
    std::vector<std::string> signingContext() const;

    // The body: sorted keys, compact. Throws nlohmann::json's error for a
    // text that is not UTF-8.
    Bytes encode() const;
    // Reads a body of at most maxBytes. Throws ActivityError: decoding (with
    // "not an ISO 8601 date" for a date in neither form) or tooLarge.
    static ActivityBatch decode(ByteView body);
    // The text encode() writes (sorted keys, compact, no escapes, no nulls,
    // no unknown keys), read without building a JSON tree: decoding it was
    // the largest share of reading a batch after its signature check.
    // Whatever it reads, decodeGeneral reads as the same batch; nothing for
    // any other text, which decode reads the general way.
    static std::optional<ActivityBatch> decodeWritten(ByteView body);
    // Any JSON text through a general parser: what decode gives for a text
    // decodeWritten does not take.
    static ActivityBatch decodeGeneral(ByteView body);
};

// The parts of a batch's object key.
struct ActivityKeyParts {
    std::string day;
    std::string user;
    std::string device;
    std::int64_t seq = 0;
    std::optional<std::string> access;

    bool operator==(const ActivityKeyParts&) const = default;
};

namespace ActivityKeys {

// The key, joined from its parts without any check.
std::string key(const std::string& workspace, const std::string& day, const std::string& user,
                const std::string& device, std::int64_t seq, const std::optional<std::string>& access);
// The parts of a batch key; nothing for any other key. Empty pieces between
// "/" and between "." are dropped before counting; the workspace part is
// neither checked nor returned.
std::optional<ActivityKeyParts> parse(std::string_view key);
// A device id of 1 to 64 ASCII letters, digits and "-" stands for itself;
// any other id, the empty one too, is the first 8 bytes of its SHA-256 in
// lower-case hex.
std::string deviceTag(std::string_view deviceId);
// The next sequence number of this process: the instant in milliseconds
// since 1970, raised to one more than the last number drawn when not above
// it, so that numbers never repeat or go back. Any thread.
std::int64_t nextSeq(std::chrono::system_clock::time_point at);
// The batch context built from a key's parts and the reading workspace.
std::vector<std::string> signingContext(const std::string& workspace, const ActivityKeyParts& parts);
// Refuses (ActivityError::userId) a user id that a batch key cannot carry:
// empty, or holding "/" or ".", which no reader could parse back.
void checkUserId(std::string_view userId);

}  // namespace ActivityKeys

// Event dates of a batch: UTC with milliseconds, cut towards the past.
std::string activityDate(std::chrono::system_clock::time_point at);
// With a fraction of 1 to 9 digits first, then whole seconds; "Z" or an
// offset. Nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parseActivityDate(std::string_view text);

}  // namespace tarnu
