/*
 * Makes real share links from the personal drive's catalogue and the first saved collection,
 * checks them against the service's list, and turns links off by id. startShareSelfTest chooses
 * between the two reports, runs the chosen one on a detached worker, writes its lines to the log
 * and quits the application. The self-test gathers its cases first, then makes one link per case,
 * then compares the ids it made with the owner's list. A refused request becomes a FAIL line, so
 * later steps still run. The self-test revokes nothing itself; its last line gives the ids a
 * revoke run needs.
 */
#include "Tarnu/Share/ShareSelfTest.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <algorithm>
#include <thread>
#include <unordered_set>

#include "SearchIndex/SearchIndex.h"
#include "Tarnu/Launcher/CollectionSearch.h"
#include "Tarnu/Share/ShareSheetModel.h"
#include "Tarnu/Store/DriveSearch.h"
#include "Tarnu/Store/FinderRequest.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/TarnuService.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu {
namespace {

// One link to make. The label names it in the report, and an empty limit means the link has no
// download limit.
struct Case {
    std::string label;
    std::string title;
    std::vector<ShareBuilder::Selection::File> files;
    std::optional<std::int64_t> limit;
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The separator goes before each part but the first, so {"a", "b"} with ", " gives "a, b" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? std::string(separator) : std::string()) + parts[i];
    return text;
}

}  // namespace

// The "#" itself stays, so the report still shows that a fragment was there: "abc#xyz" becomes
// "abc#…". Text without "#" comes back unchanged.
std::string withoutFragment(const std::string& link) {
    const auto hash = link.find('#');
    return hash == std::string::npos ? link : link.substr(0, hash + 1) + "\u2026";
}

// Borrows the key, catalogue and MIME lookups from the sheet's own services, so the test reads
// what the sheet reads; the API is the caller's. Labels and collections are loaded when the report
// asks for them, not here.
ShareSelfTestContext ShareSelfTestContext::standard(std::shared_ptr<TarnuAPI> api) {
    ShareSelfTestContext context;
    context.api = std::move(api);
    const auto services = ShareSheetModel::Services::standard();
    context.masterKey = services.masterKey;
    context.catalog = services.catalog;
    context.typeOf = services.typeOf;
    context.drives = [] { return localDrives(); };
    context.labels = [] { return DriveLabels::load().entries; };
    context.collections = [] { return Collections::load().items; };
    context.now = [] { return std::chrono::system_clock::now(); };
    return context;
}

