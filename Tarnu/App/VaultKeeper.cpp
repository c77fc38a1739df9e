#include "Tarnu/App/VaultKeeper.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/StoreJSON.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadRules.h"
#include "TarnuCore/Net/URL.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ObjectStore/RangeAttempt.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCrypto/Manifest.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view needsAccountUnlockKey = "vaultNeedsAccountUnlock";
constexpr std::string_view createdHereKey = "vaultCreatedHere";
// The upload engine's key-store item of the person's own object-store keys.
constexpr std::string_view storeKeysAccount = "r2-credentials";
// The main drive's catalogue in the store.
constexpr std::string_view mainCatalogKey = "manifest.enc";
// Writes of the store's copy that lose their condition are tried afresh this often.
constexpr int storeCopyAttempts = 3;
// How long the drive test waits for the stored chunk.
constexpr std::chrono::seconds driveTestTimeout{20};

std::string sentence(VaultError::Case kind, KeychainStatus status) {
    using Case = VaultError::Case;
    switch (kind) {
        case Case::keychain:
            return UploadRules::keychainRefusal(status);
        case Case::noContainer:
            return "Tarnu's shared folder isn't available.";
        case Case::mismatch:
            return "That passphrase doesn't match.";
        case Case::badRecoveryKey:
            return "That recovery key isn't valid. Check for typos.";
        case Case::wrongVault:
            return "That's a valid recovery key, but not for this drive. Nothing was changed.";
        case Case::driveInUse:
            return "Your drive already has files locked with your current vault. A new vault couldn't open them. Use "
                   "your recovery key instead.";
        case Case::accountHasVault:
            return "Your account already has a vault. Unlock it with your passphrase, or confirm replacing it.";
        case Case::corruptAccountVault:
            return "Your account's vault couldn't be read. Use your recovery key instead.";
        case Case::signInFirst:
            return "This computer was signed out. Sign in to Tarnu (Settings → Account), then unlock with your "
                   "current passphrase.";
        case Case::storeHasVault:
            return "This store already holds a Tarnu drive made on another computer. Unlock it with that drive's "
                   "passphrase or its recovery key.";
        case Case::damagedStoreCopy:
            return "The vault's copy in your object store is damaged, so no passphrase opens it. Use your recovery "
                   "key instead.";
        case Case::storeUnreadable:
            return "Your object store couldn't be read, so Tarnu can't tell whether it already holds your drive. No "
                   "vault was made: fix the store's keys or connection and start Tarnu again.";
    }
    return {};
}

SymmetricKey keyFrom(const Bytes& data) { return SymmetricKey(ByteView(data.data(), data.size())); }

// The store of the keys the upload engine keeps; nothing without them.
std::shared_ptr<ObjectStore> storeOfStoredKeys(const std::optional<fs::path>& container) {
    if (!container) return nullptr;
    auto item = SharedKeychain(container).read(storeKeysAccount);
    if (!item.data) return nullptr;
    return std::make_shared<R2Client>(json::parse(item.data->begin(), item.data->end()).get<R2Credentials>());
}

