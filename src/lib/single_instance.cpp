/*
 * Enforces one running process per data folder and lets a later start hand off to the one already
 * running. InstanceLock::acquire takes a non-blocking exclusive flock on the lock file and keeps
 * its descriptor open until the object is destroyed. A start that fails to get the lock calls
 * ask_running_instance_to_show, which connects to the socket file, checks that the peer runs as
 * the same uid, and waits for a one-byte answer. The holder opens that socket with
 * ShowRequests::listen; its GIO service calls on_show and replies "1" for each same-user
 * connection, and its destructor stops the service and removes the socket file.
 */
#include "lib/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "unicode/unicode.hpp"

namespace bm::lib {

namespace fs = std::filesystem;

namespace {

// Wraps an errno value in an Error that carries the system's text for that code.
Error errno_error(int err) {
  return make_error(std::generic_category().message(err));
}

// Strict less-than leaves room for the terminating NUL in sun_path, which the zeroed sockaddr_un
// then supplies.
bool fits_sun_path(const fs::path& p) {
  return p.native().size() < sizeof(sockaddr_un::sun_path);
}

// The uid of the process at the other end of a Unix socket, or -1.
long long peer_uid(int fd) {
  // Reports the credentials the peer had when it connected. On failure this returns -1, which
  // never equals a uid widened to long long, so the peer is then treated as another user.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return -1;
  return static_cast<long long>(cred.uid);
}

}  // namespace

// The folder is created first so the lock file can be opened. A failure here or in open is
// returned as an Error, which is kept apart from the case where another process holds the lock.
Result<std::optional<InstanceLock>> InstanceLock::acquire(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec)
    return make_error(ec.message());
  // Close-on-exec: a program the application opens must not keep the folder held.
  int fd = ::open((data_dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return errno_error(errno);
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. EINTR retries the
  // call. On success fd stays open, and the lock lasts as long as that descriptor.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR)
      continue;
    ::close(fd);
    // Another process holds the lock, so the result is an empty optional rather than an error.
    if (err == EWOULDBLOCK)
      return std::optional<InstanceLock>();
    return errno_error(err);
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

// The moved-from object gets -1 so that its destructor leaves the descriptor open for this one.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Without this check, a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor releases the flock.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0)
    ::close(fd_);
}

// Returns false on any failure: the path is too long, the socket cannot be made, connect fails,
// the peer has another uid, the wait times out, the read is short, or the answer is not '1'.
bool ask_running_instance_to_show(const fs::path& data_dir, std::chrono::milliseconds timeout) {
  const fs::path path = data_dir / kSocketFile;
  if (!fits_sun_path(path))
    return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path fits (checked above) and addr was zeroed, so the copied path stays NUL-terminated.
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  bool shown = false;
  // Nothing is read from a listener that runs under another user.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      peer_uid(fd) == static_cast<long long>(::getuid())) {
    // poll bounds the wait. For example, with a 500 ms timeout and no byte sent, poll returns 0
    // and shown stays false.
    pollfd p{fd, POLLIN, 0};
    char answer = 0;
    shown = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(fd, &answer, 1) == 1 &&
            answer == '1';
  }
  ::close(fd);
  return shown;
}

// The handler receives this struct's address, so it must outlive the service. The destructor stops
// the service before impl_ is freed.
struct ShowRequests::Impl {
  GSocketService* service = nullptr;
  std::function<void()> on_show;
  fs::path path;
};

namespace {

// Runs for each incoming connection. A peer with another uid is dropped without calling on_show.
// The "1" reply is what ask_running_instance_to_show waits for, and its send result is ignored.
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* impl = static_cast<ShowRequests::Impl*>(data);
  GSocket* socket = g_socket_connection_get_socket(connection);
  if (peer_uid(g_socket_get_fd(socket)) != static_cast<long long>(::getuid()))
    return TRUE;
  impl->on_show();
  (void)g_socket_send(socket, "1", 1, nullptr, nullptr);
  return TRUE;
}

}  // namespace

ShowRequests::ShowRequests(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The service is stopped and the listener closed before the unref, so no further incoming signal
// reaches impl_. The file is then unlinked so later starts cannot connect to a dead path.
ShowRequests::~ShowRequests() {
  g_socket_service_stop(impl_->service);
  g_socket_listener_close(G_SOCKET_LISTENER(impl_->service));
  g_object_unref(impl_->service);
  ::unlink(impl_->path.c_str());
}

// The path is checked before any socket work. If the listener fails, the service is released and
// nothing is started.
Result<std::unique_ptr<ShowRequests>> ShowRequests::listen(const fs::path& data_dir,
                                                           std::function<void()> on_show) {
  auto impl = std::make_unique<Impl>();
  impl->path = data_dir / kSocketFile;
  impl->on_show = std::move(on_show);
  if (!fits_sun_path(impl->path))
    return make_error("socket path too long: " + unicode::utf8_lossy(impl->path.native()));
  // Only the lock's holder gets here: a socket file left by an earlier process is stale.
  ::unlink(impl->path.c_str());
  GSocketAddress* address = g_unix_socket_address_new(impl->path.c_str());
  impl->service = g_socket_service_new();
  GError* error = nullptr;
  gboolean added =
      g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!added) {
    // The GError's message is copied before the GError is freed.
    std::string text = error ? error->message : "socket listener failed";
    if (error)
      g_error_free(error);
    g_object_unref(impl->service);
    return make_error(text);
  }
  // Owner only; the peer's uid is checked on every connection all the same.
  ::chmod(impl->path.c_str(), 0600);
  // impl.get() stays valid after the move below, because the unique_ptr moves and the Impl object
  // stays where it is.
  g_signal_connect(impl->service, "incoming", G_CALLBACK(on_incoming), impl.get());
  g_socket_service_start(impl->service);
  return std::unique_ptr<ShowRequests>(new ShowRequests(std::move(impl)));
}

// The shown flag picks one of two endings after the same folder text.
std::string already_running_message(const fs::path& data_dir, bool shown) {
  std::string text =
      "BrindleMoss 已在运行（数据目录 " + unicode::utf8_lossy(data_dir.native()) + "）";
  return text + (shown ? "，已切换到它的主窗口。" : "，本次启动已结束。");
}

}  // namespace bm::lib
