/*
 * Runs an httplib HTTP or HTTPS server on a background thread bound to 127.0.0.1. It logs each GET
 * and POST under a mutex before handing the request to the test's handler. It also offers a bare
 * listening socket on the loopback address. The server's constructor binds, starts the listening
 * thread and waits until it runs; the destructor stops the server and joins the thread. Both
 * classes clear the proxy variables first, so that clients in the same process connect directly.
 */
#include "testing/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace ostrel::testing {

std::string Received::header(const std::string& name) const {
  auto it = headers.find(name);
  // A missing header gives an empty string; with a repeated header only one value comes back, and
  // count() tells how many there are.
  return it == headers.end() ? std::string() : it->second;
}

void clearProxyEnvironment() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
}

LocalServer::LocalServer(Handler handler, const std::string& cert, const std::string& key)
    : handler_(std::move(handler)),
      server_(cert.empty() ? std::make_unique<httplib::Server>()
                           : std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
  clearProxyEnvironment();
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The request is recorded before the handler runs, so it appears in received() whatever the
      // handler then does.
      received_.push_back({req.method, req.target, req.path, req.headers, req.body});
    }
    handler_(req, res);
  };
  server_->set_keep_alive_max_count(1);  // stop() then needs no idle time-out
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  // The kernel picks a free port; a negative return means binding failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ < 0) throw std::runtime_error("LocalServer: cannot listen on 127.0.0.1");
  // listen_after_bind blocks on this thread until stop() is called.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

LocalServer::~LocalServer() {
  // stop() makes listen_after_bind return, so the join below can finish.
  server_->stop();
  thread_.join();
}

std::vector<Received> LocalServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy taken under the lock, so the caller's vector does not change while the server
  // thread keeps appending.
  return received_;
}

LoopbackListener::LoopbackListener() {
  clearProxyEnvironment();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets bind pick an ephemeral port, and getsockname then writes the chosen one
  // back into addr.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved first because close could overwrite it before the exception is built.
    const int cause = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::system_error(cause, std::generic_category(), "LoopbackListener");
  }
  // sin_port is in network byte order.
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

std::string LoopbackListener::url(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
}

// shutdown wakes a blocked accept without closing, so fd_ stays valid for the destructor's close.
void LoopbackListener::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace ostrel::testing
