// Running out of memory. A program may treat a failed allocation as the end
// of its run, because libraries that it calls cannot recover from one; code
// that does recover marks where with a FailureReturned scope, inside which a
// failed allocation reaches its caller the usual way (a null pointer from
// malloc, std::bad_alloc from operator new).
#pragma once

namespace ostrel::memory {

class FailureReturned {
 public:
  FailureReturned() { ++depth_; }
  ~FailureReturned() { --depth_; }
  FailureReturned(const FailureReturned&) = delete;
  FailureReturned& operator=(const FailureReturned&) = delete;

  // True while a scope is open.
  static bool active() { return depth_ > 0; }

 private:
  // The programs allocate on one thread, so a plain counter will do.
  static inline int depth_ = 0;
};

}  // namespace ostrel::memory
