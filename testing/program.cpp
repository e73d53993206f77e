#include "testing/program.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

extern char** environ;

namespace ostrel::testing {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An anonymous file holding `content`, positioned at its start.
Fd memoryFile(const char* name, std::string_view content = {}) {
  Fd fd(::memfd_create(name, MFD_CLOEXEC));
  if (fd.get() < 0) fail("memfd_create");
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno != EINTR) fail("write");
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) fail("lseek");
  return fd;
}

// Reads `fd` from the start (from where it is, for a pipe) to its end, or
// until `limit` bytes.
std::string readFrom(int fd, bool fromStart, std::size_t limit = SIZE_MAX) {
  if (fromStart && ::lseek(fd, 0, SEEK_SET) != 0) fail("lseek");
  std::string data;
  char buffer[65536];
  while (data.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read");
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Writes `text` to descriptor 2 without allocating, for a child after fork.
void say(const char* text) {
  for (std::size_t n = std::strlen(text); n > 0;) {
    const ssize_t k = ::write(2, text, n);
    if (k <= 0) return;
    text += k;
    n -= static_cast<std::size_t>(k);
  }
}

// The path that execve takes for `name`: as it is when it holds a slash,
// else the first executable file of that name in PATH.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string candidate(dirs.substr(0, colon));
    candidate += (candidate.empty() ? "./" : "/") + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return name;  // execve fails with "no such file"
}

// This process's environment with `changes` made.
std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    if (!changes.contains(std::string(text.substr(0, text.find('='))))) env.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sets the soft limit only, so that a child may lift it again.
bool setAddressSpace(std::uint64_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(bytes), limit.rlim_max);
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace

bool limitAddressSpace(std::uint64_t more) {
  std::uint64_t pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages > 0 && setAddressSpace(pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + more);
}

Finished runProgram(const std::vector<std::string>& argv, const Launch& launch) {
  if (argv.empty()) throw std::invalid_argument("runProgram: no program");
  // Everything the child needs is made here: between fork and exec it may
  // make only async-signal-safe calls.
  std::vector<std::string> args = argv;
  args[0] = findProgram(argv[0]);
  std::vector<std::string> env = environment(launch.env);
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  const std::string cannotRun = "cannot run " + args[0] + "\n";

  Fd in = memoryFile("stdin", launch.in), err = memoryFile("stderr"), out, reader;
  if (launch.out == Stdout::captured) {
    out = memoryFile("stdout");
  } else if (launch.out == Stdout::readerLeaves) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
    reader = Fd(ends[0]);
    out = Fd(ends[1]);
  }

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // The program starts as from a shell: no signal blocked, none ignored
    // that a test process may ignore (a closed pipe's SIGPIPE).
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    const bool ready = ::dup2(in.get(), 0) == 0 && ::dup2(err.get(), 2) == 2 &&
                       (out.get() < 0 ? ::close(1) == 0 : ::dup2(out.get(), 1) == 1) &&
                       (launch.cwd.empty() || ::chdir(launch.cwd.c_str()) == 0) &&
                       (launch.addressSpace == 0 || setAddressSpace(launch.addressSpace));
    if (ready) ::execve(argp[0], argp.data(), envp.data());
    say(cannotRun.c_str());
    ::_exit(127);
  }

  Finished finished;
  if (reader.get() >= 0) {
    out.reset();  // the child holds the only writing end
    finished.out = readFrom(reader.get(), false, launch.readerTakes);
    reader.reset();
  }
  finished.status = waitFor(pid);
  if (launch.out == Stdout::captured) finished.out = readFrom(out.get(), true);
  finished.err = readFrom(err.get(), true);
  return finished;
}

Finished runInChild(const std::function<int()>& body, std::uint64_t moreAddressSpace) {
  Fd out = memoryFile("stdout"), err = memoryFile("stderr");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    if (::dup2(out.get(), 1) != 1 || ::dup2(err.get(), 2) != 2) ::_exit(126);
    if (moreAddressSpace > 0 && !limitAddressSpace(moreAddressSpace)) {
      say("cannot limit the address space\n");
      ::_exit(126);
    }
    int status = 125;
    try {
      status = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "uncaught exception: %s\n", e.what());
    } catch (...) {
      std::fputs("uncaught exception\n", stderr);
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  Finished finished;
  finished.status = waitFor(pid);
  finished.out = readFrom(out.get(), true);
  finished.err = readFrom(err.get(), true);
  return finished;
}

}  // namespace ostrel::testing
