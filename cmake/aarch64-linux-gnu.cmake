# Cross build for 64-bit ARM (Raspberry Pi OS Bookworm) from another Debian 12
# machine, with Debian's multiarch libraries (scripts/install-deps.sh --arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries live in /usr/lib/aarch64-linux-gnu; headers are shared with the
# host. Setting CMAKE_FIND_ROOT_PATH instead would hide them from FindOpenSSL.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# Tests run under user-mode emulation (no binfmt registration is needed).
find_program(ORRERY_QEMU_AARCH64 qemu-aarch64-static)
if(ORRERY_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORRERY_QEMU_AARCH64})
endif()
