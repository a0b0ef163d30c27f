// ThreadSanitizer builds only. Qt starts a child process with clone(CLONE_VM | CLONE_VFORK): the
// child runs on the parent's memory, thread state included, until it execs. ThreadSanitizer
// cannot follow that. Clang 14's runtime fails a CHECK in its clone interceptor and aborts;
// GCC 12's, which has none, lets the child's intercepted calls mark the parent's thread as
// forked, which from then on either dies at its next thread start or, told not to, stops
// reporting races for the rest of the run. So in these builds such a clone becomes a fork()
// (which the runtime intercepts and understands) that runs the same function in the child.
// Qt copes with fork semantics: its own pipe tells the parent whether the exec worked.
#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int clone(int (*function)(void*), void* stack, int flags, void* argument, ...) {
  va_list more;
  va_start(more, argument);
  pid_t* parent_tid = va_arg(more, pid_t*);
  void* tls = va_arg(more, void*);
  pid_t* child_tid = va_arg(more, pid_t*);
  va_end(more);

  constexpr int vfork_like = CLONE_VM | CLONE_VFORK;
  if ((flags & vfork_like) == vfork_like && (flags & CLONE_THREAD) == 0) {
    const pid_t pid = fork();
    if (pid == 0)
      _exit(function(argument));
    // CLONE_PIDFD hands back a descriptor for the child where the parent's tid would go.
    if (pid > 0 && (flags & CLONE_PIDFD) != 0)
      *reinterpret_cast<int*>(parent_tid) = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return pid;
  }
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  static const auto real_clone = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
  return real_clone(function, stack, flags, argument, parent_tid, tls, child_tid);
}
