#include "platform/http/http.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/local_server.h"
#include "testing/program.h"

namespace ostrel::http {
namespace {

using testing::LocalServer;

Request post(const std::string& url) {
  return Request{"POST", url, {{"X-Test", "1"}}, "q=test&b="};
}

// The response of an exchange that must succeed.
Response ok(Expected<Response, Failure> sent) {
  EXPECT_TRUE(sent) << sent.error().text;
  return sent ? std::move(sent).value() : Response{};
}

// The failure of an exchange that must fail.
Failure failed(Expected<Response, Failure> sent) {
  EXPECT_FALSE(sent) << "status " << sent->status;
  return sent ? Failure{} : std::move(sent).error();
}

std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Http, SendsBodyAndHeadersAsGiven) {
  LocalServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "application/octet-stream");
  });
  Request r = post(server.base() + "/html/?q=a+b");
  r.headers = {{"Accept", "one"}, {"Accept", "two"}};
  Response res = ok(send(r));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello");
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/html/?q=a+b");
  EXPECT_EQ(got[0].body, "q=test&b=");
  EXPECT_EQ(got[0].header("Content-Length"), "9");
  EXPECT_EQ(got[0].count("Content-Type"), 0);
  EXPECT_EQ(got[0].count("Expect"), 0);
  EXPECT_EQ(got[0].count("User-Agent"), 0);
  EXPECT_EQ(got[0].count("Accept"), 2);
  EXPECT_EQ(got[0].header("Accept-Encoding"), "gzip");
}

TEST(Http, GzipBodiesAreDecoded) {
  LocalServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip("<p>decoded</p>"), "application/octet-stream");
  });
  Response res = ok(send(post(server.base() + "/")));
  EXPECT_EQ(res.body, "<p>decoded</p>");
}

TEST(Http, DamagedGzipIsAReadErrorWithoutTheRequestPrefix) {
  LocalServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content("not gzip at all", "application/octet-stream");
  });
  Failure res = failed(send(post(server.base() + "/")));
  EXPECT_NE(res.text, "");
  EXPECT_EQ(res.text.find("Post \""), std::string::npos) << res.text;
  EXPECT_EQ(res.status, 200);
}

TEST(Http, StatusOutside2xxIsReturnedWithoutItsBody) {
  for (int status : {204, 299, 300, 304, 403, 429, 500, 503}) {
    LocalServer server([status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", "/elsewhere");
      if (status != 204 && status != 304) res.set_content("body", "text/plain");
    });
    Response res = ok(send(post(server.base() + "/")));
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(server.received().size(), 1u) << status;  // 300 and 304 are not followed
    EXPECT_EQ(res.body, status == 299 ? "body" : "") << status;
  }
}

