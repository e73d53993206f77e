// Times one whole search, without the random wait, against a local server
// that serves a result page of nested results: each result's snippet holds
// the next result. Usage: ostrel_search_nested_bench LEVELS LIMIT [OUT_FILE]
// Prints the page size, the exit status, the output size and the time, and
// writes the output to OUT_FILE when one is named.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/search/search.h"
#include "testing/local_server.h"

namespace {

std::string nestedPage(int levels) {
  std::string html = "<!DOCTYPE html><html><body><div id=\"links\" class=\"results\">\n";
  for (int n = 1; n <= levels; ++n) {
    std::string id = std::to_string(n);
    html += "<div class=\"result\"><h2 class=\"result__title\"><a href=\"https://example.com/" + id + "\">T" +
            id + "</a></h2><div class=\"result__snippet\">S" + id + " ";
  }
  for (int n = 1; n <= levels; ++n) html += "</div></div>";
  html += "\n</div><div class=\"nav-link\"><form action=\"/html/\" method=\"post\">"
          "<input type=\"hidden\" name=\"q\" value=\"x\"><input type=\"hidden\" name=\"s\" value=\"30\">"
          "</form></div></body></html>\n";
  return html;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LEVELS LIMIT [OUT_FILE]\n", argv[0]);
    return 2;
  }
  std::string page = nestedPage(std::atoi(argv[1]));
  ostrel::testing::LocalServer server([&page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html");
  });
  ostrel::search::SearchEnv env = ostrel::search::defaultEnv();
  env.sleep = [](std::chrono::nanoseconds) {};
  std::string base = server.base();
  env.provider = [base] {
    return std::make_unique<ostrel::quarrix::provider::UnofficialDuckDuckGo>(*ostrel::url::parse(base));
  };
  const char* args[] = {"ostrel_search", "x", argv[2]};
  std::string out, err;
  auto start = std::chrono::steady_clock::now();
  int status = ostrel::search::run(3, args, out, err, env);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!err.empty() && err.back() == '\n') err.pop_back();
  std::printf("%8s %8zu %6s %7d %12zu %10.1f  %s\n", argv[1], page.size() / 1000, argv[2], status, out.size(), ms,
              err.c_str());
  if (argc > 3) {
    std::FILE* f = std::fopen(argv[3], "wb");
    if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) return 1;
  }
  return 0;
}
