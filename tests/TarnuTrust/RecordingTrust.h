/*
 * Puts a recorder between the team model and the preview backend, and adds a fixture and text
 * readers for tests of the trust screens. PreviewTrustTest hands the recorder to the model; show()
 * stores a state in the preview, has the model read it and clears the recorder. A test then acts
 * on a screen, compares take() with the expected lines and reads the widgets through textsOf() or
 * shows().
 */
#pragma once

// The preview trust backend behind a recorder: every call is noted, in
// order, before the preview answers it; a split can be made to wait for
// approvals instead of being kept at once.

#include <QLabel>
#include <QPlainTextEdit>
#include <mutex>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/ElidedLine.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Trust/PreviewTrustBackend.h"
#include "TarnuTrust/TrustTest.h"

namespace tarnu::test {

// The list of calls is touched only under the lock, so a call on a worker thread and a take() in
// the test may overlap.
class RecordingTrust final : public TeamTrustBackend {
  public:
    explicit RecordingTrust(std::string user = PreviewTrustBackend::defaultDemoUser)
        : preview(std::make_shared<PreviewTrustBackend>(std::move(user))) {}

    // Reading the state or the history leaves no line, so a redraw from the model doesn't disturb
    // what a test expects from take().
    TeamTrustState state(const TeamWorkspace& t, std::stop_token s) override { return preview->state(t, s); }
    std::vector<TeamHistoryEntry> history(const TeamWorkspace& t, std::stop_token s) override {
        return preview->history(t, s);
    }
    void checkTeamCode(const TeamWorkspace& t, std::stop_token s) override {
        // Noted before it is passed on, here as in the other recorded calls, so a call that throws
        // in the preview still leaves its line.
        note("checkTeamCode " + t.id);
        preview->checkTeamCode(t, s);
    }
    void checkHistoryCode(const TeamWorkspace& t, std::int64_t seq, std::stop_token s) override {
        // The line holds the team but not seq, so a test that cares about the number has to look
        // at the stored state.
        note("checkHistoryCode " + t.id);
        preview->checkHistoryCode(t, seq, s);
    }
    void checkDriveCode(const TeamWorkspace& t, const UUID& d, std::int64_t seq, std::stop_token s) override {
        note("checkDriveCode " + t.id);
        preview->checkDriveCode(t, d, seq, s);
    }
    void checkUpgrade(const TeamWorkspace& t, std::int64_t seq, std::stop_token s) override {
        note("checkUpgrade " + t.id);
        preview->checkUpgrade(t, seq, s);
    }
    void setTrustsService(bool on, const TeamWorkspace& t, std::stop_token s) override {
        // Reads "setTrustsService on t1" or "setTrustsService off t1".
        note(std::string("setTrustsService ") + (on ? "on " : "off ") + t.id);
        preview->setTrustsService(on, t, s);
    }
    UpgradePlan upgradePlan(const TeamWorkspace& t, std::stop_token s) override {
        note("upgradePlan " + t.id);
        return preview->upgradePlan(t, s);
    }
    void upgrade(const TeamWorkspace& t, const UpgradePlan& plan, std::stop_token s) override {
        // Ends in the number of people in the plan, not their names.
        note("upgrade " + t.id + " " + std::to_string(plan.people.size()));
        preview->upgrade(t, plan, s);
    }
    UpgradeList upgradeList(const TeamWorkspace& t, std::stop_token s) override {
        note("upgradeList " + t.id);
        return preview->upgradeList(t, s);
    }
    void confirmUpgrade(const TeamWorkspace& t, bool accepting, std::stop_token s) override {
        note("confirmUpgrade " + t.id + (accepting ? " accepting" : ""));
        preview->confirmUpgrade(t, accepting, s);
    }
    void redoUpgrade(const TeamWorkspace& t, const std::optional<std::string>& token,
                     const std::vector<LogApproval>& approvals, const KeyHashes& hashes, std::stop_token s) override {
        // Approvals and hashes are written as counts. A missing token and an empty one give the
        // same line, such as "redoUpgrade t1 token= approvals=0 keyHashes=0".
        note("redoUpgrade " + t.id + " token=" + token.value_or("") + " approvals=" + std::to_string(approvals.size()) +
             " keyHashes=" + std::to_string(hashes.size()));
        preview->redoUpgrade(t, token, approvals, hashes, s);
    }
    std::string proposeAbandon(const TeamWorkspace& t, const std::string& reason, std::stop_token s) override {
        // The reason stands without quotes, unlike in resolve, so an empty one leaves a space at
        // the end of the line.
        note("proposeAbandon " + t.id + " " + reason);
        return preview->proposeAbandon(t, reason, s);
    }
    std::string approveAbandon(const std::string& token, const TeamWorkspace& t, std::stop_token s) override {
        note("approveAbandon " + t.id);
        return preview->approveAbandon(token, t, s);
    }
    void switchToRedoneUpgrade(const TeamWorkspace& t, std::stop_token s) override {
        note("switchToRedoneUpgrade " + t.id);
        preview->switchToRedoneUpgrade(t, s);
    }
    // True means the history was kept, false that the request now waits for approvals. The quotes
    // make an empty reason visible: resolve t1 12 "".
    bool resolve(const TeamWorkspace& t, const LogHead& keep, const std::string& reason, std::stop_token s) override {
        note("resolve " + t.id + " " + std::to_string(keep.seq) + " \"" + reason + "\"");
        // Comes after the note, so the call is still seen, but the preview's state doesn't change
        // and the split stays.
        if (waitForApprovals) return false;
        return preview->resolve(t, keep, reason, s);
    }
    void approveResolve(const TeamWorkspace& t, const std::string& request, std::stop_token s) override {
        note("approveResolve " + t.id + " " + request);
        preview->approveResolve(t, request, s);
    }
    void switchHistory(const TeamWorkspace& t, std::stop_token s) override {
        note("switchHistory " + t.id);
        preview->switchHistory(t, s);
    }
    void clearRedoList(const TeamWorkspace& t) override {
        note("clearRedoList " + t.id);
        preview->clearRedoList(t);
    }
    // Passed on without a line. Being noexcept, it would end the program if the preview threw
    // here.
    void bannerShown(const TrustBanner& b, const TeamWorkspace& t) noexcept override { preview->bannerShown(b, t); }
    RecordsState recordsState(std::stop_token s) override { return preview->recordsState(s); }
    Bytes exportRecords(std::stop_token s) override {
        note("exportRecords");
        return preview->exportRecords(s);
    }
    void restoreRecords(const Bytes& blob, std::stop_token s) override { preview->restoreRecords(blob, s); }
    void startOverWithNewKeys(std::stop_token s) override { preview->startOverWithNewKeys(s); }
    std::int64_t sendWaiting(const TeamWorkspace& t, std::stop_token s) override { return preview->sendWaiting(t, s); }

