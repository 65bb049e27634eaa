#include "single_instance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>
#include <nlohmann/json.hpp>

namespace quorvel::shell {
namespace {

// A request is a 4-byte big-endian length and that many bytes of JSON
// {"args": [...], "cwd": "..."}; the instance answers one byte once it has
// the request, so the sender knows it may end.
constexpr qint64 kMaxRequestBytes = 1 << 20;
constexpr char kTaken = '1';
constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 5000;

QString socket_name(const std::filesystem::path& socket) {
  return QString::fromStdString(socket.string());
}

QByteArray encode(const LaunchRequest& launch) {
  nlohmann::json body = {{"args", launch.args}, {"cwd", launch.cwd}};
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  QByteArray frame(4, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(text.size()), frame.data());
  frame.append(text.data(), static_cast<qsizetype>(text.size()));
  return frame;
}

std::optional<LaunchRequest> decode(const QByteArray& body) {
  nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto args = value.find("args");
  auto cwd = value.find("cwd");
  if (args == value.end() || !args->is_array() || cwd == value.end() || !cwd->is_string()) {
    return std::nullopt;
  }
  LaunchRequest launch;
  for (const nlohmann::json& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

// The socket file is this user's alone, but a peer's credentials are
// checked all the same: a launch is only taken from this user's programs.
bool peer_is_this_user(const QLocalSocket& peer) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (getsockopt(static_cast<int>(peer.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials,
                 &size) != 0) {
    return false;
  }
  return credentials.uid == getuid();
}

// Reads one request as its bytes arrive, then answers and hangs up.
void take_request(QLocalSocket* peer, const std::function<void(LaunchRequest)>& on_launch) {
  if (!peer_is_this_user(*peer)) {
    peer->abort();
    peer->deleteLater();
    return;
  }
  auto buffer = std::make_shared<QByteArray>();
  auto answered = std::make_shared<bool>(false);
  auto consume = [peer, buffer, answered, on_launch] {
    if (*answered) return;
    buffer->append(peer->readAll());
    if (buffer->size() < 4) return;
    qint64 length = qFromBigEndian<quint32>(buffer->constData());
    if (length > kMaxRequestBytes || buffer->size() > 4 + length) {
      peer->abort();
      return;
    }
    if (buffer->size() < 4 + length) return;
    std::optional<LaunchRequest> launch = decode(buffer->mid(4));
    *answered = true;
    peer->write(&kTaken, 1);
    peer->flush();
    peer->disconnectFromServer();
    if (launch) on_launch(std::move(*launch));
  };
  QObject::connect(peer, &QLocalSocket::readyRead, peer, consume);
  QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
  // A peer that never finishes its request is not kept waiting for.
  QTimer::singleShot(kAnswerMs, peer, [peer] { peer->abort(); });
  if (peer->bytesAvailable() > 0) consume();
}

}  // namespace

bool hand_to_running_instance(const std::filesystem::path& socket, const LaunchRequest& launch) {
  QLocalSocket instance;
  instance.connectToServer(socket_name(socket));
  if (!instance.waitForConnected(kConnectMs)) return false;
  instance.write(encode(launch));
  instance.waitForBytesWritten(kAnswerMs);
  if (!instance.waitForReadyRead(kAnswerMs)) {
    // It runs but doesn't answer: starting a second one would only meet
    // its writer lock.
    std::cerr << "WARN 青札已在运行,但没有回应这次启动" << std::endl;
  }
  return true;
}

bool serve_later_launches(const std::filesystem::path& socket, QObject* parent,
                          std::function<void(LaunchRequest)> on_launch) {
  auto* server = new QLocalServer(parent);
  server->setSocketOptions(QLocalServer::UserAccessOption);
  bool listening = server->listen(socket_name(socket));
  if (!listening && server->serverError() == QAbstractSocket::AddressInUseError) {
    // Nobody answered on it a moment ago: left behind by a process that ended.
    QLocalServer::removeServer(socket_name(socket));
    listening = server->listen(socket_name(socket));
  }
  if (!listening) {
    std::cerr << "WARN 单实例通道打不开(" << server->errorString().toStdString()
              << "),再次启动青札不会转到这个窗口" << std::endl;
    delete server;
    return false;
  }
  QObject::connect(server, &QLocalServer::newConnection, server, [server, on_launch] {
    while (QLocalSocket* peer = server->nextPendingConnection()) take_request(peer, on_launch);
  });
  return true;
}

void stop_serving_later_launches(QObject* parent) {
  // close() also removes the socket file.
  for (QLocalServer* server : parent->findChildren<QLocalServer*>(Qt::FindDirectChildrenOnly)) {
    server->close();
    delete server;
  }
}

}  // namespace quorvel::shell
