# What the system offers beyond POSIX.1-2008, found once when the build is
# configured and written into generated/platform/features.h as
# FILERECV_HAVE_... 0 or 1. Only src/platform/posix/ reads it; each
# feature there has a fallback that POSIX.1-2008 alone provides, so a
# system that has none of them still builds and behaves the same, only
# with more calls or without a hint.
#
# FILERECV_GENERIC_POSIX turns every feature off, so that the fallbacks are
# built and tested on a system that has the features (the generic-posix
# preset). FILERECV_STRICT_POSIX compiles the platform layer seeing only
# what POSIX.1-2008 declares, which shows that the fallbacks need nothing
# more (the musl-strict-posix preset: musl hides the rest, where glibc's C++
# library cannot do without it).

include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)

option(FILERECV_GENERIC_POSIX "Use none of the system's extras, only what POSIX.1-2008 has" OFF)
option(FILERECV_STRICT_POSIX "Compile the platform layer with only POSIX.1-2008 declared (with FILERECV_GENERIC_POSIX)" OFF)
if(FILERECV_STRICT_POSIX)
  if(NOT FILERECV_GENERIC_POSIX)
    message(FATAL_ERROR "FILERECV_STRICT_POSIX needs FILERECV_GENERIC_POSIX: the extras are not POSIX.1-2008's")
  endif()
  set_source_files_properties(${FILERECV_PLATFORM_SOURCES} PROPERTIES
    COMPILE_OPTIONS "-U_GNU_SOURCE;-U_BSD_SOURCE;-U_DEFAULT_SOURCE;-D_POSIX_C_SOURCE=200809L")
endif()

set(FILERECV_FEATURES)

# A macro, function or variable that the headers declare and, for the last
# two, the C library has.
function(filerecv_check_symbol feature symbol headers)
  set(FILERECV_FEATURES ${FILERECV_FEATURES} ${feature} PARENT_SCOPE)
  if(NOT FILERECV_GENERIC_POSIX)
    check_cxx_symbol_exists(${symbol} "${headers}" FILERECV_CHECK_${feature})
  endif()
endfunction()

# A use that must compile and link: a call with the types and flags the
# platform layer passes.
function(filerecv_check_source feature source)
  set(FILERECV_FEATURES ${FILERECV_FEATURES} ${feature} PARENT_SCOPE)
  if(NOT FILERECV_GENERIC_POSIX)
    check_cxx_source_compiles("${source}" FILERECV_CHECK_${feature})
  endif()
endfunction()

# Descriptors made close-on-exec (and non-blocking) in the call that makes them.
filerecv_check_source(ACCEPT4 "
#include <sys/types.h>
#include <sys/socket.h>
int main() { return accept4(0, nullptr, nullptr, SOCK_CLOEXEC); }")
filerecv_check_symbol(SOCK_CLOEXEC SOCK_CLOEXEC "sys/types.h;sys/socket.h")
filerecv_check_symbol(SOCK_NONBLOCK SOCK_NONBLOCK "sys/types.h;sys/socket.h")
filerecv_check_source(PIPE2 "
#include <fcntl.h>
#include <unistd.h>
int main() { int fds[2]; return pipe2(fds, O_CLOEXEC); }")
filerecv_check_symbol(MKOSTEMP mkostemp "stdlib.h;unistd.h")

# A send to a connection its peer has closed fails instead of raising SIGPIPE.
filerecv_check_symbol(MSG_NOSIGNAL MSG_NOSIGNAL "sys/types.h;sys/socket.h")
filerecv_check_symbol(SO_NOSIGPIPE SO_NOSIGPIPE "sys/types.h;sys/socket.h")

# Content moved inside the kernel: socket to file (the receiver), file to
# socket (the sender).
filerecv_check_source(SPLICE "
#include <fcntl.h>
#include <sys/types.h>
int main() { return static_cast<int>(splice(0, nullptr, 1, nullptr, 1, 0)); }")
filerecv_check_symbol(F_SETPIPE_SZ F_SETPIPE_SZ "fcntl.h")
filerecv_check_source(LINUX_SENDFILE "
#include <sys/sendfile.h>
#include <sys/types.h>
int main() { off_t at = 0; return static_cast<int>(sendfile(1, 0, &at, 1)); }")

# The bytes a connection's peer has not acknowledged yet.
filerecv_check_symbol(SIOCOUTQ SIOCOUTQ "sys/ioctl.h;linux/sockios.h")

# Flushing a received file: the data only, early writeback, the drive's cache.
filerecv_check_symbol(FDATASYNC fdatasync "unistd.h")
filerecv_check_source(SYNC_FILE_RANGE "
#include <fcntl.h>
int main() { return sync_file_range(0, 0, 0, SYNC_FILE_RANGE_WRITE); }")
filerecv_check_symbol(F_FULLFSYNC F_FULLFSYNC "fcntl.h")

# One memory pool for all threads (glibc).
filerecv_check_symbol(M_ARENA_MAX M_ARENA_MAX "malloc.h")

# Locks that belong to an open file, not to the process (Linux).
filerecv_check_symbol(OFD_LOCKS F_OFD_SETLK "fcntl.h")

# The file systems whose regular files show sizes that are made up.
filerecv_check_source(LINUX_STATFS "
#include <linux/magic.h>
#include <sys/vfs.h>
int main() { struct statfs fs; return fstatfs(0, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC); }")

# Random bytes from the system without opening /dev/urandom (which an
# empty root lacks).
filerecv_check_source(GETENTROPY "
#include <unistd.h>
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif
int main() { unsigned char b[8]; return getentropy(b, sizeof b); }")

# The width of the terminal.
filerecv_check_symbol(TIOCGWINSZ TIOCGWINSZ "sys/ioctl.h;termios.h")

# The holes of a sparse file, which the sender sends as zeros unread.
filerecv_check_symbol(SEEK_DATA SEEK_DATA "unistd.h")

set(found)
foreach(feature IN LISTS FILERECV_FEATURES)
  if(FILERECV_CHECK_${feature} AND NOT FILERECV_GENERIC_POSIX)
    set(FILERECV_HAVE_${feature} 1)
    list(APPEND found ${feature})
  else()
    set(FILERECV_HAVE_${feature} 0)
  endif()
endforeach()
if(FILERECV_GENERIC_POSIX)
  message(STATUS "Platform features: none used (FILERECV_GENERIC_POSIX)")
else()
  list(JOIN found " " found)
  message(STATUS "Platform features: ${found}")
endif()

configure_file(${PROJECT_SOURCE_DIR}/src/platform/features.h.in
  ${PROJECT_BINARY_DIR}/generated/platform/features.h @ONLY)
