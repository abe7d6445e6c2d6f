# Shared by the toolchain files beside it: Debian's cross compiler for
# TANDEM_TARGET_TRIPLE, with the target's libraries from Debian's multiarch
# packages (libssl-dev:ARCH and the rest, installed by scripts/cross-packages.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TANDEM_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TANDEM_TARGET_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TANDEM_TARGET_TRIPLE})
# Multiarch keeps the target's libraries in /usr/lib/TRIPLE beside the host's:
# only those, and the architecture-independent headers and CMake packages.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
# pkg-config would otherwise hand FindOpenSSL the host's library as a hint.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TANDEM_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TANDEM_TARGET_EMULATOR})
