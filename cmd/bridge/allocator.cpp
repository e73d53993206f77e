// The program's allocation functions: the C library's own, except that a
// failed allocation ends the run with the command's error line (see
// outOfMemory) instead of returning a null pointer, unless the caller is
// prepared for one (memory::FailureReturned).
//
// The tree-sitter runtime and the highlighting library (KSyntaxHighlighting
// on Qt) cannot recover from a failed allocation: the runtime aborts or uses
// the null pointer, Qt code built without exceptions uses it and crashes, Qt
// code built with them throws std::bad_alloc through library frames that
// run no cleanups. Ending the run at the failure itself needs no unwinding
// through code that was not written for it, and no half-updated object is
// used again. The functions replace the C library's by symbol interposition,
// which it supports, and hand on to its own allocator, so its free releases
// their memory. Sanitizers bring allocators of their own, so the
// interposition is left out of sanitizer builds; there the tree-sitter
// runtime's allocator (syntax.cpp) and the catch in run() still apply.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <cstddef>
#include <cstdlib>

#include "cmd/bridge/commands.h"
#include "platform/memory/memory.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

void* checked(void* block) {
  if (!block && !ostrel::memory::FailureReturned::active()) ostrel::bridge::outOfMemory();
  return block;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept { return checked(__libc_malloc(size)); }

void* calloc(std::size_t count, std::size_t size) noexcept { return checked(__libc_calloc(count, size)); }

void* realloc(void* block, std::size_t size) noexcept {
  void* moved = __libc_realloc(block, size);
  // realloc(block, 0) frees the block and may return a null pointer.
  return size == 0 ? moved : checked(moved);
}

}  // extern "C"

#endif