// Answers one connection on 127.0.0.1 with `status` and no reason phrase, as
// an HTTP/2 status line arrives.
class BareStatusServer {
 public:
  explicit BareStatusServer(int status) {
    thread_ = std::thread([this, status] {
      int c = ::accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[1024];
      for (ssize_t n; request.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;)
        request.append(buf, static_cast<std::size_t>(n));
      std::string reply = "HTTP/1.1 " + std::to_string(status) + " \r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] ssize_t w = ::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~BareStatusServer() {
    listener_.shutdown();  // wakes an accept that no request reached
    thread_.join();
  }
  std::string url() const { return listener_.url("http"); }

 private:
  testing::LoopbackListener listener_;
  std::thread thread_;
};

TEST(Http, StatusWithoutReasonGetsTheStandardOne) {
  const std::pair<int, const char*> cases[] = {
      {404, "Not Found"}, {402, "Payment Required"}, {409, "Conflict"},
      {413, "Request Entity Too Large"}, {416, "Requested Range Not Satisfiable"}, {418, "I'm a teapot"},
      {422, "Unprocessable Entity"}, {451, "Unavailable For Legal Reasons"}, {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"}, {599, ""}};
  for (const auto& [status, reason] : cases) {
    BareStatusServer server(status);
    Response res = ok(send(Request{"GET", server.url(), {}, ""}));
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.reason, reason) << status;
  }
}

// /hop/N redirects with `status` to /hop/N+1 until N reaches `last`.
LocalServer redirector(int status, int last) {
  return LocalServer([status, last](const httplib::Request& req, httplib::Response& res) {
    int n = std::atoi(req.path.substr(5).c_str());
    if (req.path.starts_with("/hop/") && n < last) {
      res.status = status;
      res.set_header("Location", "/hop/" + std::to_string(n + 1));
      return;
    }
    res.set_content("arrived at " + req.path, "text/plain");
  });
}

TEST(Http, RedirectWithoutLocationIsNotFollowed) {
  LocalServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_content("moved", "text/plain");
  });
  Response res = ok(send(post(server.base() + "/")));
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(server.received().size(), 1u);
}

TEST(Http, SeeOtherStylesBecomeGetWithoutBody) {
  for (int status : {301, 302, 303}) {
    LocalServer server = redirector(status, 1);
    Response res = ok(send(post(server.base() + "/hop/0")));
    EXPECT_EQ(res.body, "arrived at /hop/1") << status;
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, "GET");
    EXPECT_EQ(got[1].body, "");
    EXPECT_EQ(got[1].count("Content-Length"), 0);
    EXPECT_EQ(got[1].header("X-Test"), "1");
    EXPECT_EQ(got[1].header("Referer"), server.base() + "/hop/0");
  }
}

TEST(Http, TemporaryAndPermanentRedirectsRepeatPostAndBody) {
  for (int status : {307, 308}) {
    LocalServer server = redirector(status, 1);
    Response res = ok(send(post(server.base() + "/hop/0")));
    EXPECT_EQ(res.body, "arrived at /hop/1");
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, "POST");
    EXPECT_EQ(got[1].body, "q=test&b=");
    EXPECT_EQ(got[1].header("Content-Length"), "9");
    EXPECT_EQ(got[1].count("Content-Type"), 0);
  }
}

TEST(Http, TenRequestsAtMost) {
  LocalServer nine = redirector(302, 9);
  Response arrived = ok(send(post(nine.base() + "/hop/0")));
  EXPECT_EQ(arrived.body, "arrived at /hop/9");
  EXPECT_EQ(nine.received().size(), 10u);

  LocalServer ten = redirector(302, 10);
  Failure stopped = failed(send(post(ten.base() + "/hop/0")));
  EXPECT_EQ(stopped.text, "Post \"/hop/10\": stopped after 10 redirects");
  EXPECT_EQ(ten.received().size(), 10u);
}