// Returns early with a single reason when there is no session or no usable key. An unset api or
// masterKey is handled that way, but catalog, drives, labels, collections and now are called
// without a check and must be set.
std::vector<std::string> shareSelfTestReport(const ShareSelfTestContext& context) {
    std::vector<std::string> lines{"share-selftest:"};
    if (!context.api || !context.api->isSignedIn()) {
        lines.emplace_back("  not signed in");
        return lines;
    }
    const auto key = context.masterKey ? context.masterKey() : std::nullopt;
    // The length is checked before the bytes become a SymmetricKey; a stored item of another
    // length is reported as a locked vault.
    if (!key || key->size() != SymmetricKey::size) {
        lines.emplace_back("  vault locked");
        return lines;
    }
    const Vault vault{SymmetricKey(*key)};
    const PersonalKeyring keyring{vault};

    const DriveScope personal = DriveScope::main;
    const DriveCatalog catalog = context.catalog(personal);
    const DriveIndex index(catalog);
    std::vector<Case> cases;

    // Folder case: the folder with the least uploaded bytes among those with
    // at least two uploaded files below them.
    {
        // Points into catalog.entries, which stays unchanged for the whole report, so the pointer
        // remains valid until the entry is copied into the pick.
        const DriveEntry* best = nullptr;
        std::uint64_t bestTotal = 0;
        for (const auto& entry : catalog.entries) {
            if (entry.state != DriveEntry::State::folder) continue;
            std::size_t count = 0;
            std::uint64_t total = 0;
            // The comma keeps both updates under the one condition, so the count and the byte
            // total cover the same uploaded files.
            for (const auto& below : index.descendants(entry.fileId))
                if (below.state == DriveEntry::State::uploaded) ++count, total += below.size;
            if (count < 2) continue;
            // Totals of 300 bytes in two files, 120 in three and 50 in one select the 120: the
            // last folder was skipped for having fewer than two files. On equal totals the earlier
            // folder stays.
            if (!best || total < bestTotal) best = &entry, bestTotal = total;
        }
        // Stays false both when no folder qualified and when the selection was refused, for
        // example because another file in the folder is still uploading. Either way the FAIL line
        // is written.
        bool added = false;
        if (best) {
            try {
                auto selection = ShareBuilder::selection({{personal, {*best}, index}}, std::nullopt);
                cases.push_back({"folder", selection.title, std::move(selection.files), std::nullopt});
                added = true;
            } catch (const ShareBuilder::Refusal&) {
            }
        }
        if (!added) lines.emplace_back("  FAIL no folder with two uploaded files");
    }

    // Collection case, through the launcher's search over every local drive.
    {
        std::vector<DriveSearch::Source> sources;
        for (const auto& drive : context.drives())
            sources.push_back(
                {drive, drive == personal ? std::string("Tarnu") : drive.id.uppercased(), context.catalog(drive)});
        auto documents = DriveSearch::documents(sources, context.labels(), context.now());
        // Only the documents member is moved out; documents.found is still needed below to turn
        // search hits back into files.
        const SearchIndex search(std::move(documents.documents));
        const auto collections = context.collections();
        if (collections.empty()) {
            lines.emplace_back("  FAIL no collection saved");
        } else {
            const auto& first = collections.front();
            const auto files = LauncherModel::files(first.query, search, documents.found);
            try {
                // The hits may come from several drives. picks groups them by drive, and the
                // collection's own title replaces the derived one.
                auto selection = ShareBuilder::selection(ShareSheetModel::picks(files, context.catalog), first.title);
                cases.push_back({"collection", selection.title, std::move(selection.files), std::nullopt});
            } catch (const ShareBuilder::Refusal& refusal) {
                lines.push_back("  FAIL collection " + quoted(first.title) + ": " + refusal.what());
            }
        }
    }

    // Limit case: the smallest uploaded file, with a download limit of 1.
    {
        // Stays null when nothing is uploaded, and the case is then left out. The strict
        // comparison keeps the first of several equally small files.
        const DriveEntry* smallest = nullptr;
        for (const auto& entry : catalog.entries)
            if (entry.state == DriveEntry::State::uploaded && (!smallest || entry.size < smallest->size))
                smallest = &entry;
        if (smallest) {
            try {
                auto selection = ShareBuilder::selection({{personal, {*smallest}, index}}, std::nullopt);
                cases.push_back({"limit-1", selection.title, std::move(selection.files), 1});
            } catch (const ShareBuilder::Refusal&) {
            }
        }
    }

    // Holds ids of links the service really created. A case that fails adds none, so the
    // owner-list check below expects just the successful ones.
    std::vector<std::string> ids;
    for (const auto& each : cases) {
        try {
            // Made without a password and with the shortest expiry, one day, so a link that is not
            // revoked still runs out after 86400 seconds.
            auto made = ShareBuilder::makeShare(each.title, each.files, std::nullopt, ShareExpiry::day, each.limit,
                                                keyring, vault, context.typeOf);
            auto created = ShareBuilder::createLink(*context.api, made);
            // Recorded straight after creation, so the link is part of the list check and of the
            // final ids line.
            ids.push_back(created.share.id);
            lines.push_back(fmt::format("  ok   {}: {} ({} file(s), limit {})", each.label, quoted(each.title),
                                        each.files.size(), each.limit ? std::to_string(*each.limit) : "none"));
            // The fragment is the key to the files: it never reaches the log.
            lines.push_back("       " + withoutFragment(created.link));
        } catch (const std::exception& error) {
            lines.push_back("  FAIL " + each.label + ": " + error.what());
        }
    }

    try {
        const auto listed = TarnuService::listShares(*context.api);
        const std::unordered_set<std::string> made(ids.begin(), ids.end());
        std::size_t kept = 0;
        std::vector<std::string> titles;
        for (const auto& share : listed) {
            // The owner's other links are in the list as well; skipping them keeps the counts and
            // the printed titles to this run's links.
            if (!made.contains(share.id)) continue;
            ++kept;
            try {
                // The box is decoded, opened with the vault and parsed, which shows that the owner
                // can get the note back from what the service stored. The share is already counted
                // in kept, so a failure at any of these steps leaves titles one short.
                auto sealed = base64Decode(share.ownerBox);
                if (!sealed) continue;
                auto opened = vault.openMetadata(*sealed, labels::shareOwner);
                titles.push_back(nlohmann::json::parse(opened.begin(), opened.end()).get<ShareOwnerBox>().title);
            } catch (const std::exception&) {
                // A box that does not open counts against the line.
            }
        }
        // Both counts must match: kept shows that the service lists each link, titles that each
        // box opened. With three links made and listed but one box unreadable, kept is 3 and
        // titles 2, so the line says FAIL.
        const bool whole = kept == ids.size() && titles.size() == ids.size();
        lines.push_back(std::string("  ") + (whole ? "ok  " : "FAIL") + " owner list: " + joined(titles, ", "));
    } catch (const std::exception& error) {
        lines.push_back(std::string("  FAIL owner list: ") + error.what());
    }
    // Written even when listing failed, so the links made can still be turned off by id.
    lines.push_back("  ids " + joined(ids, ","));
    return lines;
}

