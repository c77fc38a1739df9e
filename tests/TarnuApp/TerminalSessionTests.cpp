/*
 * Tests what the terminal side of Tarnu reads, asks and tells, much of it by exact text, so a
 * change of wording there has to be made here too. Options, secret files, questions and notices
 * are checked by calling Terminal directly. The two tests with a TerminalSession start an AppModel
 * through AppHarness, create a vault, pass the mounter's state changes to the session by hand and
 * read what it wrote to stderr. Work there finishes through the event loop, so each step waits for
 * its callback or state before the next begins. The stop and echo tests use the process's real
 * signal state and a forked child on a pseudo-terminal.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <cctype>
#include <fstream>

#include "AppTest.h"
#include "Tarnu/App/LaunchFlags.h"
#include "Tarnu/App/TerminalSession.h"
#include "Tarnu/Onboarding/RecoveryKeyView.h"
#include "TarnuCrypto/Vault.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

// takeOptions changes the vector it is given: the option and its value are taken out, and the
// program name and link stay in their order for the code that reads the launch afterwards.
TEST(TerminalSession, ThePassphraseFileOptionLeavesANormalLaunch) {
    std::vector<std::string> arguments{"tarnu", "--passphrase-file", "/home/a/pass", "tarnu://join/x"};
    EXPECT_EQ(Terminal::takeOptions(arguments), TerminalOptions{"/home/a/pass"});
    EXPECT_EQ(arguments, (std::vector<std::string>{"tarnu", "tarnu://join/x"}));

    // An option that is the last word has no value to take, and that is an error, not a launch
    // without the option.
    std::vector<std::string> missing{"tarnu", "--passphrase-file"};
    EXPECT_THROW(Terminal::takeOptions(missing), std::invalid_argument);

    // The recovery key's file travels the same way, and neither is an unknown flag.
    std::vector<std::string> both{"tarnu", "--recovery-key-file", "/home/a/key", "--passphrase-file", "/home/a/new"};
    // Asked before takeOptions, which removes both options; afterwards only "tarnu" is left and
    // this check would prove nothing.
    EXPECT_EQ(LaunchFlags::unknownFlag(both), std::nullopt);
    // TerminalOptions is filled by position, passphrase file first and recovery key file second.
    // The command line above names them the other way round, so a mix-up of the two would show.
    EXPECT_EQ(Terminal::takeOptions(both), (TerminalOptions{"/home/a/new", "/home/a/key"}));
    EXPECT_EQ(both, std::vector<std::string>{"tarnu"});
    EXPECT_TRUE(LaunchFlags::isNormalLaunch(both));
    std::vector<std::string> keyMissing{"tarnu", "--recovery-key-file"};
    EXPECT_THROW(Terminal::takeOptions(keyMissing), std::invalid_argument);
}

TEST(TerminalSession, RecoveryKeyFilesAreReadAsPrivatelyAsPassphraseFiles) {
    test::TemporaryFolder folder;
    const fs::path file = folder.path() / "key";
    // The stream is a temporary, so the text is written and the file closed by the end of this
    // statement, before the mode is set and the file is read.
    std::ofstream(file) << "TARNU-ABCD\n";
    ::chmod(file.c_str(), 0644);
    // A try block in place of EXPECT_THROW, because the message is compared as well as the type.
    try {
        Terminal::readRecoveryKeyFile(file);
        ADD_FAILURE() << "a file others may read was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Others may read or change the recovery key file " + file.string() +
                                                 "; make it private first (chmod 600).");
    }
    ::chmod(file.c_str(), 0600);
    // Same file and contents, now readable by the owner alone: the key comes back without its line
    // end.
    EXPECT_EQ(Terminal::readRecoveryKeyFile(file), "TARNU-ABCD");
}

TEST(TerminalSession, TheRecoveryKeyFileTheSetUpSavesOpensTheVaultFromTheTerminal) {
    test::TemporaryFolder folder;
    const Vault vault = Vault::generate();
    const std::string key = vault.recoveryKey();
    std::string lower = key;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const fs::path saved = folder.path() / "saved.txt";
    // A result that tests false means the file was written. Without it the first case below has
    // nothing to read, so the test stops here.
    ASSERT_FALSE(RecoveryKeyView::writeKeyFile(saved, QString::fromStdString(key)));
    struct Case {
        std::string name;
        std::optional<std::string> text;  // nothing: the file the set-up saved
    };
    const Case cases[] = {
        {"saved by the set-up", std::nullopt},
        {"the key alone", key + "\n"},
        {"typed in lower case between blanks", "\n  " + lower + " \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = saved;
        if (c.text) {
            // Both typed cases use this one path. Opening the stream empties the file first, so
            // nothing of the earlier case is left in it.
            file = folder.path() / "typed";
            std::ofstream(file) << *c.text;
            ::chmod(file.c_str(), 0600);
        }
        // Reading and parsing are checked as a pair: whichever of the two deals with case and
        // blanks, the same key ID has to come out.
        EXPECT_EQ(Vault::fromRecoveryKey(Terminal::readRecoveryKeyFile(file)).keyID(), vault.keyID());
    }
    // Made private like the others, so that the refusal can only be about its contents.
    const fs::path blank = folder.path() / "blank";
    std::ofstream(blank) << "\n  \n";
    ::chmod(blank.c_str(), 0600);
    try {
        Terminal::readRecoveryKeyFile(blank);
        ADD_FAILURE() << "a blank file was taken for a key";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "The recovery key file " + blank.string() + " holds no recovery key.");
    }
    // The save dialog opens where a person looks, not where Tarnu started.
    EXPECT_EQ(RecoveryKeyView::proposedFolder(), QDir::homePath());
}

TEST(TerminalSession, PassphraseFilesMustBePrivateAndHoldALine) {
    test::TemporaryFolder folder;
    struct Case {
        std::string text;
        mode_t mode;
        std::optional<std::string> passphrase;  // none: refused
    };
    // Only the first line counts, and it loses its line end, "\r\n" included, but keeps its
    // blanks, since they may belong to the passphrase. Mode 0400 passes because it gives nothing
    // to group or others; 0640 fails on the group's read bit and 0602 on the others' write bit
    // alone. An empty first line is refused even when a second one follows.
    const Case cases[] = {
        {"correct horse\n", 0600, "correct horse"},
        {"correct horse\r\nsecond line\n", 0400, "correct horse"},
        {"no line end", 0600, "no line end"},
        {"  spaces kept  \n", 0600, "  spaces kept  "},
        {"readable by the group\n", 0640, std::nullopt},
        {"writable by others\n", 0602, std::nullopt},
        {"\nsecond line\n", 0600, std::nullopt},
        {"", 0600, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own file, "0" to "7". With a shared name, the file left at 0400 by
        // the second case could not be opened for writing by an ordinary user in the third.
        const fs::path file = folder.path() / std::to_string(n++);
        std::ofstream(file) << c.text;
        ::chmod(file.c_str(), c.mode);
        if (!c.passphrase) {
            try {
                Terminal::readPassphraseFile(file);
                ADD_FAILURE() << "accepted " << c.text;
            } catch (const std::runtime_error& error) {
                // The refusal names the file and never its contents.
                EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos);
                // With an empty first line the text to look for would be empty, and find reports
                // an empty text at position 0, so the check would fail for any message.
                if (!c.text.empty() && c.text.front() != '\n')
                    EXPECT_EQ(std::string(error.what()).find(c.text.substr(0, c.text.find('\n'))), std::string::npos);
            }
            continue;
        }
        EXPECT_EQ(Terminal::readPassphraseFile(file), *c.passphrase);
    }
    // A missing file and a folder end in the same kind of exception as a refused file, so a caller
    // needs one handler for all of them.
    EXPECT_THROW(Terminal::readPassphraseFile(folder.path() / "absent"), std::runtime_error);
    EXPECT_THROW(Terminal::readPassphraseFile(folder.path()), std::runtime_error);
}

TEST(TerminalSession, NewPassphrasesNeedEightCharactersAndTheSameConfirmation) {
    EXPECT_EQ(Terminal::newPassphraseProblem("12345678", "12345678"), std::nullopt);
    // The two entries agree, so only the length can be the problem.
    EXPECT_TRUE(Terminal::newPassphraseProblem("1234567", "1234567"));
    // Characters as a person counts them: seven accented letters written
    // with combining marks are seven, however many bytes they take.
    EXPECT_TRUE(Terminal::newPassphraseProblem("e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301",
                                               "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"));
    // Eight composed letters pass with 16 bytes of UTF-8, while the seven above fail with 21 bytes
    // and 14 code points. So neither bytes nor code points can be what is counted.
    EXPECT_EQ(Terminal::newPassphraseProblem("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                                             "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
              std::nullopt);
    // Both are long enough, which leaves the mismatch as the one thing to tell.
    EXPECT_EQ(Terminal::newPassphraseProblem("12345678", "12345679"), "The two passphrases don't match.");
}

// The questions asked and what is told, in order, for what is typed.
TEST(TerminalSession, ATooShortPassphraseIsRefusedBeforeItsConfirmationIsAsked) {
    const std::string first = "New passphrase (8+ characters): ", confirm = "Confirm passphrase: ";
    const std::string tooShort = "Choose a passphrase of at least 8 characters.";
    // `typed` holds the answers in turn, `seen` the prompts and problems together in the order
    // they came, and `chosen` the result, empty when the input ended first.
    struct Case {
        const char* name;
        std::vector<std::string> typed;
        std::vector<std::string> seen;
        std::optional<std::string> chosen;
    };
    // In the first case "short" is answered by the problem and the first question again, with no
    // confirmation between. A wrong confirmation also goes back to the first question, so both
    // entries are typed anew. In the last case the repeated question finds no more input, and no
    // passphrase is chosen.
    const Case cases[] = {
        {"too short, then good", {"short", "12345678", "12345678"}, {first, tooShort, first, confirm}, "12345678"},
        {"confirmed wrong",
         {"12345678", "12345679", "abcdefgh", "abcdefgh"},
         {first, confirm, "The two passphrases don't match.", first, confirm},
         "abcdefgh"},
        {"input ends", {"short"}, {first, tooShort, first}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        std::size_t next = 0;
        // Both callbacks add to the same list, so the order of questions and problems is checked,
        // not just their texts.
        const auto chosen = Terminal::askNewPassphrase(
            [&](std::string_view prompt) -> std::optional<std::string> {
                seen.emplace_back(prompt);
                // Stands for the end of the input. The prompt is noted before this, so a question
                // that gets no answer still counts as asked.
                if (next == c.typed.size()) return std::nullopt;
                return c.typed[next++];
            },
            [&](const std::string& problem) { seen.push_back(problem); });
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(chosen, c.chosen);
    }
}

// The sets of keys differ in the account ID alone, so that is what decides the kind; an account
// that is neither of the two known ones is a person's own.
TEST(TerminalSession, StoredKeysTellTheDemoStoreFromAPersonsOwn) {
    R2Credentials own{"account", "key", "secret", "bucket", std::nullopt};
    R2Credentials demo = own;
    demo.accountId = std::string(Terminal::demoStoreAccount);
    R2Credentials local = own;
    local.accountId = std::string(Terminal::localStoreAccount);
    EXPECT_EQ(Terminal::storedKeysKind(std::nullopt), "none");
    EXPECT_EQ(Terminal::storedKeysKind(own), "own");
    EXPECT_EQ(Terminal::storedKeysKind(demo), "demo");
    EXPECT_EQ(Terminal::storedKeysKind(local), "local");
}

TEST(TerminalSession, ABusyDriveNamesItsPathAndACommandThatListsItsPrograms) {
    // A fixed HOME makes the shortening to "~" the same on every machine.
    test::ScopedEnvironment home("HOME", "/home/ann");
    // The path is told plainly, but inside the command it must survive a shell. For "Tarnu
    // Drives/Bob's" the "~/" stays outside the quotes, since a quoted tilde is not expanded, and
    // the apostrophe is written by closing the quote, adding \' and opening it again. A path
    // outside HOME is given in full.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/ann/Tarnu",
         "Close the programs using ~/Tarnu (fuser -vm ~/Tarnu lists them); Tarnu unmounts it when "
         "they close"},
        {"/home/ann/Tarnu Drives/Bob's",
         "Close the programs using ~/Tarnu Drives/Bob's (fuser -vm ~/'Tarnu "
         "Drives/Bob'\\''s' lists them); Tarnu unmounts it when they close"},
        {"/media/tarnu/Tarnu",
         "Close the programs using /media/tarnu/Tarnu (fuser -vm /media/tarnu/Tarnu lists "
         "them); Tarnu unmounts it when they close"},
    };
    for (const auto& [path, line] : cases) EXPECT_EQ(Terminal::busyDriveLine(path), line);
}

// Only the launch's own mount ends the launch when it fails: once the drive
// is mounted, a later eject (a sign-out, Disconnect in the launcher) leaves
// Tarnu running, as an unmount from outside does.
TEST(TerminalSession, ADriveEjectedAfterTheLaunchMountedItLeavesTarnuRunning) {
    test::AppHarness app;
    app.ownKeys = true;
    app.prepareMounter = [](test::FakeMounter& mounter) { mounter.reportsBusy = true; };
    AppModel& model = app.start();
    bool made = false;
    model.createVault("correct horse battery", std::nullopt, [&](const auto&) { made = true; });
    ASSERT_TRUE(test::runUntil([&] { return made; }));
    ASSERT_EQ(model.vaultState(), VaultState::unlocked);

    TerminalSession session(model, TerminalOptions{});
    auto& state = model.mounter().state();
    // Connected before start(), so that the session hears of the mount from its first change on.
    state.onChange = [&](MounterField field) { session.mounterChanged(field); };
    testing::internal::CaptureStderr();
    session.start();
    // The results of the waits are kept and asserted only after the capture has ended. An ASSERT
    // in between would leave the test with stderr still captured, and the text that explains the
    // failure would be lost.
    const bool mounted = test::runUntil([&] { return state.mountedAt() && !state.isBusy(); });
    bool ejected = false;
    model.mounter().ejectMain([&] { ejected = true; });
    const bool ejectEnded = test::runUntil([&] { return ejected && !state.isBusy(); });
    // Lets events that are still queued reach the session before its output is read.
    test::drain();
    // The callback refers to the session, which is destroyed before the harness that owns the
    // model, so it is taken out first.
    state.onChange = nullptr;
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(mounted) << said;
    ASSERT_TRUE(ejectEnded) << said;
    EXPECT_NE(said.find("your drive is mounted at"), std::string::npos) << said;
    EXPECT_NE(said.find("the drive was unmounted; Tarnu keeps running"), std::string::npos) << said;
    // The eject must be taken neither for a failed mount nor for a reason to stop.
    EXPECT_EQ(said.find("couldn't mount the drive"), std::string::npos) << said;
    EXPECT_EQ(said.find("stopping"), std::string::npos) << said;
}

// The report follows the engine's news of an ended upload or file-list sync
// once the events already waiting are handled, not at the next look two
// seconds on; news of several makes one look.
TEST(TerminalSession, TheUploadReportFollowsTheEnginesNewsAtOnce) {
    test::AppHarness app;
    app.ownKeys = true;
    AppModel& model = app.start();
    bool made = false;
    model.createVault("correct horse battery", std::nullopt, [&](const auto&) { made = true; });
    ASSERT_TRUE(test::runUntil([&] { return made; }));
    TerminalSession session(model, TerminalOptions{});
    auto& state = model.mounter().state();
    state.onChange = [&](MounterField field) { session.mounterChanged(field); };
    session.start();
    ASSERT_TRUE(test::runUntil([&] { return state.mountedAt() && !state.isBusy(); }));
    // The lambda below calls this hook directly, so it has to be set by now.
    ASSERT_TRUE(app.uploader->onActivityChanged);

    // Sets what the uploader will report, gives the news twice and handles the waiting events
    // once, with no wait for a timer. One line in the result for two calls shows that they were
    // merged. The capture starts anew each time, so every expectation sees only its own text.
    auto news = [&](UploadActivity activity) {
        app.uploader->activityNow = std::move(activity);
        testing::internal::CaptureStderr();
        app.uploader->onActivityChanged();
        app.uploader->onActivityChanged();
        QCoreApplication::processEvents();
        return testing::internal::GetCapturedStderr();
    };
    const UUID file = UUID::random();
    // Sizes are told in decimal units: 1,500,000 bytes are 1.5 MB.
    EXPECT_EQ(news({.running = {{file, "notes.txt", 1'500'000, 0, 0}}}), "tarnu: Uploading 1 file, 1.5 MB…\n");
    // Stored, its file list still to be written: nothing to say yet.
    EXPECT_EQ(news({.uploaded = 1, .listing = true}), "");
    EXPECT_EQ(news({.uploaded = 1}), "tarnu: All files are uploaded.\n");
    state.onChange = nullptr;
}

// A program started in the background by a shell without job control gets
// SIGINT ignored, and a parent may leave it blocked: a Ctrl-C then still
// reaches the stop, here as in the program once its start installed them.
TEST(TerminalSession, AStopIsHeardWhateverTheParentLeftIgnoredOrBlocked) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before {};
    ::sigaction(SIGINT, &ignore, &before);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    int heard = 0;
    {
        // Built only after SIGINT is ignored and blocked, since its start has to undo both.
        StopSignals stops;
        QObject::connect(&stops, &StopSignals::stopRequested, [&] { ++heard; });
        ::raise(SIGINT);
        // The stop arrives through the event loop, so raising the signal is not enough; the loop
        // has to run.
        EXPECT_TRUE(test::runUntil([&] { return heard > 0; }));
        // With a null set, pthread_sigmask changes nothing and only reports the current mask,
        // whatever its first argument.
        sigset_t now;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
        EXPECT_FALSE(sigismember(&now, SIGINT));
    }
    // Whatever this test leaves pending goes nowhere after it.
    ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    test::drain();
    // One signal, one stop: a second report, even a late one handled by the drain, would fail
    // here.
    EXPECT_EQ(heard, 1);
}

// Reads from `fd` until `text` shows up, the end, or nothing comes for a while.
std::string readUntil(int fd, std::string_view text) {
    std::string seen;
    pollfd ready{fd, POLLIN, 0};
    // The whole text so far is searched, so a match split over two reads is found. The ten seconds
    // apply to each wait, not to the whole call.
    while (seen.find(text) == std::string::npos && ::poll(&ready, 1, 10'000) > 0) {
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // Zero is the end of a pipe. A pseudo-terminal whose other side has closed gives an error
        // on Linux instead, and both end the reading.
        if (got <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return seen;
}

// On a real terminal: the prompt shows, the typing does not, and the
// terminal echoes again afterwards.
TEST(TerminalSession, TheQuestionDoesNotEchoWhatIsTyped) {
    // The child answers over a pipe, apart from the terminal, so that the terminal carries only
    // what a person would see. The parent closes its own write end, or the read of the reply would
    // not come to an end when the child does.
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    int terminal = -1;
    // The child gets the pseudo-terminal as its stdin, stdout and stderr; `terminal` is the
    // parent's side, where it reads the screen and types.
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0) << "no pseudo-terminal here";
    // A failed expectation in the child would not reach the parent's results, so the child only
    // reports what it found. It leaves by _exit, so that exit handlers and buffered output copied
    // from the parent do not run or appear a second time.
    if (child == 0) {
        ::close(answer[0]);
        auto typed = Terminal::askHidden("Passphrase: ");
        const std::string reply = typed ? "got:" + *typed : "none";
        termios after{};
        ::tcgetattr(STDIN_FILENO, &after);
        const std::string echo = (after.c_lflag & ECHO) ? ";echo" : ";silent";
        const std::string all = reply + echo;
        [[maybe_unused]] auto written = ::write(answer[1], all.data(), all.size());
        ::_exit(0);
    }
    ::close(answer[1]);
    // Typing waits for the prompt. Characters sent while the terminal still echoes would be shown,
    // so echo has to be off before the prompt is written.
    const std::string prompt = readUntil(terminal, "Passphrase: ");
    EXPECT_NE(prompt.find("Passphrase: "), std::string::npos);
    const std::string typed = "tr0ub4dor&3\n";
    ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // The child writes its whole reply and ends, closing the pipe.
    const std::string reply = readUntil(answer[0], "\x01never");
    ::kill(child, SIGKILL);  // in case it still waits; nothing when it has ended
    int status = 0;
    ::waitpid(child, &status, 0);
    // Whatever the terminal showed after the prompt.
    const std::string shown = readUntil(terminal, "\x01never");
    ::close(terminal);
    ::close(answer[0]);
    // The answer comes without its line end, and ";echo" says that the terminal's echo flag was on
    // again once askHidden had returned.
    EXPECT_EQ(reply, "got:tr0ub4dor&3;echo");
    // Both pieces are searched as one text, as an echo could arrive along with the prompt or after
    // it.
    EXPECT_EQ((prompt + shown).find("tr0ub4dor"), std::string::npos) << prompt + shown;
}

// A conflict copy is told where it is, at the terminal and on the desktop;
// its name, from the drive, never reads as markup.
TEST(TerminalSession, AKeptCopyIsToldWhereItIs) {
    // The terminal line takes the name as it is, while the notice's body below escapes it: "<b>&"
    // becomes "&lt;b&gt;&amp;".
    EXPECT_EQ(Terminal::keptCopyLine("Docs/report (Laptop 2).txt"),
              "a file was changed here and on another computer at once: both versions are kept, the other one as "
              "\u201cDocs/report (Laptop 2).txt\u201d in your drive");
    const auto one = Terminal::keptCopiesNotice({"a <b>&c (Laptop).txt"});
    EXPECT_EQ(one.summary, "Both versions kept");
    EXPECT_EQ(one.body,
              "A file was changed on two computers at once. The other version is \u201ca &lt;b&gt;&amp;c "
              "(Laptop).txt\u201d, beside yours.");
    // For more than one copy the notice gives their number and no names.
    EXPECT_EQ(Terminal::keptCopiesNotice({"a (Laptop).txt", "b (Laptop).txt"}).body,
              "2 files were changed on two computers at once. Each other version is kept beside its file, named after "
              "its computer.");
    // On the computer whose version the other's merge set aside, the copy is
    // its own version.
    EXPECT_EQ(Terminal::setAsideCopyLine("report (Desk).txt"),
              "a file was changed here and on another computer at once: both versions are kept, this computer's as "
              "\u201creport (Desk).txt\u201d in your drive");
    EXPECT_EQ(Terminal::setAsideCopiesNotice({"a <b> (Desk).txt"}).body,
              "A file was changed on two computers at once. Your version is now \u201ca &lt;b&gt; (Desk).txt\u201d, "
              "beside the other computer's.");
}

}  // namespace
}  // namespace tarnu
