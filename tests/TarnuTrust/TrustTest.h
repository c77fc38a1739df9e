/*
 * Lets a test decide what the trust backend answers and then read back which calls reached it. The
 * fixture puts one scripted backend into the model, and loadTrust() reads a first state through it
 * and clears the call list, so a test starts from an empty record. From there a test sets fields,
 * drives a view or the model, and compares take() with the lines it expects. Those fields are
 * shared with the backend's methods, so change them under `lock` once calls can be running. Two
 * helpers build codes and render a widget in both colour schemes.
 */
#pragma once

// The trust views over a real team model whose trust backend answers by the
// test's script and records what it was asked, in order.

#include <mutex>

#include "TarnuTeamScreens/TeamScreensTest.h"
#include "support/UnaskedTrustBackend.h"

namespace tarnu::test {

class ScriptedTrust final : public UnaskedTrustBackend {
  public:
    // Leaves no note, so repeated reads of the state don't show up in the list a test compares.
    TeamTrustState state(const TeamWorkspace&, std::stop_token) override {
        std::lock_guard guard(lock);
        return current;
    }
    std::vector<TeamHistoryEntry> history(const TeamWorkspace& team, std::stop_token) override {
        // Noted before the guard is taken: note() locks the same mutex, which isn't recursive, so
        // calling it with the lock held would hang or worse.
        note("history " + team.id);
        std::lock_guard guard(lock);
        return entries;
    }
    void checkTeamCode(const TeamWorkspace& team, std::stop_token) override { note("team " + team.id); }
    void checkHistoryCode(const TeamWorkspace& team, std::int64_t seq, std::stop_token) override {
        // Shares its opening with history(): with `failing` set to "history t1" both are refused,
        // while "history t1 5" refuses just the check at 5.
        note("history " + team.id + " " + std::to_string(seq));
    }
    void checkDriveCode(const TeamWorkspace& team, const UUID& drive, std::int64_t seq, std::stop_token) override {
        note("drive " + team.id + " " + drive.uppercased() + " " + std::to_string(seq));
    }
    void checkUpgrade(const TeamWorkspace& team, std::int64_t seq, std::stop_token) override {
        note("upgrade " + team.id + " " + std::to_string(seq));
    }
    void setTrustsService(bool on, const TeamWorkspace& team, std::stop_token) override {
        note(std::string("trustsService ") + (on ? "on " : "off ") + team.id);
        // Runs after note() has let go of the lock, so the callback may take it to change fields.
        // A refused call throws above and doesn't get here.
        if (switched) switched(on);
    }
    RecordsState recordsState(std::stop_token) override {
        std::lock_guard guard(lock);
        return records;
    }
    Bytes exportRecords(std::stop_token) override {
        note("export");
        std::lock_guard guard(lock);
        return exported;
    }
    void restoreRecords(const Bytes& blob, std::stop_token) override {
        // Notes the blob's size, not its content; compare `restored` for that. A refusal leaves
        // `restored` and `records` as they were.
        note("restore " + std::to_string(blob.size()));
        std::lock_guard guard(lock);
        restored = blob;
        records = RecordsState::ok;
    }
    void startOverWithNewKeys(std::stop_token) override { note("startOver"); }
    std::int64_t sendWaiting(const TeamWorkspace&, std::stop_token) override { return 0; }

    // A call starting with `failing` throws a refusal after it is noted.
    void note(const std::string& line) {
        std::optional<std::string> fail;
        {
            std::lock_guard guard(lock);
            calls.push_back(line);
            fail = failing;
        }
        // A prefix match, so an empty string in `failing` refuses each noted call. It stays set
        // until the test clears it.
        if (fail && line.starts_with(*fail)) throw TeamError::notFound("Zed");
    }
    std::vector<std::string> take() {
        std::lock_guard guard(lock);
        return std::exchange(calls, {});
    }

    std::mutex lock;
    TeamTrustState current;
    std::vector<TeamHistoryEntry> entries;
    RecordsState records = RecordsState::ok;
    Bytes exported;
    std::optional<Bytes> restored;
    std::optional<std::string> failing;
    std::vector<std::string> calls;
    // What the service then says of the person (their member entry).
    std::function<void(bool)> switched;
};

class TrustTest : public TeamScreensTest {
  protected:
    void SetUp() override {
        TeamScreensTest::SetUp();
        model->setTrustOverride(trust);
    }
    // Lists the team and reads its trust state into the model.
    void loadTrust(const TeamWorkspace& ws, TeamTrustState state) {
        {
            // The state goes in before the check below starts, or the model would read the
            // previous one.
            std::lock_guard guard(trust->lock);
            trust->current = std::move(state);
        }
        load(ws);
        bool done = false;
        model->checkTrust(ws, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        drain();
        // Drops what loading noted, so the test's first take() holds just its own calls.
        trust->take();
    }

    std::shared_ptr<ScriptedTrust> trust = std::make_shared<ScriptedTrust>();
};

// An 11-byte code of `seed`, counting up.
inline TrustCode codeOf(std::uint8_t seed) {
    TrustCode code;
    // codeOf(1) gives bytes 1 to 11. The cast wraps past 255: codeOf(250) runs 250 to 255, then 0
    // to 4.
    for (std::uint8_t i = 0; i < TrustCode::size; ++i) code.bytes.push_back(static_cast<std::uint8_t>(seed + i));
    return code;
}

// Where the views' pictures go when TARNU_RENDER_OUT names a folder.
inline void renderBoth(std::function<std::unique_ptr<QWidget>()> make, const std::string& name) {
    const char* out = std::getenv("TARNU_RENDER_OUT");
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        // make() runs once per scheme, so it must build a fresh widget each time. Without the
        // folder the pictures are still rendered and checked, just not saved.
        QImage image = renderImage(make(), scheme);
        EXPECT_FALSE(image.isNull()) << name;
        if (out)
            image.save(QString::fromUtf8(out) + "/" + QString::fromStdString(name) +
                       (scheme == ColorScheme::dark ? "-dark.png" : ".png"));
    }
}

}  // namespace tarnu::test
