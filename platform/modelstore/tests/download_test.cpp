// The download step against a hub served by cpp-httplib on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "platform/modelstore/download.h"
#include "platform/modelstore/tests/test_util.h"

namespace ostrel::modelstore {
namespace {

using namespace testing;

// The four files a model directory needs, in the order the download step requests them, as
// FirstRunThenSecondRun checks. skipLines() follows this order too, so vocab.txt is entry 2.
const char* const kFiles[] = {"config.json", "pytorch_model.bin", "vocab.txt", "tokenizer_config.json"};

// Serves the tiny model under /org/tiny/resolve/main/<file>; a test may
// replace a file's handler to fail it.
class Hub {
 public:
  using Handler = ostrel::testing::LocalServer::Handler;

  // Reads each fixture once, so the default handler and the tests' expectations compare against
  // the very same bytes.
  Hub() {
    for (const char* f : kFiles) files_[f] = readAll(kFixtures / "store_tiny" / f);
  }
  std::string url() const { return server_.base(); }
  // Installs or replaces the handler for one exact request path. Passing nullptr stores an empty
  // handler, which serve() treats as absent, so default file serving returns. The lock is needed
  // because the server's threads read handlers_ while a test may be calling this.
  void on(const std::string& path, Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[path] = std::move(h);
  }
  // Request paths in the order the server recorded them. Each redirect hop counts as its own
  // request, so tests can count requests and check which file was asked for last.
  std::vector<std::string> requests() const {
    std::vector<std::string> paths;
    for (const auto& r : server_.received()) paths.push_back(r.path);
    return paths;
  }
  // Headers of the k-th received request; at() throws if fewer than k+1 requests arrived.
  httplib::Headers headers(std::size_t k) const { return server_.received().at(k).headers; }
  const std::string& file(const std::string& name) { return files_.at(name); }

 private:
  // Copies any matching handler while holding the lock, then calls it after the lock is released,
  // so a slow handler never holds the mutex while it runs. Without an override, a path under the
  // prefix is looked up in files_. Anything else, including an unknown file name, gets a 404 with
  // "Entry not found".
  void serve(const httplib::Request& req, httplib::Response& res) {
    Handler special;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = handlers_.find(req.path);
      if (it != handlers_.end()) special = it->second;
    }
    if (special) return special(req, res);
    const std::string prefix = "/org/tiny/resolve/main/";
    // rfind(prefix, 0) == 0 is a starts-with test. For example, "/org/tiny/resolve/main/vocab.txt"
    // yields the key "vocab.txt", while "/slow" goes straight to end() and so to the 404.
    auto it = req.path.rfind(prefix, 0) == 0 ? files_.find(req.path.substr(prefix.size())) : files_.end();
    if (it == files_.end()) {
      res.status = 404;
      res.set_content("Entry not found", "text/plain");
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  }

  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Handler> handlers_;
  // Declared last, so it is constructed after, and destroyed before, the mutex and maps that
  // serve() reaches through the captured this.
  ostrel::testing::LocalServer server_{[this](const httplib::Request& req, httplib::Response& res) { serve(req, res); }};
};

// Each test gets a fresh temporary root and hub. The settings point the store at a models
// directory under that root and at the hub, and dir is where org/tiny's files are expected to
// land.
class StoreDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.modelsDir = (root.path / "models").string();
    settings.model = "org/tiny";
    settings.hubUrl = hub.url();
    dir = root.path / "models/org/tiny";
  }
  std::string path(const std::string& f) const { return (dir / f).string(); }
  // The URL the store must both request and log; it has to match the "url" field of the log line
  // exactly.
  std::string url(const std::string& f) const { return hub.url() + "/org/tiny/resolve/main/" + f; }
  std::string model() const { return path("ostrel_model.bin"); }
  // The pair of lines expected for one fetched file: "downloading" with source and destination,
  // then the completion line. The size is spelled in plain bytes, so this pair only fits files
  // small enough to be reported in B rather than through formatSize().
  std::vector<std::string> downloadLines(const std::string& f) {
    auto size = std::to_string(hub.file(f).size());
    return {logLine("debug", {{"url", url(f)}, {"destination", path(f)}}, "downloading"),
            logLine("debug", {}, size + " B (100%) downloaded")};
  }
  // The four "already exists" lines a run logs when every model file is already on disk, in kFiles
  // order.
  std::vector<std::string> skipLines() {
    std::vector<std::string> lines;
    for (const char* f : kFiles)
      lines.push_back(logLine("debug", {{"file", path(f)}}, "model file already exists, skipping download"));
    return lines;
  }
  // Counts the entries in the model directory. The directory must exist, because the throwing
  // constructor of fs::directory_iterator is used.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  TempDir root{"download"};
  Hub hub;
  Settings settings;
  fs::path dir;
};

