// A seccomp filter that makes kernel calls fail as a container's profile or
// an older kernel does (EPERM, ENOSYS), for the calling process and all it
// starts or execs from then on. Allocation-free, for a preloaded library's
// constructor as for a test's forked child.
#pragma once

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavrin::test {

struct RefusedCall {
  long number;  // SYS_...; SYS_clone stands for the clone of a child that
                // shares the caller's memory and is no thread and no spawn's
  int error;    // EPERM, ENOSYS
};

// Whether the filter went in.
inline bool refuse_calls(const RefusedCall* calls, size_t count) {
  sock_filter code[8 * 16 + 8];
  size_t n = 0;
  code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  code[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  for (size_t i = 0; i < count && i < 16; ++i) {
    const sock_filter refuse =
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | unsigned(calls[i].error));
    if (calls[i].number != SYS_clone) {
      code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(calls[i].number), 0, 1);
      code[n++] = refuse;
      continue;
    }
    // clone's flags, the first argument's low word: CLONE_VM without
    // CLONE_THREAD or CLONE_VFORK; the call's number loaded again after.
    code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 5);
    code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
    code[n++] = BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD | CLONE_VFORK, 2, 0);
    code[n++] = BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1);
    code[n++] = refuse;
    code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  }
  code[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_fprog program{static_cast<unsigned short>(n), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace tavrin::test
