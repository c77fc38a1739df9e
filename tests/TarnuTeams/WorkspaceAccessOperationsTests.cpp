/*
 * Drives WorkspaceDrives against a scripted access backend and a recording mounter, and checks
 * what the model shows after access changes, copies and work that makes a drive private. The
 * fixture builds a model for a team with the backend attached, or for the personal workspace with
 * none. Answers arrive through callbacks, so a test starts a call, runs the main thread until the
 * answer lands, then compares the last error, the access states, the recorded changes and the
 * count of backend reads. Scripted answers are set under the backend's lock ahead of the step that
 * reads them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Tarnu/Teams/WorkspaceDrives.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCrypto/Vault.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/InMemoryObjectStore.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

// The parsed optional is dereferenced unchecked, so this text has to stay a well-formed UUID.
const UUID accessId = *UUID::parse("00000000-0000-4000-8000-00000000aaaa");
// The id matches the one model() gives to setMyID, which is how the drives tell this person apart
// and drop them from the chosen people of a copy.
const DrivePerson me{"me", "me@x.co", DriveRole::editor};
const DrivePerson you{"you", "you@x.co", DriveRole::viewer};
const DrivePerson them{"them", "them@x.co", DriveRole::editor};

// Member order matters: the mounter is built from the folder's path, and the open drive is created
// inside the workspace, so each must be declared after what it uses.
struct WorkspaceAccessOperationsTest : ::testing::Test {
    TemporaryFolder folder;
    RecordingMounter mounter{folder.path() / "source"};
    TeamWorkspace team{.id = "team_7", .name = "Design", .role = Role::owner};
    std::shared_ptr<FakeAccess> backend = std::make_shared<FakeAccess>();
    // What the drive list opens: a workspace whose list holds an open drive.
    Workspace workspace{std::make_shared<InMemoryObjectStore>(), Vault::generate()};
    DriveInfo open = workspace.create("Open", DriveInfo::Date(std::chrono::seconds(5000)));
    // Built as a plain value and never created in the workspace, unlike the open drive, so copies
    // of it are expected to go through the backend.
    const DriveInfo closed = drive(3, "Closed", accessId);

    // With no team the backend is left unattached, which makes the model a personal one. The drive
    // list is set by hand, so no listing has to be awaited first.
    std::unique_ptr<WorkspaceDrives> model(std::optional<TeamWorkspace> of) {
        auto drives = std::make_unique<WorkspaceDrives>(
            mounter, SharedDefaults(folder.path()), of,
            [this](std::stop_token) -> std::optional<Workspace> { return workspace; });
        drives->setMyID([] { return std::optional<std::string>("me"); });
        if (of) drives->setAccessBackend(backend);
        drives->setList(DriveList({DriveInfo::main("Tarnu"), open, closed}));
        return drives;
    }
    // A team list that knows the closed drive private to me and you.
    std::unique_ptr<WorkspaceDrives> loaded() {
        {
            std::lock_guard guard(backend->lock);
            backend->states = {{closed.id, restrictedTo({me, you})}};
        }
        auto drives = model(team);
        bool done = false;
        // This first load already counts as a backend read, so tests take their baseline of
        // backend->calls after loaded() returns.
        drives->loadAccess([&] { done = true; });
        EXPECT_TRUE(runUntil([&] { return done; }));
        return drives;
    }
    // Starts a call and waits for its answer. An empty result means that no answer came, which is
    // why a T that is itself optional ends up nested: the outer level says "answered", the inner
    // one holds the value. Draining afterwards lets work queued behind the answer finish before
    // the caller compares counts.
    template <typename T, typename Start>
    std::optional<T> run(Start start) {
        std::optional<T> got;
        start([&](T result) { got = std::move(result); });
        EXPECT_TRUE(runUntil([&] { return got.has_value(); }));
        drain();
        return got;
    }
    // Hands over the recorded changes and leaves the list empty, so a caller sees just what was
    // recorded since the previous call.
    std::vector<std::string> changes() {
        std::lock_guard guard(backend->lock);
        return std::exchange(backend->changes, {});
    }
    // The function given here throws in place of a successful change, and it stays in force until
    // replaced. An empty function lets changes succeed again.
    void failChangesWith(std::function<void()> fail) {
        std::lock_guard guard(backend->lock);
        backend->changeFailure = std::move(fail);
    }
};

// Each change goes to the backend with the team, clears an earlier text and
// reloads the access states; a refusal says why and reloads nothing; a
// cancelled call answers false and leaves the earlier text.
TEST_F(WorkspaceAccessOperationsTest, AccessChangesReloadOnSuccessAndReportRefusals) {
    auto drives = loaded();
    struct Case {
        std::string call;
        std::function<void(WorkspaceDrives::Answer)> start;
    };
    // The call text is what the backend is expected to record. Adding them and you, for instance,
    // is one change for two people, "add 2 Closed".
    const std::vector<Case> cases = {
        {"add 2 Closed",
         [&](auto done) {
             drives->addPeople({them, you}, closed, done);
         }},
        {"role you editor Closed",
         [&](auto done) { drives->setRole(DriveRole::editor, you, closed, [done] { done(true); }); }},
        {"remove you Closed", [&](auto done) { drives->removePerson(you, closed, done); }},
        {"new key Closed", [&](auto done) { drives->makeNewKey(closed, done); }},
    };
    for (const auto& c : cases) {
        // The completion of setRole carries no result, so its case wraps it to answer true
        // whatever happened. After a failure the expected answer !answers is therefore true for
        // the role case and false for the other three.
        const bool answers = !c.call.starts_with("role");
        drives->setLastError(std::string("earlier"));
        int reads = backend->calls;
        EXPECT_EQ(run<bool>(c.start), true) << c.call;
        EXPECT_EQ(changes(), std::vector<std::string>{c.call});
        EXPECT_EQ(backend->calls, reads + 1) << c.call;
        EXPECT_FALSE(drives->lastError()) << c.call;

        failChangesWith([] { throw std::runtime_error("The service refused the change."); });
        // Taken again after the successful reload. The comparison at the end of the loop uses this
        // value, so it covers the refused and the cancelled call together: neither may read the
        // states again.
        reads = backend->calls;
        EXPECT_EQ(run<bool>(c.start), !answers) << c.call;
        EXPECT_EQ(drives->lastError(), "The service refused the change.") << c.call;
        // A refused change is still recorded, because the backend notes the call before it fails.
        EXPECT_EQ(changes(), std::vector<std::string>{c.call});

        // The refusal replaced the text, so it is put back to show that cancelling leaves it
        // alone.
        drives->setLastError(std::string("earlier"));
        failChangesWith([] { throw CancellationError(); });
        EXPECT_EQ(run<bool>(c.start), !answers) << c.call;
        EXPECT_EQ(drives->lastError(), "earlier") << c.call;
        EXPECT_EQ(backend->calls, reads) << c.call;
        failChangesWith({});
        // Drops what the cancelled call recorded; otherwise the next case would find two entries
        // where it expects one.
        changes();
    }
    // You is still listed although "remove you" succeeded: the backend keeps answering its
    // scripted states, and the model shows what it read rather than working out the change itself.
    EXPECT_EQ(drives->access().at(closed.id), restrictedTo({me, you}));
}

// The personal workspace has no backend: the access operations answer at
// once and change nothing, and a copy is the workspace's own.
TEST_F(WorkspaceAccessOperationsTest, ThePersonalWorkspaceAsksNoBackend) {
    auto drives = model(std::nullopt);
    drives->setLastError(std::string("earlier"));
    {
        // A size is ready on the backend although this model isn't attached to it, so an answer of
        // 42 below would show that the backend had been asked. The team model later gets this same
        // value.
        std::lock_guard guard(backend->lock);
        backend->size = 42;
    }
    EXPECT_EQ(run<std::optional<std::int64_t>>([&](auto done) { drives->copySize(closed, done); }),
              std::optional<std::optional<std::int64_t>>(std::in_place, std::nullopt));
    EXPECT_EQ(run<bool>([&](auto done) { drives->addPeople({you}, closed, done); }), false);
    EXPECT_EQ(run<bool>([&](auto done) { drives->removePerson(you, closed, done); }), false);
    EXPECT_EQ(run<bool>([&](auto done) { drives->makeNewKey(closed, done); }), false);
    bool roleDone = false;
    drives->setRole(DriveRole::viewer, you, closed, [&] { roleDone = true; });
    // Checked without running the main thread, so the completion has to be called before setRole
    // returns.
    EXPECT_TRUE(roleDone);
    drives->makePrivate(open, {you});
    EXPECT_TRUE(drives->restrictingHere().empty());
    EXPECT_EQ(drives->lastError(), "earlier");
    EXPECT_TRUE(changes().empty());

    EXPECT_EQ(run<bool>([&](auto done) { drives->fork(open, "Open copy", std::nullopt, done); }), true);
    EXPECT_TRUE(changes().empty());
    const auto listed = drives->drives();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                            [&](const DriveInfo& d) { return d.name == "Open copy" && d.forkedFrom == open.id; }));
    // Stops the test here if nothing was mounted, since back() on an empty list is undefined.
    ASSERT_FALSE(mounter.connected.empty());
    // A personal drive is mounted under its bare name, while a team's drive gets the team's name
    // added, as in "Copy 1 (Design)".
    EXPECT_EQ(mounter.connected.back().name, "Open copy");

    // In a team the size comes from the backend.
    auto teamDrives = loaded();
    EXPECT_EQ(run<std::optional<std::int64_t>>([&](auto done) { teamDrives->copySize(closed, done); }),
              std::optional<std::optional<std::int64_t>>(std::optional<std::int64_t>(42)));
    // A size the backend fails to give is no size; the last error stays.
    {
        std::lock_guard guard(backend->lock);
        backend->sizeFailure = "The service isn't answering.";
    }
    EXPECT_EQ(run<std::optional<std::int64_t>>([&](auto done) { teamDrives->copySize(closed, done); }),
              std::optional<std::optional<std::int64_t>>(std::in_place, std::nullopt));
}

// Which way a copy is made and with which access: a private source's own
// people (in any order) are the same as the source's; any other choice is
// only those people, without me; an open drive for the team is the
// workspace's own copy.
TEST_F(WorkspaceAccessOperationsTest, ForksChooseTheirAccess) {
    struct Case {
        const char* name;
        bool privateSource;
        std::optional<DriveAudience> audience;
        std::optional<ForkAccess> access;  // none: the workspace copies
    };
    // For a private source, no audience means the source's own people, while everyone opens the
    // copy up. Naming me, you and them on the closed drive differs from its list of me and you, so
    // the result is Only with you as viewer and them as editor. Changing one role is enough to
    // count as different.
    const std::vector<Case> cases = {
        {"private, no audience", true, std::nullopt, ForkAccess{ForkAccess::SameAsSource{}}},
        {"private, everyone", true, DriveAudience::everyone(), ForkAccess{ForkAccess::Everyone{}}},
        {"private, same people reordered", true, DriveAudience::only({you, me}),
         ForkAccess{ForkAccess::SameAsSource{}}},
        {"private, a role changed", true, DriveAudience::only({me, DrivePerson{"you", "you@x.co", DriveRole::editor}}),
         ForkAccess{ForkAccess::Only{{{"you", DriveRole::editor}}}}},
        {"private, someone added", true, DriveAudience::only({me, you, them}),
         ForkAccess{ForkAccess::Only{{{"you", DriveRole::viewer}, {"them", DriveRole::editor}}}}},
        {"open, chosen people", false, DriveAudience::only({me, you}),
         ForkAccess{ForkAccess::Only{{{"you", DriveRole::viewer}}}}},
        {"open, everyone", false, DriveAudience::everyone(), std::nullopt},
        {"open, no audience", false, std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The model is new for each case, but the backend, mounter and workspace are shared, so
        // reads and mounts are compared with counts taken after loading.
        auto drives = loaded();
        const auto& source = c.privateSource ? closed : open;
        // Numbered names, "Copy 1" to "Copy 8", keep the search of the drive list from matching a
        // copy made by an earlier case.
        const std::string name = "Copy " + std::to_string(++n);
        const int reads = backend->calls;
        const auto mounts = mounter.connected.size();
        drives->setLastError(std::string("earlier"));
        EXPECT_EQ(run<bool>([&](auto done) { drives->fork(source, name, c.audience, done); }), true) << c.name;
        EXPECT_FALSE(drives->lastError()) << c.name;
        ASSERT_EQ(mounter.connected.size(), mounts + 1) << c.name;
        EXPECT_EQ(mounter.connected.back().name, name + " (Design)") << c.name;
        std::vector<ForkAccess> forks;
        {
            std::lock_guard guard(backend->lock);
            forks = std::exchange(backend->forks, {});
        }
        if (c.access) {
            EXPECT_EQ(forks, std::vector<ForkAccess>{*c.access}) << c.name;
            EXPECT_EQ(changes(), std::vector<std::string>{"fork " + source.name + " " + name}) << c.name;
            // The new drive's access is read again.
            EXPECT_EQ(backend->calls, reads + 1) << c.name;
        } else {
            EXPECT_TRUE(forks.empty()) << c.name;
            EXPECT_TRUE(changes().empty()) << c.name;
            EXPECT_EQ(backend->calls, reads) << c.name;
            const auto listed = drives->drives();
            EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const DriveInfo& d) {
                // The listed name has no team suffix; that is added just for the mount.
                return d.name == name && d.forkedFrom == source.id;
            })) << c.name;
        }
    }
}

// A refused copy says why and mounts nothing; a cancelled one leaves the
// earlier text; a copy whose mount fails is still made.
TEST_F(WorkspaceAccessOperationsTest, ForkFailuresAndAFailedMount) {
    auto drives = loaded();
    const auto mounts = mounter.connected.size();
    failChangesWith([] { throw std::runtime_error("The service refused the copy."); });
    EXPECT_EQ(run<bool>([&](auto done) { drives->fork(closed, "Copy", std::nullopt, done); }), false);
    EXPECT_EQ(drives->lastError(), "The service refused the copy.");
    drives->setLastError(std::string("earlier"));
    failChangesWith([] { throw CancellationError(); });
    EXPECT_EQ(run<bool>([&](auto done) { drives->fork(closed, "Copy", std::nullopt, done); }), false);
    EXPECT_EQ(drives->lastError(), "earlier");
    EXPECT_EQ(mounter.connected.size(), mounts);

    failChangesWith({});
    mounter.failure = "Copy couldn't be connected.";
    // The answer tells whether the copy was made, not whether it was mounted, so true can come
    // together with a last error.
    EXPECT_EQ(run<bool>([&](auto done) { drives->fork(closed, "Copy", std::nullopt, done); }), true);
    EXPECT_EQ(drives->lastError(), "Copy couldn't be connected.");
}

// Making a drive private: nothing on one already private or for someone who
// cannot manage access; otherwise it is recorded here and handed to the
// run. Taking over another computer's work stops offering it elsewhere.
TEST_F(WorkspaceAccessOperationsTest, MakingPrivateAndTakingOver) {
    auto drives = loaded();
    drives->makePrivate(closed, {me});
    EXPECT_TRUE(drives->restrictingHere().empty());
    {
        std::lock_guard guard(backend->lock);
        EXPECT_TRUE(backend->restricted.empty());
    }

    auto member = team;
    member.role = Role::member;
    auto asMember = model(member);
    asMember->makePrivate(open, {me});
    EXPECT_TRUE(asMember->restrictingHere().empty());

    drives->makePrivate(open, {me, you});
    // Read straight after the call, so the drive has to be recorded before makePrivate returns and
    // not when the run reports back.
    EXPECT_EQ(drives->restrictingHere(), std::set<UUID>{open.id});
    ASSERT_TRUE(runUntil([&] { return !drives->accessState(open).restricting; }));
    {
        std::lock_guard guard(backend->lock);
        ASSERT_EQ(backend->restricted.size(), 1u);
        EXPECT_EQ(backend->restricted[0], std::make_pair(open.id, std::vector<DrivePerson>{me, you}));
    }

    // Another computer's unfinished work on the closed drive.
    auto elsewhere = restrictedTo({me, you});
    elsewhere.restricting = RestrictProgress{.done = 1, .total = 4};
    {
        std::lock_guard guard(backend->lock);
        backend->states = {{closed.id, elsewhere}};
        // Keeps the coming run from finishing, so the progress shown while it works can be
        // examined. Without this the run could end before the checks below.
        backend->release = false;
    }
    bool done = false;
    drives->loadAccess([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    ASSERT_TRUE(drives->access().at(closed.id).restricting->startedElsewhere);
    drives->finishRestrictingHere(closed);
    EXPECT_TRUE(drives->restrictingHere().contains(closed.id));
    // A copy taken without waiting: taking over has to change the shown progress at once, from
    // started elsewhere to running here.
    const auto shown = drives->access().at(closed.id).restricting;
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->startedElsewhere);
    EXPECT_TRUE(shown->running);
    // The first entry came from the open drive, so a size of two means the taken-over run has
    // reached the backend. The lock is released between polls, which lets the run add its entry.
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard guard(backend->lock);
        return backend->restricted.size() == 2;
    }));
    {
        std::lock_guard guard(backend->lock);
        // The call that took over named no people, so these come from the access state loaded
        // before.
        EXPECT_EQ(backend->restricted[1], std::make_pair(closed.id, std::vector<DrivePerson>{me, you}));
        // The finished state is put in place before the run is released, so that a read following
        // the run finds no progress left and the wait below can end.
        backend->states = {{closed.id, restrictedTo({me, you})}};
        backend->release = true;
        backend->changed.notify_all();
    }
    ASSERT_TRUE(runUntil([&] { return !drives->access().at(closed.id).restricting; }));
}

}  // namespace
}  // namespace tarnu::test