TEST(Http, RedirectTargetsAndReferer) {
  LocalServer target([](const httplib::Request&, httplib::Response& res) { res.set_content("there", "text/plain"); });
  std::string to = target.base() + "/landing";
  LocalServer server([to](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.path == "/other" ? to : req.path == "/ftp" ? "ftp://127.0.0.1/x" : "/other");
  });
  std::string from = "http://user:pw@127.0.0.1:" + std::to_string(server.port());
  Response res = ok(send(post(from + "/start?q=1#frag")));
  EXPECT_EQ(res.body, "there");
  ASSERT_EQ(server.received().size(), 2u);
  EXPECT_EQ(server.received()[1].header("Referer"), server.base() + "/start?q=1");
  EXPECT_EQ(target.received().at(0).header("Referer"), server.base() + "/other");

  Failure ftp = failed(send(post(server.base() + "/ftp")));
  EXPECT_EQ(ftp.text, "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(Http, ExchangeFailuresNameMethodAndUrl) {
  int port;
  {
    LocalServer closed([](const httplib::Request&, httplib::Response&) {});
    port = closed.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/html/?q=x";
  Failure res = failed(send(post(url)));
  EXPECT_TRUE(res.text.starts_with("Post \"" + url + "\": ")) << res.text;
  EXPECT_EQ(res.status, 0);
  EXPECT_FALSE(res.outOfMemory);

  Failure hidden = failed(send(post("http://user:secret@127.0.0.1:" + std::to_string(port) + "/")));
  EXPECT_EQ(hidden.text.find("secret"), std::string::npos) << hidden.text;
  EXPECT_NE(hidden.text.find("user:***@"), std::string::npos) << hidden.text;

  Failure ftp = failed(send(post("ftp://127.0.0.1/")));
  EXPECT_TRUE(ftp.text.starts_with("Post \"ftp://127.0.0.1/\": ")) << ftp.text;

  Failure method = failed(send(Request{"BAD METHOD", url, {}, ""}));
  EXPECT_EQ(method.text, "Bad method \"" + url + "\": invalid method \"BAD METHOD\"");

  Failure header = failed(send(Request{"POST", url, {{"X", "a\r\nInjected: 1"}}, ""}));
  EXPECT_EQ(header.text, "Post \"" + url + "\": invalid header field value for \"X\"");
}

TEST(Http, SinkTakesTheBodyAfterTheHead) {
  LocalServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(6, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      sink.write(offset == 0 ? "abc" : "def", 3);
      return true;
    });
  });
  Request r{"GET", server.base() + "/file", {}, ""};
  r.gzip = false;
  std::string seen;  // the head as <status reason length>, then the pieces
  r.sink = [&](const Response& head, std::string_view data) {
    if (!data.empty()) seen += data;
    else seen += '<' + std::to_string(head.status) + ' ' + head.reason + ' ' + std::to_string(head.length) + '>';
    return true;
  };
  Response res = ok(send(r));
  EXPECT_EQ(seen, "<200 OK 6>abcdef");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.reason, "OK");
  EXPECT_EQ(res.length, 6);
  EXPECT_EQ(res.body, "");
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].count("Content-Length"), 0);
  EXPECT_EQ(got[0].count("Accept-Encoding"), 0);
}

TEST(Http, SinkRefusalIsABareFailureWithTheStatus) {
  LocalServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("data", "text/plain"); });
  Request r{"GET", server.base() + "/", {}, ""};
  r.sink = [](const Response&, std::string_view data) { return data.empty(); };
  Failure res = failed(send(r));
  EXPECT_NE(res.text, "");
  EXPECT_EQ(res.text.find("Get \""), std::string::npos) << res.text;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.reason, "OK");

  LocalServer missing([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("none", "text/plain");
  });
  r.url = missing.base() + "/";
  Response notFound = ok(send(r));
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.reason, "Not Found");
}

TEST(Http, CredentialsStayWithTheFirstOrigin) {
  LocalServer other([](const httplib::Request&, httplib::Response& res) { res.set_content("other", "text/plain"); });
  std::string away = other.base() + "/landing";
  LocalServer first([away](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.path == "/start" ? "/again" : away);
  });
  Request r{"GET", first.base() + "/start", {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Keep", "1"}}, ""};
  Response res = ok(send(r));
  EXPECT_EQ(res.body, "other");
  auto got = first.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].header("Authorization"), "Bearer t");
  EXPECT_EQ(got[1].header("Cookie"), "c=1");
  auto there = other.received().at(0);
  EXPECT_EQ(there.count("Authorization"), 0);
  EXPECT_EQ(there.count("Cookie"), 0);
  EXPECT_EQ(there.header("X-Keep"), "1");
}

TEST(Http, HttpsVerifiesTheServerCertificate) {
  testing::TempDir dir("http");
  const std::string cert = (dir.path / "cert.pem").string(), key = (dir.path / "key.pem").string();
  const testing::Finished made = testing::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                                      "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert});
  if (made.status != 0) GTEST_SKIP() << "openssl cannot make a test certificate: " << made.err;
  LocalServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); },
                     cert, key);
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  Failure res = failed(send(post(url)));
  EXPECT_TRUE(res.text.starts_with("Post \"" + url + "\": ")) << res.text;
  EXPECT_NE(res.text.find("certificate"), std::string::npos) << res.text;
}

// A listening socket on 127.0.0.1 that is never accepted from: the kernel
// completes each TCP connection, and nothing ever answers on it.
using SilentServer = testing::LoopbackListener;

