#pragma once

// The account vault on this computer: where it is kept, its state, unlocking,
// creating and restoring it, and keeping the account's copy on the service in
// step. The master key lives in the shared key store ("nrrko-kqbjwi", 32 raw
// bytes; its presence means unlocked) and sealed with the passphrase in
// <container>/vault.json; never in the clear anywhere else. The person's own
// object store keeps a copy of the vault that seals the files it holds
// (StoreVaultCopy), signed in or not, so that another computer given the
// same store keys opens the same drive; without a signed-in service
// account, that copy plays the account's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "Tarnu/App/AppSystem.h"
#include "TarnuCore/ObjectStore/StoreVaultCopy.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// The error of every vault operation; what() is the sentence a person reads.
class VaultError : public std::runtime_error {
  public:
    enum class Case {
        keychain,
        noContainer,
        mismatch,
        badRecoveryKey,
        wrongVault,
        driveInUse,
        accountHasVault,
        corruptAccountVault,
        signInFirst,
        // The store plays the account: it holds another computer's vault.
        storeHasVault,
        damagedStoreCopy,
        // That store did not answer: whether it holds a drive is unknown.
        storeUnreadable,
    };

    explicit VaultError(Case kind, KeychainStatus status = KeychainStatusCode::success);

    Case kind() const { return kind_; }
    // The key store's status of a `keychain` failure.
    KeychainStatus status() const { return status_; }

  private:
    Case kind_;
    KeychainStatus status_;
};

// The service's copy of the account vault after decoding.
struct AccountVault {
    std::int64_t version = 0;
    std::string keyID;
    VaultFile file;
    std::optional<std::string> updatedBy;
    bool operator==(const AccountVault&) const = default;
};

// none without the container or vault.json; locked when the master key's item
// is missing or is not exactly 32 bytes (such an item is no key, but it is
// left in place for recovery); unlocked otherwise.
VaultState readVaultState(const std::optional<std::filesystem::path>& container);

// Blocking vault operations for worker threads. Holds no mutable state: every
// call reads what is stored, so it is safe from any thread; two operations
// that change the vault at once end with one of the two stored.
// Passphrases and recovery keys are taken by view and are never logged or
// stored.
class VaultKeeper {
  public:
    // Every seal made here.
    static constexpr std::uint32_t iterations = Vault::pbkdf2Iterations;

    struct Places {
        // The application-group container; nothing when it is unavailable.
        std::optional<std::filesystem::path> container;
        // The main drive's volume source folder (holding config.json).
        std::filesystem::path sourceDir;
        // The application's own settings folder (not shared with the other
        // programs), where "vaultCreatedHere" is kept; nothing: not kept.
        std::optional<std::filesystem::path> ownDefaults;
        // The object store of the person's own keys, which keeps the
        // drive's copy of the vault whether or not an account is signed in;
        // answers nothing without keys. Null: made from the key store's
        // object-store keys (the upload engine's item).
        std::function<std::shared_ptr<ObjectStore>()> store;
    };

    VaultKeeper(Places places, std::shared_ptr<TarnuAPI> api, std::uint32_t iterations = VaultKeeper::iterations);

    const Places& places() const { return places_; }
    bool isSignedIn() const;

    // ---- This computer --------------------------------------------------------------
    std::optional<std::filesystem::path> vaultFileURL() const;
    VaultState readVaultState() const { return tarnu::readVaultState(places_.container); }
    // The stored key's identifier; nothing without a 32-byte key item.
    std::optional<std::string> storedVaultKeyID() const;
    bool isVaultCreatedHere(const Vault& vault) const;
    // Whether the shared defaults ask for the next unlock through the account's copy.
    bool needsAccountUnlock() const;

    // vault.json opened with the passphrase; stores nothing. A missing or
    // undecodable file throws as the file system or decoder reports it; a
    // passphrase that does not open it is `mismatch`.
    Vault openLocalVault(std::string_view passphrase) const;
    // Replaces vault.json (atomically) and then the key item, in that order.
    void saveVault(const Vault& vault, const VaultFile& file) const;
    // Unlocks with the passphrase: through the account's copy while the
    // shared defaults hold "vaultNeedsAccountUnlock" (removed on success),
    // otherwise through vault.json.
    void unlock(std::string_view passphrase, std::stop_token stop = {}) const;
    // Opens the account's copy with the passphrase and makes it this
    // computer's vault.
    void unlockWithAccountVault(std::string_view passphrase, std::stop_token stop = {}) const;

    // ---- The account's copy ---------------------------------------------------------
    // Nothing when the account has none; `corruptAccountVault` when its blob
    // does not decode; service errors pass through.
    std::optional<AccountVault> accountVault(std::stop_token stop = {}) const;
    void uploadAccountVault(const Vault& vault, const VaultFile& file, std::int64_t baseVersion,
                            std::stop_token stop = {}) const;

    // ---- The store's copy (with store keys of the person's own) ----------------------
    // The store of the person's own keys, signed in or not: nothing without
    // such keys, or for a keeper made without a service client (one with no
    // account, such as the self-test's isolated keeper).
    std::shared_ptr<ObjectStore> accountStore() const;
    // What that store holds of the vault; nothing when no store plays the
    // account. Store failures throw as the store reports them.
    std::optional<StoreVaultRead> storeVault() const;
    // Opens the store's copy with the passphrase and makes it this
    // computer's vault. `mismatch` for a wrong passphrase and
    // `damagedStoreCopy` for a copy that does not decode or seals another
    // vault than it names; nothing is written then.
    void unlockWithStoreCopy(std::string_view passphrase) const;

