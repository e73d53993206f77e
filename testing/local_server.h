// Servers on 127.0.0.1 and an ephemeral port, run inside the test's own
// process: an HTTP(S) server that records every request it receives, and a
// bare listening socket for servers that speak raw bytes.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::testing {

// One request as the server received it.
struct Received {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  httplib::Headers headers;
  std::string body;
  int count(const std::string& name) const { return static_cast<int>(headers.count(name)); }
  std::string header(const std::string& name) const;
};

// Requests must reach the local servers directly, whatever the environment
// says: removes the proxy variables from this process's environment.
void clearProxyEnvironment();

class LocalServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Serves GET and POST on every path with `handler`; with a certificate and
  // a key (PEM files) it serves https.
  explicit LocalServer(Handler handler, const std::string& cert = "", const std::string& key = "");
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  ~LocalServer();

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Received> received() const;

 private:
  Handler handler_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

// A TCP socket that listens on 127.0.0.1 and an ephemeral port; nothing
// accepts from it unless the test does.
class LoopbackListener {
 public:
  LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  int fd() const { return fd_; }
  int port() const { return port_; }
  // "SCHEME://127.0.0.1:PORT/"
  std::string url(std::string_view scheme) const;
  // Wakes a thread blocked in accept() on the socket.
  void shutdown();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace ostrel::testing