// Each id has its own try block, so one that cannot be revoked does not stop those after it. The
// state printed is the one in the service's reply.
std::vector<std::string> shareRevokeReport(TarnuAPI& api, const std::vector<std::string>& ids) {
    std::vector<std::string> lines{"share-revoke:"};
    for (const auto& id : ids) {
        try {
            // One escaped path segment: an id can name no other endpoint.
            const auto share = TarnuService::revokeShare(api, id);
            lines.push_back("  ok   " + id + ": " + share.state);
        } catch (const std::exception& error) {
            lines.push_back("  FAIL " + id + ": " + error.what());
        }
    }
    return lines;
}

void startShareSelfTest(std::shared_ptr<TarnuAPI> api, std::optional<std::filesystem::path> container,
                        std::optional<std::vector<std::string>> revokeIds) {
    // The context is made here, on the main thread; the network work runs
    // on a worker that owns everything it touches.
    auto context = std::make_shared<ShareSelfTestContext>(ShareSelfTestContext::standard(api));
    // The shared context keeps the API alive for the detached thread, and the container and ids
    // are moved in, so nothing refers to this function's locals after it returns.
    std::thread([context, container = std::move(container), revokeIds = std::move(revokeIds)] {
        std::vector<std::string> lines;
        // An engaged optional selects the revoke report, even with an empty list of ids. That
        // report takes the API by reference, so a null one is caught here and yields no lines.
        if (revokeIds)
            lines = context->api ? shareRevokeReport(*context->api, *revokeIds) : std::vector<std::string>{};
        else
            lines = shareSelfTestReport(*context);
        // Without lines the log is not touched, so a log from an earlier run stays in place.
        if (container && !lines.empty()) {
            std::string text;
            for (const auto& line : lines) text += line + "\n";
            // A failed write is ignored: there is nowhere else to report.
            writeFileAtomically(*container / "app-probe.log", asBytes(text), 0600);
        }
        // Quitting comes after the write, so the log is complete by then. The call is queued to
        // the application's thread; if its event loop has not started yet, the call waits for it,
        // whereas a direct exit before then would have no effect.
        if (auto* application = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                application, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }).detach();
}

}  // namespace tarnu