    void note(const std::string& line) {
        std::lock_guard guard(lock);
        calls.push_back(line);
    }
    // Hands over the lines so far and leaves the list empty, so each call returns only what came
    // since the last one.
    std::vector<std::string> take() {
        std::lock_guard guard(lock);
        return std::exchange(calls, {});
    }

    // Open to tests so that they can set and read stored states directly, past the recorder and
    // without leaving lines.
    std::shared_ptr<PreviewTrustBackend> preview;
    std::atomic<bool> waitForApprovals = false;
    std::mutex lock;
    std::vector<std::string> calls;
};

// The trust screens over a real team model whose trust backend is the
// recording preview.
class PreviewTrustTest : public TeamScreensTest {
  protected:
    // The base goes first so that the override is set on the model it leaves behind. The recorder
    // already exists by then, as a member initialised with the fixture.
    void SetUp() override {
        TeamScreensTest::SetUp();
        model->setTrustOverride(trust);
    }
    // Lists the team, stores its demo state and reads it into the model.
    void show(const TeamWorkspace& ws, const TeamTrustState& state) {
        // Stored before the team is loaded, so that the reads which follow already find this
        // state.
        trust->preview->setState(ws.id, state);
        load(ws);
        reread(ws);
    }
    // Has the model read the trust state again and waits for it. It ends by throwing away all
    // recorded lines, so take() must be called before it if earlier calls matter.
    void reread(const TeamWorkspace& ws) {
        bool done = false;
        model->checkTrust(ws, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        drain();
        trust->take();
    }
    // Returns a copy. The team must have a stored state, as after show(), because the result is
    // dereferenced unchecked.
    TeamTrustState stored(const TeamWorkspace& ws) { return *trust->preview->storedState(ws.id); }

    std::shared_ptr<RecordingTrust> trust = std::make_shared<RecordingTrust>();
};

// The texts `root` shows now, in the order they are laid out in the tree.
inline QStringList textsOf(QWidget* root) {
    // Widgets put into a shown layout show from the event queue.
    QCoreApplication::sendPostedEvents();
    // Deferred deletes are asked for by type, because a plain sendPostedEvents() can leave them
    // queued. Without this, widgets already replaced could still be found and their old texts
    // listed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList out;
    for (QWidget* child : root->findChildren<QWidget*>()) {
        // Asks whether the child would be visible if root were, so root itself needn't be shown,
        // while hidden children and those in hidden parents are skipped.
        if (!child->isVisibleTo(root)) continue;
        // The first match wins, so a widget gives at most one text however many of these types it
        // fits. Widgets of other types give none.
        if (auto* text = qobject_cast<Text*>(child))
            out << text->text();
        else if (auto* styled = dynamic_cast<StyledText*>(child))
            out << plainText(styled->runs());
        else if (auto* line = dynamic_cast<ElidedLine*>(child))
            out << line->text();
        else if (auto* edit = qobject_cast<QPlainTextEdit*>(child))
            out << edit->toPlainText();
        else if (auto* label = qobject_cast<QLabel*>(child))
            out << label->text();
    }
    return out;
}
// True only if one widget's whole text equals this; a part of a longer text doesn't count.
inline bool shows(QWidget* root, const QString& text) { return textsOf(root).contains(text); }

}  // namespace tarnu::test
