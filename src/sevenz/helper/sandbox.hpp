// The helper's confinement, taken once the library is loaded and every
// descriptor is open: after it the process can read the descriptors it
// holds, write to its pipe (and, when writing an archive, to the one file
// the engine gave it), use memory and threads, and nothing else. Opening a
// file to read fails; opening one to write ends the process.
#pragma once

namespace vl::sevenz::helper {

struct Confinement {
    bool seccomp = false;   // the system-call filter is in force (required)
    bool landlock = false;  // the file system refuses this process too (where the kernel has it)
};

// out_fd: the record pipe; spare_write_fd: the archive being written, or -1.
Confinement confine(int out_fd, int spare_write_fd);

}  // namespace vl::sevenz::helper
