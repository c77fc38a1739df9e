#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The shared key-store items through which the application hands the keys of
// team and restricted drives to the file-system program, which cannot fetch
// them itself. One item per key in the file-keys service; the item's data is
// the raw key. Writes and deletions report nothing: a failed write leaves the
// previous item, and the next opening of the workspace writes again.
//
// Account names (<ws> the workspace id as given, versions in decimal, a
// version below 1 taken as 1):
//   "nrrko-kqbjwi"                      vault master key of the personal workspace
//   workspace-<ws>-v<n>                 workspace key of version n
//   workspace-<ws>-v<n>-r<i>            read-only key i (0 to 7) of version n
//   workspace-<ws>-d-<access>-v<n>      key n of a restricted-drive access (lower case)

inline constexpr std::string_view personalKeyAccount = "nrrko-kqbjwi";
// At most this many read-only keys are kept per version.
inline constexpr int maxReadOnlyKeys = 8;

std::string workspaceKeyAccount(std::string_view workspaceId, std::int64_t version);
std::string readOnlyKeyAccount(std::string_view workspaceId, std::int64_t version, int index);
std::string restrictedKeyAccount(std::string_view workspaceId, const UUID& access, std::int64_t version);

// Writes the item unless it already holds exactly `data`: a team's drive
// list is read again at every poll, and each reading hands over the same keys.
void writeKeyItem(ByteView data, std::string_view account, const SharedKeychain& keychain);

// Stores `keys` as the read-only keys of the version: numbers 0 upwards (the
// first eight only), and deletes the higher numbers, so no key of an earlier,
// longer list survives and no gap is ever left.
void storeReadOnlyKeys(const std::vector<Bytes>& keys, std::string_view workspaceId, std::int64_t version,
                       const SharedKeychain& keychain = SharedKeychain());
// The read-only keys of the version in order, up to the first missing number.
std::vector<Bytes> readOnlyKeys(std::string_view workspaceId, std::int64_t version,
                                const SharedKeychain& keychain = SharedKeychain());

// Deletes every item of the workspace: the workspace and read-only keys of
// versions 1 to `versions`, and for each access the keys of versions 1 to its
// highest.
void forgetWorkspaceKeys(std::string_view workspaceId, std::int64_t versions,
                         const std::map<UUID, std::int64_t>& drives, const SharedKeychain& keychain = SharedKeychain());

// Whether `account` is one of the three kinds of item of the workspace: the
// whole name must follow their grammar, so the items of a workspace whose id
// begins with this one's (ids may hold "-") never count.
bool isWorkspaceKeyAccount(std::string_view account, std::string_view workspaceId);

// Deletes every item of the workspace the key store lists, whichever versions
// and drives they are of: the clean-up once a team is left, when this
// computer may no longer know which keys it once wrote. A store that cannot
// list removes nothing.
void forgetAllWorkspaceKeys(std::string_view workspaceId, const SharedKeychain& keychain = SharedKeychain());

// The account of the item holding the key that opens the entry's content:
// the personal key without a workspace; for restricted content the access's
// key of the entry's version (none without an access id); else the
// workspace key of the entry's version.
std::optional<std::string> keyAccount(const DriveEntry& entry, const std::optional<std::string>& workspaceId);
// That item's data, or nothing when there is no such item or it cannot be read.
std::optional<Bytes> keyData(const DriveEntry& entry, const std::optional<std::string>& workspaceId,
                             const SharedKeychain& keychain = SharedKeychain());

}  // namespace tarnu
