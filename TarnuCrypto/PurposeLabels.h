#pragma once

#include <string_view>

// Every label that separates one use of a key, a hash or a signature from
// another. They are part of stored and exchanged bytes: each is chosen once and
// never changed (a new meaning gets a new version suffix). Form: the product
// word in lower case, a hyphen, the purpose, a version suffix.
namespace tarnu::labels {

// Associated data of every file chunk.
inline constexpr std::string_view chunk = "tarnu-chunk-v1";
// HKDF info of the key of a cached chunk's segment record, kept by one
// computer beside its own copy of the chunk and never stored or sent.
inline constexpr std::string_view chunkSegments = "tarnu-chunk-segments-v1";

// Vault: HKDF info of file keys and of the key identifier, associated data of
// the passphrase wrap, key and associated data of sealed catalogues.
inline constexpr std::string_view fileKey = "tarnu-file-key-v1";
inline constexpr std::string_view vaultID = "tarnu-vault-id-v1";
inline constexpr std::string_view vault = "tarnu-vault-v1";
inline constexpr std::string_view manifest = "tarnu-manifest-v1";

// Signed log objects; each ends with a line feed so that no label is a prefix
// of another label followed by data.
inline constexpr std::string_view logEntry = "tarnu-log-entry-v1\n";
inline constexpr std::string_view logResolve = "tarnu-log-resolve-v1\n";
inline constexpr std::string_view logAbandon = "tarnu-log-abandon-v1\n";
inline constexpr std::string_view logAttest = "tarnu-log-attest-v1\n";
inline constexpr std::string_view logOwner = "tarnu-log-owner-v1\n";

// Trust codes people compare.
inline constexpr std::string_view teamCode = "tarnu-team-code-v1";
inline constexpr std::string_view history = "tarnu-history-v1";
inline constexpr std::string_view driveHistory = "tarnu-drive-history-v1";
// An e-mailed invite's commitment and six-digit code, both bound to the
// invite, so that neither can be carried over to another invite.
inline constexpr std::string_view shortCodeCommit = "tarnu-short-code-commit-v2";
inline constexpr std::string_view shortCode = "tarnu-short-code-v2";
// The commitment of an exchange begun before codes named their invite: only
// recognised, so that such an exchange is refused as an older app's.
inline constexpr std::string_view unboundShortCodeCommit = "tarnu-short-code-commit-v1";

// Drive, team and folder keys: derivation and wrap info, key-hash
// commitments and grant messages. Those that begin a text of fields end with
// a bar, the separator before the first field.
inline constexpr std::string_view driveKey = "tarnu-drive-key-v1|";
inline constexpr std::string_view driveKeyHash = "tarnu-drive-key-hash-v1";
inline constexpr std::string_view driveKeyGrant = "tarnu-drive-key-grant-v1|";
inline constexpr std::string_view teamKeyHash = "tarnu-team-key-hash-v1";
inline constexpr std::string_view teamKeyGrant = "tarnu-team-key-grant-v1|";
inline constexpr std::string_view folderKey = "tarnu-folder-key-v1|";
inline constexpr std::string_view folderKeyHash = "tarnu-folder-key-hash-v1";
inline constexpr std::string_view folderKeyGrant = "tarnu-folder-key-grant-v1|";

// Agent scope joins: the proof of the agent's keys and the pairing key. The
// agent's own tool uses the same texts.
inline constexpr std::string_view scopeJoin = "tarnu-scope-join-v1|";
inline constexpr std::string_view scopePair = "tarnu-scope-pair-v1|";

// Identities, team-key wraps and invites.
inline constexpr std::string_view identity = "tarnu-identity-v1";
inline constexpr std::string_view workspaceKey = "tarnu-workspace-key-v1|";
inline constexpr std::string_view invite = "tarnu-invite-v1";
inline constexpr std::string_view inviteAccess = "tarnu-invite-access-v1";
inline constexpr std::string_view inviteSign = "tarnu-invite-sign-v1";

// The Keychain copies of a person's identity record with its anchors, and the
// prefix hashed with a device id that holds no UUID into the id under which a
// computer appears in identity records and head attestations. Every program
// must use the same texts: other computers compare what they produce.
inline constexpr std::string_view anchorRecord = "tarnu-anchor-v1";
inline constexpr std::string_view anchorDevice = "tarnu-device-id-";

// Share links: the access secret, the manifest key and the manifest's
// associated data.
inline constexpr std::string_view shareAccess = "tarnu-share-access-v1";
inline constexpr std::string_view shareManifest = "tarnu-share-manifest-v1";
inline constexpr std::string_view share = "tarnu-share-v1";

// The owner's sealed note of a share link (its title and key fragment),
// opened by every computer of the owner that lists the links.
inline constexpr std::string_view shareOwner = "tarnu-share-owner-v1";

// Sealed workspace objects: the drive list, the member list, and the signed
// envelopes of team activity batches, comments and reaction sets.
inline constexpr std::string_view driveList = "tarnu-drive-list-v1";
inline constexpr std::string_view memberList = "tarnu-member-list-v1";
inline constexpr std::string_view activity = "tarnu-activity-v1";
inline constexpr std::string_view comment = "tarnu-comment-v1";
inline constexpr std::string_view reaction = "tarnu-reaction-v1";

// The account's sealed copies of the content labels and the saved searches
// that every computer of the person shares.
inline constexpr std::string_view contentLabels = "tarnu-labels-v1";
inline constexpr std::string_view collections = "tarnu-collections-v1";

// Restricted drives: a new drive key kept sealed on this computer until the
// service holds it wrapped for everyone on the drive, and a drive's sealed
// list of people.
inline constexpr std::string_view keptDriveKey = "tarnu-kept-drive-key-v1";
inline constexpr std::string_view driveAccessList = "tarnu-drive-access-list-v1";

// The owner's sealed list of agent folder scopes, shared by their computers.
inline constexpr std::string_view scopeList = "tarnu-scope-list-v1";
// Bridge rounds: the owner's sealed record of what the bridge last showed an
// agent, the derived id an agent's item gets where it may not keep its own
// (the folder id, ":" and the item id follow), and the derived id of agent
// content brought into the drive (the scope id, ":" and the content id
// follow). Every program derives the same ids from these texts.
inline constexpr std::string_view bridgeState = "tarnu-bridge-state-v1";
inline constexpr std::string_view scopeItem = "tarnu-scope-item-v1:";
inline constexpr std::string_view scopeUpload = "tarnu-scope-upload-v1:";

// History splits: the sealed keys of a history this computer left, which
// still open content sealed under it, and the derived comment item of a
// team's resolve thread (the team id follows the label directly).
inline constexpr std::string_view losingKeys = "tarnu-losing-keys-v1";
inline constexpr std::string_view resolveThread = "tarnu-resolve-thread-";

// Resolve thread: the marker after which a comment's text carries one encoded
// request or approval; every computer looks for exactly this text.
inline constexpr std::string_view resolveMarker = "tarnu-resolve-v1:";

// A person's records file: the identity record sealed for carrying to another
// computer, under a label of its own so that neither stored copy of the record
// can pass for a records file, nor a records file for a stored copy.
inline constexpr std::string_view recordsTransfer = "tarnu-records-transfer-v1";

// The local identifier of a team drive, derived from the team and the drive
// alike on every computer: local folders, drive records and mounts of team
// drives are named by it, so it can never change.
inline constexpr std::string_view teamDriveScope = "tarnu-team-drive-scope-v1|";

}  // namespace tarnu::labels