// Progress lines carry sizes such as "13.54 KiB (100%) downloaded" for files
// above 1 KiB; build them with the store's own size text.
std::string done(std::size_t n) { return formatSize(n) + " (100%) downloaded"; }

TEST_F(StoreDownload, FirstRunThenSecondRun) {
  // First run on an empty root: all four files are fetched in kFiles order, each logging two
  // lines. Conversion then reports the one checkpoint parameter it does not map.
  LoadRun r = runLoad(settings);
  ASSERT_TRUE(r.encoder) << r.error;
  std::vector<std::string> wantRequests;
  std::vector<std::string> want;
  for (const char* f : kFiles) {
    wantRequests.push_back("/org/tiny/resolve/main/" + std::string(f));
    want.push_back(logLine("debug", {{"url", url(f)}, {"destination", path(f)}}, "downloading"));
    want.push_back(logLine("debug", {}, done(hub.file(f).size())));
    EXPECT_EQ(readAll(dir / f), hub.file(f)) << f;
  }
  want.push_back(logLine("debug", {}, "Reporting possible conversion mapping anomalies"));
  want.push_back(logLine("debug", {{"parameter", "embeddings.position_ids"}}, "parameter not mapped"));
  EXPECT_EQ(hub.requests(), wantRequests);
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(r.out, "Serializing model to \"" + model() + "\"... Done.\n");
  EXPECT_EQ(entries(), 5u);  // four model files and the converted one, nothing else
  // The client's defaults only: no header of our own.
  auto h = hub.headers(0);
  EXPECT_EQ(h.count("Authorization"), 0u);
  EXPECT_EQ(h.count("User-Agent"), 0u);
  // The umask can only be read by setting it, so it is set to 0 and restored at once. With the
  // common mask 022, the expected modes are 0755 for each created directory and 0644 for the
  // downloaded files.
  mode_t mask = ::umask(0);
  ::umask(mask);
  for (const fs::path& d : {root.path / "models", root.path / "models/org", dir})
    EXPECT_EQ(static_cast<unsigned>(fs::status(d).permissions()), 0755u & ~mask) << d;
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "vocab.txt").permissions()), 0666u & ~mask);

  // Second run with everything on disk: the request count stays at four, only the skip lines and
  // the info line are logged, and nothing is printed.
  LoadRun again = runLoad(settings);
  ASSERT_TRUE(again.encoder) << again.error;
  EXPECT_EQ(hub.requests().size(), 4u);  // no request
  std::vector<std::string> second = skipLines();
  second.push_back(logLine("info", {{"model", model()}}, "model file already exists, skipping conversion"));
  EXPECT_EQ(again.lines, second);
  EXPECT_EQ(again.out, "");
}

TEST_F(StoreDownload, OnlyTheMissingFileIsFetched) {
  // A full first run puts all five files in place before one of them is removed.
  ASSERT_TRUE(runLoad(settings).encoder);
  fs::remove(dir / "vocab.txt");
  LoadRun r = runLoad(settings);
  ASSERT_TRUE(r.encoder) << r.error;
  // Four requests from the first run plus the one refetch.
  EXPECT_EQ(hub.requests().size(), 5u);
  EXPECT_EQ(hub.requests().back(), "/org/tiny/resolve/main/vocab.txt");
  std::vector<std::string> skip = skipLines();
  // skip[2] is vocab.txt's line; its place is taken by the two download lines, keeping kFiles
  // order.
  std::vector<std::string> want = {skip[0], skip[1]};
  for (auto& l : downloadLines("vocab.txt")) want.push_back(l);
  want.push_back(skip[3]);
  want.push_back(logLine("info", {{"model", model()}}, "model file already exists, skipping conversion"));
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(r.out, "");
}

