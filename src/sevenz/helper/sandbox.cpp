#include "sevenz/helper/sandbox.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace vl::sevenz::helper {
namespace {

// No file may be opened, made, removed or run at all: the helper has every
// descriptor it needs before it confines itself. Landlock says so to the
// file system, where the kernel has it (5.13 and later); seccomp below
// stops the calls that open or make anything whatever the kernel.
bool landlock_everything() {
#ifdef __NR_landlock_create_ruleset
    const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return false;
    // ABI 1: execute … make symlink (bits 0-12); 2 adds refer; 3 truncate;
    // 5 device ioctls.
    std::uint64_t handled = (std::uint64_t{1} << 13) - 1;
    if (abi >= 2) handled |= std::uint64_t{1} << 13;
    if (abi >= 3) handled |= std::uint64_t{1} << 14;
    if (abi >= 5) handled |= std::uint64_t{1} << 15;
    struct landlock_ruleset_attr attr{};
    attr.handled_access_fs = handled;
    const long fd = ::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr.handled_access_fs, 0);
    if (fd < 0) return false;
    const bool ok = ::syscall(__NR_landlock_restrict_self, fd, 0) == 0;
    ::close(static_cast<int>(fd));
    return ok;
#else
    return false;
#endif
}

}  // namespace

Confinement confine(int out_fd, int spare_write_fd) {
    Confinement c;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return c;
    c.landlock = landlock_everything();

    // What decoding needs: reading the descriptors it was given, memory,
    // threads (LZMA2 and BCJ2 decode on several), time and writing to its
    // pipe. Anything that opens, makes, changes or removes a file, runs a
    // program or reaches a network ends the process; any other call fails.
    scmp_filter_ctx f = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (f == nullptr) return c;
    bool ok = true;
    auto allow = [&](int nr) { ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, nr, 0) == 0; };
    auto kill = [&](int nr) { ok = ok && seccomp_rule_add(f, SCMP_ACT_KILL_PROCESS, nr, 0) == 0; };
    for (int nr : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(preadv), SCMP_SYS(lseek),
                   SCMP_SYS(fstat), SCMP_SYS(close), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap),
                   SCMP_SYS(mprotect), SCMP_SYS(madvise), SCMP_SYS(brk), SCMP_SYS(futex), SCMP_SYS(clone),
                   SCMP_SYS(clone3), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(rt_sigprocmask),
                   SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigreturn), SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_yield),
                   SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(clock_gettime),
                   SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(getrandom), SCMP_SYS(sysinfo),
                   SCMP_SYS(restart_syscall), SCMP_SYS(membarrier), SCMP_SYS(sigaltstack), SCMP_SYS(tgkill)})
        allow(nr);
    // fstat() is newfstatat(fd, "", AT_EMPTY_PATH): only that form.
    ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                                SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)) == 0;
    // Writing: the record pipe, standard error, and in writing mode the one
    // temporary file the engine made for the archive.
    for (int fd : {out_fd, 2, spare_write_fd}) {
        if (fd < 0) continue;
        for (int nr : {SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(pwrite64)})
            ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, nr, 1, SCMP_A0(SCMP_CMP_EQ, static_cast<unsigned>(fd))) == 0;
        if (fd == spare_write_fd)
            ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(ftruncate), 1,
                                        SCMP_A0(SCMP_CMP_EQ, static_cast<unsigned>(fd))) == 0;
    }
    // Opening to read only fails (the C library asks /sys for the number of
    // processors when the decoder starts its threads, and goes on without
    // it); opening to write, create or truncate ends the process.
    constexpr unsigned kWriteBits = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;
    for (const auto& [nr, flags_arg] : {std::pair{SCMP_SYS(open), 1u}, std::pair{SCMP_SYS(openat), 2u}}) {
        const unsigned arg = flags_arg;
        const auto flags = [arg](scmp_datum_t mask, scmp_datum_t value) {
            return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, mask, value};
        };
        ok = ok && seccomp_rule_add(f, SCMP_ACT_ERRNO(EACCES), nr, 1, flags(kWriteBits, 0)) == 0;
        for (const unsigned bit : {unsigned{O_WRONLY}, unsigned{O_RDWR}, unsigned{O_CREAT}, unsigned{O_TRUNC},
                                   unsigned{O_APPEND}, unsigned{__O_TMPFILE}})
            ok = ok && seccomp_rule_add(f, SCMP_ACT_KILL_PROCESS, nr, 1, flags(bit, bit)) == 0;
    }
    for (int nr : {SCMP_SYS(openat2), SCMP_SYS(creat), SCMP_SYS(execve),
                   SCMP_SYS(execveat), SCMP_SYS(socket), SCMP_SYS(connect), SCMP_SYS(mkdir), SCMP_SYS(mkdirat),
                   SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2),
                   SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink), SCMP_SYS(symlinkat), SCMP_SYS(truncate),
                   SCMP_SYS(chmod), SCMP_SYS(fchmodat), SCMP_SYS(chown), SCMP_SYS(fchownat), SCMP_SYS(ptrace),
                   SCMP_SYS(mount), SCMP_SYS(memfd_create), SCMP_SYS(fork), SCMP_SYS(vfork)})
        kill(nr);
    ok = ok && seccomp_load(f) == 0;
    seccomp_release(f);
    c.seccomp = ok;
    return c;
}

}  // namespace vl::sevenz::helper
