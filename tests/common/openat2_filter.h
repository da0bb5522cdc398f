#pragma once

// A seccomp filter that makes openat2 fail with a chosen error, the way a
// kernel without the call (ENOSYS) or a sandbox's system call filter (EPERM)
// answers: for the tests of the deletion's fallback that walks the path one
// directory at a time. Header-only, shared by the unit and end-to-end tests.

#include <cstddef>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace testing_support {

// The filter program, built before a fork so that the child only installs it.
struct Openat2Filter {
    struct sock_filter code[7];
    struct sock_fprog program;

    explicit Openat2Filter(int error)
    {
#if defined(__x86_64__)
        constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
        constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
        constexpr unsigned arch = AUDIT_ARCH_I386;
#elif defined(__arm__)
        constexpr unsigned arch = AUDIT_ARCH_ARM;
#else
#error "add the audit arch of this machine"
#endif
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        memcpy(code, filter, sizeof code);
        program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    }

    // Installs it for the calling process and what it runs from now on
    // (async-signal-safe: two system calls). Returns 0, or -1 with errno.
    int install() const
    {
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            return -1;
        return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
    }
};

} // namespace testing_support