TEST_F(StoreDownload, ConvertedFileRemovedIsRebuiltWithoutRequest) {
  ASSERT_TRUE(runLoad(settings).encoder);
  // Only the converted file goes. All four model files remain, so no request is made, but
  // conversion runs again.
  fs::remove(model());
  LoadRun r = runLoad(settings);
  ASSERT_TRUE(r.encoder) << r.error;
  EXPECT_EQ(hub.requests().size(), 4u);
  EXPECT_EQ(r.out, "Serializing model to \"" + model() + "\"... Done.\n");
  // Four skip lines, the anomaly header at index 4, then the unmapped-parameter line.
  ASSERT_EQ(r.lines.size(), 6u);
  EXPECT_EQ(r.lines[4], logLine("debug", {}, "Reporting possible conversion mapping anomalies"));
}

TEST_F(StoreDownload, NotFound) {
  // config.json is requested first, so failing it ends the step before any other request.
  hub.on("/org/tiny/resolve/main/config.json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Entry not found", "text/plain");
  });
  LoadRun r = runLoad(settings);
  EXPECT_FALSE(r.encoder);
  // A failing status is reported with its reason phrase, and no progress line is logged.
  EXPECT_EQ(r.error, "\"" + url("config.json") + "\" responded with 404 Not Found");
  EXPECT_EQ(r.out, "");
  // "downloading" and no progress line; the directory was made, no file left.
  EXPECT_EQ(r.lines, std::vector<std::string>{downloadLines("config.json")[0]});
  EXPECT_TRUE(fs::is_directory(dir));
  // The failed file leaves no partial file behind, not even under another name.
  EXPECT_EQ(entries(), 0u);
}

TEST_F(StoreDownload, OtherStatusesFail) {
  // vocab.txt comes third, so config.json and pytorch_model.bin are already on disk when it fails;
  // those are the two entries counted below.
  hub.on("/org/tiny/resolve/main/vocab.txt", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });
  LoadRun r = runLoad(settings);
  EXPECT_EQ(r.error, "\"" + url("vocab.txt") + "\" responded with 503 Service Unavailable");
  EXPECT_EQ(hub.requests().size(), 3u);  // the first failure ends the step
  EXPECT_FALSE(fs::exists(dir / "vocab.txt"));
  EXPECT_EQ(entries(), 2u);
}

TEST_F(StoreDownload, BrokenTransferLeavesNoFile) {
  hub.on("/org/tiny/resolve/main/pytorch_model.bin", [](const httplib::Request&, httplib::Response& res) {
    // Announces 100000 bytes, but the provider returns false once offset is past 0, so only 3000
    // arrive. That gives 3000/1024 = 2.93 KiB of 100000/1024 = 97.66 KiB, and 3000/100000 = 3%.
    res.set_content_provider(100000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // the connection drops after the first chunk
      std::string chunk(3000, 'x');
      sink.write(chunk.data(), chunk.size());
      return true;
    });
  });
  LoadRun r = runLoad(settings);
  EXPECT_FALSE(r.encoder);
  std::string prefix = "error downloading \"" + url("pytorch_model.bin") + "\" to \"" + path("pytorch_model.bin") + "\": ";
  EXPECT_EQ(r.error.rfind(prefix, 0), 0u) << r.error;
  // config.json's two lines, pytorch_model.bin's "downloading" line, then the single progress
  // report.
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[3], logLine("debug", {}, "2.93 KiB of 97.66 KiB (3%) downloaded"));
  EXPECT_FALSE(fs::exists(dir / "pytorch_model.bin"));
  EXPECT_EQ(entries(), 1u);  // config.json only: no partial file under any name

  // The next run fetches it again and completes.
  hub.on("/org/tiny/resolve/main/pytorch_model.bin", nullptr);
  LoadRun again = runLoad(settings);
  ASSERT_TRUE(again.encoder) << again.error;
  EXPECT_EQ(readAll(dir / "pytorch_model.bin"), hub.file("pytorch_model.bin"));
}

