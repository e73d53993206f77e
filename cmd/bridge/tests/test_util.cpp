#include "cmd/bridge/tests/test_util.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ostrel::bridge::testing {
namespace {

std::string drain(std::FILE* f) {
  std::string s;
  std::fflush(f);
  std::rewind(f);
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

template <typename Command>
Outcome capture(Command command, const std::string& path) {
  std::FILE* f = std::tmpfile();
  if (!f) throw std::runtime_error("tmpfile failed");
  Outcome o;
  o.error = command(path, f);
  o.out = drain(f);
  std::fclose(f);
  return o;
}

struct TempRoot {
  std::string path;
  TempRoot() {
    char tmpl[] = "/tmp/ostrel_bridge_test.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

Outcome runParse(const std::string& path) {
  return capture([](const std::string& p, std::FILE* f) { return parse(p, f); }, path);
}
Outcome runDump(const std::string& path) {
  return capture([](const std::string& p, std::FILE* f) { return dump(p, f); }, path);
}

std::string tempDir() {
  static TempRoot root;
  return root.path;
}

std::string writeFile(const std::string& name, const std::string& content) {
  std::string path = tempDir() + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string parseText(const std::string& name, const std::string& source) {
  Outcome o = runParse(writeFile(name, source));
  return o.error ? "error: " + *o.error : o.out;
}

std::string dumpText(const std::string& name, const std::string& source) {
  Outcome o = runDump(writeFile(name, source));
  return o.error ? "error: " + *o.error : o.out;
}

Process runBridge(const std::vector<std::string>& args, bool closeStdout, std::uint64_t addressSpace) {
  const std::string program = std::string(OSTREL_BINARY_DIR) + "/cmd/bridge/ostrel_bridge";
  const std::string outPath = tempDir() + "/process.out";
  const std::string errPath = tempDir() + "/process.err";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Only async-signal-safe calls between fork and exec.
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot start " + program);
  if (pid == 0) {
    if (addressSpace > 0) {
      const rlimit limit{addressSpace, addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    const int out = closeStdout ? -1 : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, 2) < 0) _exit(126);
    if (closeStdout ? close(1) != 0 : out < 0 || dup2(out, 1) < 0) _exit(126);
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Process p;
  p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  p.out = closeStdout ? "" : readText(outPath);
  p.err = readText(errPath);
  return p;
}

}  // namespace ostrel::bridge::testing