// Whether the vault opens the catalogue the store holds; true when it holds none.
bool opensStoreCatalogue(ObjectStore& store, const Vault& vault) {
    auto stored = store.getObject(std::string(mainCatalogKey), std::nullopt);
    if (stored.kind != StoredObject::Kind::found) return true;
    try {
        Manifest::openJSON(stored.data, vault);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

VaultError::VaultError(Case kind, KeychainStatus status)
    : std::runtime_error(sentence(kind, status)), kind_(kind), status_(status) {}

VaultState readVaultState(const std::optional<fs::path>& container) {
    if (!container) return VaultState::none;
    std::error_code error;
    if (!fs::exists(*container / "vault.json", error)) return VaultState::none;
    auto key = SharedKeychain(container).read(personalKeyAccount);
    return key.data && key.data->size() == SymmetricKey::size ? VaultState::unlocked : VaultState::locked;
}

std::optional<std::uint64_t> firstChunkStoredLength(std::uint64_t size, std::int64_t chunkSize) {
    if (size == 0 || chunkSize < 1) return std::nullopt;
    return ChunkLayout(size, chunkSize).ciphertextRange(0).upper;
}

VaultKeeper::VaultKeeper(Places places, std::shared_ptr<TarnuAPI> api, std::uint32_t iterations)
    : places_(std::move(places)), api_(std::move(api)), iterations_(iterations) {
    if (!places_.store) places_.store = [container = places_.container] { return storeOfStoredKeys(container); };
}

// Read afresh: the session may have been stored by another program since.
bool VaultKeeper::isSignedIn() const { return api_ && api_->session(true).has_value(); }

std::optional<fs::path> VaultKeeper::vaultFileURL() const {
    if (!places_.container) return std::nullopt;
    return *places_.container / "vault.json";
}

std::optional<std::string> VaultKeeper::storedVaultKeyID() const {
    auto key = SharedKeychain(places_.container).read(personalKeyAccount);
    if (!key.data || key.data->size() != SymmetricKey::size) return std::nullopt;
    return Vault(keyFrom(*key.data)).keyID();
}

bool VaultKeeper::isVaultCreatedHere(const Vault& vault) const {
    if (!places_.ownDefaults) return false;
    auto stored = SharedDefaults(*places_.ownDefaults).getString(createdHereKey);
    return stored && *stored == vault.keyID();
}

bool VaultKeeper::needsAccountUnlock() const {
    if (!places_.container) return false;
    return SharedDefaults(*places_.container).getBool(needsAccountUnlockKey).value_or(false);
}

VaultFile VaultKeeper::seal(const Vault& vault, std::string_view passphrase) const {
    return vault.seal(passphrase, iterations_);
}

Vault VaultKeeper::openLocalVault(std::string_view passphrase) const {
    auto location = vaultFileURL();
    if (!location) throw VaultError(VaultError::Case::noContainer);
    std::error_code error;
    auto bytes = readFile(*location, error);
    if (!bytes) throw std::system_error(error, "vault.json");
    VaultFile file = json::parse(bytes->begin(), bytes->end()).get<VaultFile>();
    try {
        return Vault::open(file, passphrase);
    } catch (const std::exception&) {
        throw VaultError(VaultError::Case::mismatch);
    }
}

void VaultKeeper::saveVault(const Vault& vault, const VaultFile& file) const {
    auto location = vaultFileURL();
    if (!location) throw VaultError(VaultError::Case::noContainer);
    fs::create_directories(location->parent_path());
    // The sealed file goes first: a computer that stops in between has the new
    // file and no key (locked), never a key without the file that seals it.
    if (auto error = writeFileAtomically(*location, asBytes(json(file).dump()), 0600))
        throw std::system_error(error, location->string());
    SharedKeychain keychain(places_.container);
    auto status = keychain.write(vault.masterKey().bytes(), personalKeyAccount);
    if (status != KeychainStatusCode::success) {
        // The old key no longer matches vault.json: leave this computer
        // locked rather than holding a key its vault file does not seal.
        keychain.remove(keychain.query(personalKeyAccount));
        throw VaultError(VaultError::Case::keychain, status);
    }
}

void VaultKeeper::unlock(std::string_view passphrase, std::stop_token stop) const {
    if (needsAccountUnlock()) {
        if (!isSignedIn()) throw VaultError(VaultError::Case::signInFirst);
        unlockWithAccountVault(passphrase, stop);
        SharedDefaults(*places_.container).remove(needsAccountUnlockKey);
        return;
    }
    Vault vault = openLocalVault(passphrase);
    auto status = SharedKeychain(places_.container).write(vault.masterKey().bytes(), personalKeyAccount);
    if (status != KeychainStatusCode::success) throw VaultError(VaultError::Case::keychain, status);
}

void VaultKeeper::unlockWithAccountVault(std::string_view passphrase, std::stop_token stop) const {
    auto copy = accountVault(stop);
    if (!copy) throw TarnuAPI::ServiceError::refused(404, "no_vault", "Your account has no vault yet.");
    std::optional<Vault> vault;
    try {
        vault = Vault::open(copy->file, passphrase);
    } catch (const std::exception&) {
        throw VaultError(VaultError::Case::mismatch);
    }
    if (vault->keyID() != copy->keyID) throw VaultError(VaultError::Case::corruptAccountVault);
    saveVault(*vault, copy->file);
}

std::optional<AccountVault> VaultKeeper::accountVault(std::stop_token stop) const {
    if (!api_) throw TarnuAPI::ServiceError::signedOut();
    auto answer = api_->vault(stop);
    if (!answer) return std::nullopt;
    AccountVaultBlob blob;
    try {
        blob = json::parse(answer->blob).get<AccountVaultBlob>();
    } catch (const json::exception&) {
        throw VaultError(VaultError::Case::corruptAccountVault);
    }
    return AccountVault{answer->version, blob.keyID, blob.file, answer->updatedBy};
}

void VaultKeeper::uploadAccountVault(const Vault& vault, const VaultFile& file, std::int64_t baseVersion,
                                     std::stop_token stop) const {
    if (!api_) throw TarnuAPI::ServiceError::signedOut();
    api_->putVault(json(AccountVaultBlob{file, vault.keyID()}).dump(), baseVersion, stop);
}

VaultKeeper::Saved VaultKeeper::saveThenUpload(const Vault& vault, const VaultFile& file,
                                               std::optional<std::int64_t> base, std::stop_token stop) const {
    // This computer keeps the vault whatever the service says: an upload that
    // fails is owed and retried, the vault is never lost with it.
    saveVault(vault, file);
    Saved saved;
    if (!base) return saved;
    try {
        uploadAccountVault(vault, file, *base, stop);
        saved.uploaded = true;
    } catch (const std::exception& error) {
        saved.uploadError = error.what();
        saved.pendingBase = base;
    }
    return saved;
}

VaultKeeper::Saved VaultKeeper::createVault(std::string_view passphrase, const std::optional<AccountVault>& replacing,
                                            std::stop_token stop) const {
    if (driveHoldsEncryptedFiles()) throw VaultError(VaultError::Case::driveInUse);
    if (!places_.container) throw VaultError(VaultError::Case::noContainer);
    auto store = accountStore();
    // A store that cannot be asked may hold another computer's drive: a
    // vault made now would seal files nobody else can open (wrong keys
    // read as a store that cannot be reached).
    if (store) {
        try {
            auto read = StoreVaultCopies::read(*store);
            if (read.kind == StoreVaultRead::Kind::found) throw VaultError(VaultError::Case::storeHasVault);
            if (read.kind == StoreVaultRead::Kind::damaged) throw VaultError(VaultError::Case::damagedStoreCopy);
            // A catalogue without a copy is a drive made before copies were
            // kept: a new vault could not open it.
            if (store->headObject(std::string(mainCatalogKey))) throw VaultError(VaultError::Case::driveInUse);
        } catch (const VaultError&) {
            throw;
        } catch (const std::exception&) {
            throw VaultError(VaultError::Case::storeUnreadable);
        }
    }
    // The account is asked before the store's copy is written: a refusal
    // there must leave no copy of a vault that nobody keeps.
    std::optional<std::int64_t> base;
    if (isSignedIn()) {
        auto copy = accountVault(stop);
        if (!copy)
            base = 0;
        else if (replacing && *copy == *replacing)
            base = copy->version;
        else
            throw VaultError(VaultError::Case::accountHasVault);
    }
    Vault vault = Vault::generate();
    VaultFile file = seal(vault, passphrase);
    bool storeCopyOwed = store != nullptr;
    if (store) {
        // The drive's copy first, and only where none exists: of two
        // computers creating a vault at once, the one that loses keeps nothing.
        try {
            StoreVaultCopies::write(*store, StoreVaultCopy{vault.keyID(), file}, std::nullopt);
            storeCopyOwed = false;
        } catch (const WriteConflict&) {
            throw VaultError(VaultError::Case::storeHasVault);
        } catch (const std::exception&) {
        }
    }
    Saved saved = saveThenUpload(vault, file, base, stop);
    saved.storeCopyOwed = storeCopyOwed;
    if (places_.ownDefaults) {
        // The vault is saved already: a mark that cannot be written must not
        // keep its recovery key from being shown.
        try {
            fs::create_directories(*places_.ownDefaults);
            SharedDefaults(*places_.ownDefaults).setString(createdHereKey, vault.keyID());
        } catch (const std::exception&) {
        }
    }
    saved.recoveryKey = vault.recoveryKey();
    return saved;
}

VaultKeeper::Saved VaultKeeper::restoreVault(std::string_view recoveryKey, std::string_view passphrase,
                                             std::stop_token stop) const {
    std::optional<Vault> vault;
    try {
        vault = Vault::fromRecoveryKey(recoveryKey);
    } catch (const std::exception&) {
        throw VaultError(VaultError::Case::badRecoveryKey);
    }
    std::optional<AccountVault> copy;
    const auto store = accountStore();
    auto otherVault = [&](const StoreVaultRead& read) {
        return read.kind == StoreVaultRead::Kind::found && read.copy->keyID != vault->keyID();
    };
    if (isSignedIn()) {
        copy = accountVault(stop);
        if (copy && copy->keyID != vault->keyID()) throw VaultError(VaultError::Case::wrongVault);
    }
    if (store) {
        // A damaged copy names no vault: the store's catalogue still tells.
        if (otherVault(StoreVaultCopies::read(*store)) || !opensStoreCatalogue(*store, *vault))
            throw VaultError(VaultError::Case::wrongVault);
    }
    if (vaultOpensDrive(*vault, stop) == false) throw VaultError(VaultError::Case::wrongVault);
    VaultFile file = seal(*vault, passphrase);
    if (store)
        writeStoreCopy(*store, *vault, file, [&](const StoreVaultRead& read) {
            if (otherVault(read)) throw VaultError(VaultError::Case::wrongVault);
            return true;
        });
    std::optional<std::int64_t> base;
    if (isSignedIn()) base = copy ? copy->version : 0;
    return saveThenUpload(*vault, file, base, stop);
}

VaultKeeper::Saved VaultKeeper::changePassphrase(std::string_view current, std::string_view replacement,
                                                 std::stop_token stop) const {
    Vault vault = openLocalVault(current);
    VaultFile file = seal(vault, replacement);
    // The store's copy first: other computers open the drive with the
    // passphrase it holds. A copy of another vault stays as it is.
    // A write the store's copy was allowed comes back only once it is written.
    bool storeCopyWritten = false;
    if (auto store = accountStore())
        writeStoreCopy(*store, vault, file, [&](const StoreVaultRead& read) {
            storeCopyWritten = read.kind != StoreVaultRead::Kind::found || read.copy->keyID == vault.keyID();
            return storeCopyWritten;
        });
    std::optional<std::int64_t> base;
    if (isSignedIn()) {
        auto copy = accountVault(stop);
        if (!copy)
            base = 0;
        else if (copy->keyID == vault.keyID())
            base = copy->version;
        // The account holds another vault: only this computer's file changes.
    }
    Saved saved = saveThenUpload(vault, file, base, stop);
    // Without a sign-in the store's copy is the account's: it changed too.
    if (!base) saved.uploaded = saved.uploaded || storeCopyWritten;
    return saved;
}

std::optional<std::pair<Vault, VaultFile>> VaultKeeper::localVault() const {
    auto location = vaultFileURL();
    if (!location) return std::nullopt;
    auto document = StoreFiles::readJSON(*location);
    if (!document) return std::nullopt;
    VaultFile file;
    try {
        file = document->get<VaultFile>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
    auto key = SharedKeychain(places_.container).read(personalKeyAccount);
    if (!key.data || key.data->size() != SymmetricKey::size) return std::nullopt;
    return std::make_pair(Vault(keyFrom(*key.data)), std::move(file));
}

VaultKeeper::Upload VaultKeeper::retryUpload(const Vault& vault, const VaultFile& file,
                                             std::optional<std::int64_t> pendingBase, std::stop_token stop) const {
    try {
        auto copy = accountVault(stop);
        if (!copy) {
            uploadAccountVault(vault, file, 0, stop);
            return Upload::uploaded;
        }
        // Replace only the copy this computer was allowed to replace, and only
        // while it is still that copy: another computer's newer vault stays.
        if (!pendingBase || copy->version != *pendingBase) return Upload::notNeeded;
        if (copy->keyID == vault.keyID() && copy->file == file) return Upload::notNeeded;
        uploadAccountVault(vault, file, copy->version, stop);
        return Upload::uploaded;
    } catch (const std::exception&) {
        return Upload::failed;
    }
}

std::shared_ptr<ObjectStore> VaultKeeper::accountStore() const {
    // Without a service client the keeper has no account at all (the
    // developer self-test's isolated keeper): no copy is read or written.
    // Signed in or not, files kept with store keys of the person's own go
    // to that store, so the vault that seals them is kept there too.
    if (!api_) return nullptr;
    try {
        return places_.store();
    } catch (const std::exception&) {
        // Keys that give no store are no store to keep a copy in.
        return nullptr;
    }
}

std::optional<StoreVaultRead> VaultKeeper::storeVault() const {
    auto store = accountStore();
    if (!store) return std::nullopt;
    return StoreVaultCopies::read(*store);
}

void VaultKeeper::unlockWithStoreCopy(std::string_view passphrase) const {
    auto read = storeVault();
    if (!read || read->kind == StoreVaultRead::Kind::missing)
        throw std::runtime_error("The store holds no vault to unlock.");
    if (read->kind == StoreVaultRead::Kind::damaged) throw VaultError(VaultError::Case::damagedStoreCopy);
    std::optional<Vault> vault;
    try {
        vault = Vault::open(read->copy->file, passphrase);
    } catch (const TarnuCryptoError& error) {
        // The digest held, so a file that cannot be read was written so.
        if (error.code() == TarnuCryptoError::Code::wrongPassphrase) throw VaultError(VaultError::Case::mismatch);
        throw VaultError(VaultError::Case::damagedStoreCopy);
    }
    if (vault->keyID() != read->copy->keyID) throw VaultError(VaultError::Case::damagedStoreCopy);
    saveVault(*vault, read->copy->file);
}

bool VaultKeeper::adoptStoreVault(std::string_view recoveryKey) const {
    std::optional<Vault> vault;
    try {
        vault = Vault::fromRecoveryKey(recoveryKey);
    } catch (const std::exception&) {
        throw VaultError(VaultError::Case::badRecoveryKey);
    }
    // Signed in, the account's copy must not name another vault; the
    // service gets this one later where it has none.
    std::optional<AccountVault> account;
    if (isSignedIn()) {
        account = accountVault();
        if (account && account->keyID != vault->keyID()) throw VaultError(VaultError::Case::wrongVault);
    }
    if (const auto store = accountStore()) {
        const auto read = StoreVaultCopies::read(*store);
        // Only the recovery key opens a damaged copy's vault, sealed anew.
        if (read.kind == StoreVaultRead::Kind::damaged) return false;
        if (read.kind == StoreVaultRead::Kind::found) {
            if (read.copy->keyID != vault->keyID() || !opensStoreCatalogue(*store, *vault))
                throw VaultError(VaultError::Case::wrongVault);
            saveVault(*vault, read.copy->file);
            return true;
        }
    }
    // The account's copy, which the service keeps for the person's other
    // computers, is this very vault: taken as it is, it opens here with
    // their passphrase, and the service is left as it is.
    if (!account) return false;
    saveVault(*vault, account->file);
    return true;
}

void VaultKeeper::writeStoreCopy(ObjectStore& store, const Vault& vault, const VaultFile& file,
                                 const std::function<bool(const StoreVaultRead&)>& mayReplace) const {
    for (int attempt = 1;; ++attempt) {
        auto read = StoreVaultCopies::read(store);
        if (!mayReplace(read)) return;
        std::optional<std::string> tag;
        if (read.kind != StoreVaultRead::Kind::missing) {
            if (!read.etag)
                throw std::runtime_error("The store gave no entity tag for the vault's copy, so it was left as it is.");
            tag = read.etag;
        }
        try {
            StoreVaultCopies::write(store, StoreVaultCopy{vault.keyID(), file}, tag);
            return;
        } catch (const WriteConflict&) {
            if (attempt == storeCopyAttempts) throw;
        }
    }
}

VaultKeeper::Upload VaultKeeper::retryStoreCopy(const Vault& vault, const VaultFile& file) const {
    try {
        auto store = accountStore();
        if (!store || StoreVaultCopies::read(*store).kind != StoreVaultRead::Kind::missing) return Upload::notNeeded;
        StoreVaultCopies::write(*store, StoreVaultCopy{vault.keyID(), file}, std::nullopt);
        return Upload::uploaded;
    } catch (const WriteConflict&) {
        // Another computer's copy came first; it stays.
        return Upload::notNeeded;
    } catch (const std::exception&) {
        return Upload::failed;
    }
}

bool VaultKeeper::driveHoldsEncryptedFiles() const {
    if (places_.container) {
        if (auto document = StoreFiles::readJSON(*places_.container / "Drive" / "catalog.json")) {
            try {
                auto catalog = DriveCatalog::decode(*document);
                for (const auto& entry : catalog.entries)
                    if (entry.state == DriveEntry::State::uploaded || entry.state == DriveEntry::State::deleting)
                        return true;
            } catch (const std::exception&) {
                // An unreadable catalogue counts as one without entries.
            }
        }
    }
    auto config = StoreFiles::readJSON(places_.sourceDir / "config.json");
    if (!config || !config->is_object()) return false;
    auto files = config->find("files");
    if (files == config->end() || !files->is_array()) return false;
    return std::any_of(files->begin(), files->end(),
                       [](const json& file) { return file.is_object() && file.contains("encryption"); });
}

std::optional<bool> VaultKeeper::vaultOpensDrive(const Vault& vault, std::stop_token stop) const {
    auto config = StoreFiles::readJSON(places_.sourceDir / "config.json");
    if (!config || !config->is_object()) return std::nullopt;

    // The application's reading of the file: "files" with a "size" each, and
    // "url" and "encryption" where present; anything else breaks the reading.
    struct Candidate {
        std::uint64_t size;
        std::string url;
        UUID fileId;
        std::int64_t chunkSize;
    };
    std::optional<Candidate> first;
    try {
        const auto& files = config->at("files");
        if (!files.is_array()) return std::nullopt;
        for (const auto& entry : files) {
            const auto& size = entry.at("size");
            if (!size.is_number_unsigned()) return std::nullopt;
            std::optional<std::string> url;
            if (auto found = entry.find("url"); found != entry.end() && !found->is_null())
                url = found->get<std::string>();
            std::optional<std::pair<UUID, std::int64_t>> encryption;
            if (auto found = entry.find("encryption"); found != entry.end() && !found->is_null()) {
                auto fileId = UUID::parse(found->at("fileId").get<std::string>());
                if (!fileId || !found->at("chunkSize").is_number_integer()) return std::nullopt;
                encryption.emplace(*fileId, found->at("chunkSize").get<std::int64_t>());
            }
            if (!first && url && encryption)
                first = Candidate{size.get<std::uint64_t>(), *url, encryption->first, encryption->second};
        }
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!first || !parseURL(first->url)) return std::nullopt;
    auto length = firstChunkStoredLength(first->size, first->chunkSize);
    if (!length) return std::nullopt;

    HTTPRequest request;
    request.url = first->url;
    request.timeout = driveTestTimeout;
    request.headers.emplace_back("Range", "bytes=0-" + std::to_string(*length - 1));
    auto attempt = RangeAttempt::make();
    attempt->start(std::move(request), HTTPSession::shared(), *length);
    std::stop_callback cancel(stop, [&] {
        if (auto task = attempt->task()) task->cancel();
    });
    // A server that ignores the range would send the whole object: stop it at
    // its head instead of reading it to the end.
    RangeAttempt::firstHeaders({attempt}, std::nullopt);
    auto head = attempt->response();
    if (!head || head->status != 206) {
        if (auto task = attempt->task()) task->cancel();
        attempt->waitDone();
        return std::nullopt;
    }
    attempt->waitDone();
    if (attempt->failure() || attempt->received() != *length) return std::nullopt;
    try {
        ChunkCipher cipher(vault.fileKey(first->fileId), first->fileId, ChunkLayout(first->size, first->chunkSize));
        cipher.open(attempt->body(), 0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tarnu
