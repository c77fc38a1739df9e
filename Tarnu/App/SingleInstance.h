#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace tarnu {

// One running application per user. The first instance listens on a local
// socket in $XDG_RUNTIME_DIR (the user's own 0700 folder); a later one hands
// its arguments (links) to it and exits. The socket is reachable by the user
// only, and the socket of an instance that crashed is taken over.
class SingleInstance : public QObject {
    Q_OBJECT
  public:
    // `socketPath`: where the socket lives; see defaultSocketPath().
    explicit SingleInstance(QString socketPath, QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/tarnu.socket; nothing without an absolute
    // XDG_RUNTIME_DIR (there is then no private place for it).
    static std::optional<QString> defaultSocketPath();

    // Hands `arguments` to a running instance: true when one took them
    // (within `timeoutMs` per step). Blocks; call before listening.
    bool handOver(const QStringList& arguments, int timeoutMs = 3000) const;

    // Becomes the running instance: takes the lock file beside the socket
    // (socketPath + ".lock") and listens. False when another instance holds
    // the lock or the socket cannot be made.
    bool listen();
    // The last listen() failed because another instance holds the lock: a
    // copy runs, even if it did not take a hand-over in time (one asking for
    // its passphrase on the terminal answers only afterwards).
    bool heldElsewhere() const { return heldElsewhere_; }

    // Whether a running instance listens at `socketPath`: a connection is
    // accepted there. Sends nothing, so the instance is told nothing; safe
    // without a Qt application and from any thread.
    static bool isListening(const QString& socketPath);

    const QString& socketPath() const { return socketPath_; }

  signals:
    // Arguments another launch handed over, on the main thread.
    void argumentsReceived(const QStringList& arguments);

  private:
    void accept();

    QString socketPath_;
    QLocalServer server_;
    int lock_ = -1;
    bool heldElsewhere_ = false;
};

}  // namespace tarnu