TEST_F(StoreDownload, RedirectIsFollowed) {
  // A relative redirect to a path that the hub serves only through the next override.
  hub.on("/org/tiny/resolve/main/pytorch_model.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/cdn/blob/abc", 302);
  });
  hub.on("/cdn/blob/abc", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(hub.file("pytorch_model.bin"), "application/octet-stream");
  });
  LoadRun r = runLoad(settings);
  ASSERT_TRUE(r.encoder) << r.error;
  auto req = hub.requests();
  // The four files plus the extra redirect hop.
  ASSERT_EQ(req.size(), 5u);
  EXPECT_EQ(req[1], "/org/tiny/resolve/main/pytorch_model.bin");
  EXPECT_EQ(req[2], "/cdn/blob/abc");
  EXPECT_EQ(readAll(dir / "pytorch_model.bin"), hub.file("pytorch_model.bin"));
  // The log names the hub URL that was asked for, not the redirect target.
  EXPECT_EQ(r.lines[2], downloadLines("pytorch_model.bin")[0]);
  EXPECT_EQ(r.lines[3], logLine("debug", {}, done(hub.file("pytorch_model.bin").size())));
}

TEST_F(StoreDownload, RedirectLoopFails) {
  // This path redirects to itself, without end.
  hub.on("/org/tiny/resolve/main/config.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/org/tiny/resolve/main/config.json", 302);
  });
  LoadRun r = runLoad(settings);
  // Failures where no final status arrives, such as a refused redirect, use the "error getting"
  // form rather than "responded with".
  EXPECT_EQ(r.error.rfind("error getting \"" + url("config.json") + "\": ", 0), 0u) << r.error;
  EXPECT_EQ(hub.requests().size(), 10u);  // the request and 9 redirects, the tenth refused
  EXPECT_EQ(entries(), 0u);
}

TEST_F(StoreDownload, NoServer) {
  // Port 1 on loopback is expected to have no listener, so the connection itself fails.
  settings.hubUrl = "http://127.0.0.1:1";
  LoadRun r = runLoad(settings);
  EXPECT_EQ(r.error.rfind("error getting \"http://127.0.0.1:1/org/tiny/resolve/main/config.json\": ", 0), 0u)
      << r.error;
  // That entries() works at all shows the model directory was created before the first request.
  EXPECT_EQ(entries(), 0u);
}

TEST_F(StoreDownload, TokenSentOnlyWhenSet) {
  // With a token set, the first request carries it as a Bearer Authorization header;
  // FirstRunThenSecondRun checks that the header is absent without one.
  settings.accessToken = "hf_secret";
  ASSERT_TRUE(runLoad(settings).encoder);
  auto h = hub.headers(0);
  ASSERT_EQ(h.count("Authorization"), 1u);
  EXPECT_EQ(h.find("Authorization")->second, "Bearer hf_secret");
}

TEST_F(StoreDownload, UnannouncedLength) {
  // Chunked transfer sends no Content-Length. The provider writes the whole body at offset 0 and
  // ends the stream on the next call.
  hub.on("/org/tiny/resolve/main/config.json", [this](const httplib::Request&, httplib::Response& res) {
    std::string body = hub.file("config.json");
    res.set_chunked_content_provider("application/json", [body](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) sink.write(body.data(), body.size());
      else sink.done();
      return true;
    });
  });
  LoadRun r = runLoad(settings);
  ASSERT_TRUE(r.encoder) << r.error;
  // With no announced total, the completion line holds only the size: no "of" total and no
  // percentage.
  EXPECT_EQ(r.lines[1], logLine("debug", {}, formatSize(hub.file("config.json").size()) + " downloaded"));
}