    // What a creation, restore or passphrase change left to do on the
    // service. The vault is already saved on this computer when the upload
    // fails; the caller retries it later with `retryUpload`.
    struct Saved {
        // The new vault's recovery key (creation only); shown once, never stored.
        std::string recoveryKey;
        // The account's copy could not be written: the error's sentence.
        std::optional<std::string> uploadError;
        // The version of the account's copy this computer may replace
        // (0: the account had none); nothing when no upload is owed.
        std::optional<std::int64_t> pendingBase;
        // The store's copy could not be written (the store failed, not a
        // condition): owed, written later only where no copy exists.
        bool storeCopyOwed = false;
        // The account's copy on the service now holds this vault's new file.
        bool uploaded = false;
    };

    // A new vault. Refused with `driveInUse` while the drive holds encrypted
    // files (here, or a catalogue in the store of the person's own keys), with
    // `accountHasVault` while the account has a copy other than `replacing`
    // (the one the person agreed to replace), with `storeHasVault` (or
    // `damagedStoreCopy`) while that store holds a copy, and with
    // `storeUnreadable` while it cannot be read: a vault made blind could
    // seal files for a drive that already has another. The store's copy is
    // written after the account is asked and before anything else, only
    // where none exists, so of two computers creating at once one wins and
    // the other keeps nothing.
    Saved createVault(std::string_view passphrase, const std::optional<AccountVault>& replacing,
                      std::stop_token stop = {}) const;
    // The vault of a recovery key. Refused with `badRecoveryKey` or
    // `wrongVault` (another vault than the account's copy names, or one that
    // does not open the store's catalogue) before anything is written. The
    // store's copy is re-sealed first, then this computer's.
    Saved restoreVault(std::string_view recoveryKey, std::string_view passphrase, std::stop_token stop = {}) const;
    // The vault of a recovery key that the store's copy names, taken as
    // this computer's with that copy's sealed file: it opens with the
    // drive's passphrase, as on the other computers, and the store is left
    // as it is. Where no store keeps a copy, the account's copy on the
    // service (signed in) is taken the same way. False, with nothing
    // written, where that does not fit (no copy anywhere, or a damaged
    // store copy): a restore with a new passphrase is then the way. Refused
    // with `badRecoveryKey`, or `wrongVault` when the store's copy or
    // catalogue is another vault's, or the account's copy names another
    // vault.
    bool adoptStoreVault(std::string_view recoveryKey) const;
    // Seals this computer's vault with a new passphrase; the account's copy
    // follows only when it holds the same vault (or there is none). The
    // store's copy is written first; a store failure then changes nothing.
    Saved changePassphrase(std::string_view current, std::string_view replacement, std::stop_token stop = {}) const;

    // This computer's vault and the file that seals it; nothing when
    // vault.json does not decode or the key item is not 32 bytes.
    std::optional<std::pair<Vault, VaultFile>> localVault() const;

    enum class Upload { uploaded, notNeeded, failed };
    // Brings this computer's vault to the account: uploads it when the account
    // has no copy, or when its copy is still at `pendingBase` (the version
    // this computer was allowed to replace) and differs. Never replaces a
    // copy that changed meanwhile. Failures are reported, not thrown.
    Upload retryUpload(const Vault& vault, const VaultFile& file, std::optional<std::int64_t> pendingBase,
                       std::stop_token stop = {}) const;
    // Writes this computer's vault to the store when the store has no copy
    // yet (a creation that could not reach the store); never replaces one.
    Upload retryStoreCopy(const Vault& vault, const VaultFile& file) const;

    // ---- The drive -------------------------------------------------------------------
    // The main drive's catalogue has an uploaded or deleting entry, or
    // config.json lists a file with "encryption".
    bool driveHoldsEncryptedFiles() const;
    // Whether the vault opens chunk 0 of the first encrypted file config.json
    // lists with a "url" (one ranged GET): nothing when that cannot be tested.
    std::optional<bool> vaultOpensDrive(const Vault& vault, std::stop_token stop = {}) const;

  private:
    Saved saveThenUpload(const Vault& vault, const VaultFile& file, std::optional<std::int64_t> base,
                         std::stop_token stop) const;
    VaultFile seal(const Vault& vault, std::string_view passphrase) const;
    // Writes the store's copy of `vault` over what the store holds now,
    // re-reading after a lost condition; `mayReplace` decides from what was
    // read (false: leave the store as it is).
    void writeStoreCopy(ObjectStore& store, const Vault& vault, const VaultFile& file,
                        const std::function<bool(const StoreVaultRead&)>& mayReplace) const;

    Places places_;
    std::shared_ptr<TarnuAPI> api_;
    std::uint32_t iterations_;
};

// Bytes of chunk 0 of a stored file of `size` bytes cut in `chunkSize`
// chunks: [0, min(chunkSize, size) + 28). Nothing for an empty file or a
// chunk size below 1.
std::optional<std::uint64_t> firstChunkStoredLength(std::uint64_t size, std::int64_t chunkSize);

}  // namespace tarnu
