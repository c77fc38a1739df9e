#include "Tarnu/App/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarnu {

namespace {

// One message each way: the sender's argument list, then a one-byte answer.
constexpr char accepted = 'k';
// Far above any real list of links; a larger frame is not ours.
constexpr quint32 maxMessageBytes = 1 << 20;

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

std::optional<QString> SingleInstance::defaultSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return std::nullopt;
    return QDir(QString::fromLocal8Bit(runtime)).filePath(QStringLiteral("tarnu.socket"));
}

bool SingleInstance::handOver(const QStringList& arguments, int timeoutMs) const {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(timeoutMs)) return false;
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        out << arguments;
    }
    QByteArray frame;
    {
        QDataStream out(&frame, QIODevice::WriteOnly);
        out << static_cast<quint32>(payload.size());
    }
    socket.write(frame + payload);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    while (socket.bytesAvailable() < 1)
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    char answer = 0;
    return socket.getChar(&answer) && answer == accepted;
}

bool SingleInstance::listen() {
    // The lock decides which launch is the running instance: it is taken
    // atomically and let go by the kernel when its holder ends, however it
    // ends. Only its holder touches the socket file, so a live instance's
    // socket is never replaced, and a crashed one's is.
    if (lock_ < 0) {
        const QByteArray lockPath = QFile::encodeName(socketPath_ + QStringLiteral(".lock"));
        int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            heldElsewhere_ = errno == EWOULDBLOCK;
            ::close(fd);
            return false;
        }
        heldElsewhere_ = false;
        lock_ = fd;
    }
    QLocalServer::removeServer(socketPath_);
    return server_.listen(socketPath_);
}

bool SingleInstance::isListening(const QString& socketPath) {
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The kernel accepts into the listen queue even while the instance's
    // event loop is busy; a socket file a crashed instance left is refused.
    int result = 0;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    const bool listening = result == 0 || errno == EAGAIN;
    ::close(fd);
    return listening;
}

SingleInstance::~SingleInstance() {
    server_.close();
    if (lock_ >= 0) ::close(lock_);
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QPointer<QLocalSocket> guard(socket);
        auto read = [this, guard] {
            if (!guard) return;
            QLocalSocket* socket = guard.data();
            if (socket->bytesAvailable() < 4) return;
            quint32 size = 0;
            {
                QDataStream header(socket->peek(4));
                header >> size;
            }
            if (size > maxMessageBytes) {
                socket->abort();
                return;
            }
            if (socket->bytesAvailable() < 4 + static_cast<qint64>(size)) return;
            socket->read(4);
            QStringList arguments;
            QDataStream stream(socket->read(size));
            stream >> arguments;
            if (stream.status() != QDataStream::Ok) {
                socket->abort();
                return;
            }
            socket->putChar(accepted);
            socket->flush();
            emit argumentsReceived(arguments);
        };
        connect(socket, &QLocalSocket::readyRead, this, read);
        read();
    }
}

}  // namespace tarnu