TEST_F(StoreDownload, ProgressEveryInterval) {
  // A body that trickles in: the report runs beside the copy (the second
  // half comes long enough after the first for several reports between
  // them, even on a busy machine).
  hub.on("/slow", [](const httplib::Request&, httplib::Response& res) {
    // 2048 bytes arrive in two 1024-byte chunks, the second after 500 ms. That gap spans many 40
    // ms intervals, so reports at 1.00 KiB of 2.00 KiB (50%) are expected in between.
    res.set_content_provider(2048, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(offset == 0 ? 0 : 500));
      std::string chunk(1024, 'y');
      sink.write(chunk.data(), chunk.size());
      return true;
    });
  });
  // fetchFile is called directly, without the load step that would create the model directory, so
  // it is made here.
  fs::create_directories(dir);
  char* buf = nullptr;
  std::size_t len = 0;
  // open_memstream collects the log in buf and len, which may only be read after fclose. Logger is
  // scoped so that it is gone before the stream closes.
  std::FILE* f = open_memstream(&buf, &len);
  {
    Logger log(f);
    const auto fetched = fetchFile(hub.url() + "/slow", path("slow"), "", log, std::chrono::milliseconds(40));
    ASSERT_TRUE(fetched) << fetched.error();
  }
  std::fclose(f);
  std::string text(buf, len);
  std::free(buf);
  EXPECT_NE(text.find("\"message\":\"1.00 KiB of 2.00 KiB (50%) downloaded\"}\n"), std::string::npos) << text;
  // The very last message is the completion line; no progress report follows it.
  EXPECT_EQ(text.substr(text.rfind("\"message\"")), "\"message\":\"2.00 KiB (100%) downloaded\"}\n");
}

TEST_F(StoreDownload, RegularFileNamedModels) {
  // A regular file named models blocks directory creation. The error names that path, no request
  // is made, and nothing is logged.
  writeAll(root.path / "models", "not a directory");
  LoadRun r = runLoad(settings);
  EXPECT_FALSE(r.encoder);
  EXPECT_EQ(r.error, "error creating model path \"" + dir.string() + "\": mkdir " + (root.path / "models").string() +
                         ": not a directory");
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(r.log, "");
}

// A file where a directory of the model's path should be: the creation
// names the place that is in the way.
TEST_F(StoreDownload, FileInTheModelPath) {
  fs::create_directories(root.path / "models");
  // Here the blocking file is one level deeper, and the error names it rather than the models
  // directory.
  writeAll(root.path / "models/org", "not a directory");
  LoadRun r = runLoad(settings);
  EXPECT_FALSE(r.encoder);
  EXPECT_EQ(r.error, "error creating model path \"" + dir.string() + "\": mkdir " + (root.path / "models/org").string() +
                         ": not a directory");
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(StoreDownload, UnsupportedModelType) {
  // With config.json present and naming an unsupported model_type, the step stops before any other
  // file is requested.
  fs::create_directories(dir);
  writeAll(dir / "config.json", "{\"model_type\": \"t5\"}");
  LoadRun r = runLoad(settings);
  EXPECT_EQ(r.error, "unsupported model type for download: \"t5\"");
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(StoreDownload, DownloadAndConvertAlways) {
  ASSERT_TRUE(runLoad(settings).encoder);
  // Turning both flags off refetches all four files and converts again, even though everything
  // exists.
  settings.downloadMissingOnly = false;
  settings.convertMissingOnly = false;
  LoadRun r = runLoad(settings);
  ASSERT_TRUE(r.encoder) << r.error;
  // Four requests from each run.
  EXPECT_EQ(hub.requests().size(), 8u);
  EXPECT_EQ(r.out, "Serializing model to \"" + model() + "\"... Done.\n");
  // Overwriting leaves no extra entries beside the five files.
  EXPECT_EQ(entries(), 5u);
}

}  // namespace
}  // namespace ostrel::modelstore