// Sets the client's limits for one test.
class WithLimits {
 public:
  WithLimits(std::chrono::milliseconds connect, std::chrono::milliseconds handshake) : saved_(limits()) {
    setLimits({connect, handshake});
  }
  ~WithLimits() { setLimits(saved_); }

 private:
  Limits saved_;
};

TEST(Http, LimitsDefaultToThirtySecondsAndTenForTheHandshake) {
  EXPECT_EQ(limits().connect, std::chrono::seconds(30));
  EXPECT_EQ(limits().handshake, std::chrono::seconds(10));
}

TEST(Http, TheTlsHandshakeHasALimitOfItsOwn) {
  using std::chrono::milliseconds;
  SilentServer server;
  std::string url = server.url("https");
  {
    WithLimits limits(milliseconds(20000), milliseconds(150));
    Failure res = failed(send(post(url)));
    EXPECT_EQ(res.text, "Post \"" + url + "\": TLS handshake timeout");
    EXPECT_EQ(res.status, 0);
  }
  {  // the connection's own limit covers the handshake too
    WithLimits limits(milliseconds(150), milliseconds(20000));
    Failure res = failed(send(post(url)));
    EXPECT_TRUE(res.text.starts_with("Post \"" + url + "\": ")) << res.text;
    EXPECT_EQ(res.text.find("TLS handshake timeout"), std::string::npos) << res.text;
    EXPECT_NE(res.text.find("timeout"), std::string::npos) << res.text;
  }
}

TEST(Http, TheHandshakeLimitDoesNotTimeTheResponse) {
  using std::chrono::milliseconds;
  WithLimits limits(milliseconds(20000), milliseconds(50));
  LocalServer server([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(milliseconds(300));
    res.set_content("late", "text/plain");
  });
  Response res = ok(send(post(server.base() + "/")));
  EXPECT_EQ(res.body, "late");
}

TEST(Http, AnExceptionFromTheSinkComesBackAfterTheExchange) {
  LocalServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("data", "text/plain"); });
  Request r{"GET", server.base() + "/", {}, ""};
  r.sink = [](const Response&, std::string_view data) -> bool {
    if (!data.empty()) throw std::runtime_error("sink failed");
    return true;
  };
  EXPECT_THROW(
      {
        try {
          (void)send(r);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "sink failed");
          throw;
        }
      },
      std::runtime_error);
  // The client is at rest again and serves the next request.
  Response next = ok(send(Request{"GET", server.base() + "/", {}, ""}));
  EXPECT_EQ(next.body, "data");
}

#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer cannot run under an address-space limit
// The server stays in this process, the request runs in a child with little memory.
TEST(Http, RunningOutOfMemoryForTheBodyFailsTheExchange) {
  constexpr std::size_t kBody = std::size_t{1} << 30;
  LocalServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kBody, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      static const std::string chunk(1 << 20, 'x');
      return sink.write(chunk.data(), std::min(chunk.size(), kBody - offset));
    });
  });
  const testing::Finished child = testing::runInChild(
      [&] {
        const auto res = send(Request{"GET", server.base() + "/", {}, ""});
        if (res) std::printf("status=%ld\n", res->status);
        else std::printf("outOfMemory=%d error=%s\n", res.error().outOfMemory, res.error().text.c_str());
        return 0;
      },
      std::size_t{64} << 20);
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, "outOfMemory=1 error=Out of memory\n");
}
#endif

TEST(Http, UpperCaseHttpProxyServesHttpTargets) {
  LocalServer proxy([](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  setenv("HTTP_PROXY", proxy.base().c_str(), 1);
  Response res = ok(send(post("http://search.invalid/html/?q=x")));
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(res.body, "via proxy");
  auto got = proxy.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Host"), "search.invalid");
}

TEST(Http, NoProxyListsHostsReachedDirectly) {
  LocalServer target([](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  setenv("NO_PROXY", "127.0.0.1", 1);
  Response res = ok(send(post(target.base() + "/")));
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  EXPECT_EQ(res.body, "direct");
}

}  // namespace
}  // namespace ostrel::http
