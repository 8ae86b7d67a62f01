# Cross build for the door station's board: 32-bit ARM Linux, hard float,
# with Debian's g++-arm-linux-gnueabihf and the armhf -dev packages that
# multiarch installs beside the host ones (dpkg --add-architecture armhf).
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
#
# Extra ARM library trees whose .pc files name their own prefix (the private
# tree that scripts/test-arm unpacks for the packages whose armhf -dev form
# would replace the host one) are named with BELLCAM_ARM_EXTRA_ROOTS; their
# pkg-config folders are searched first. Test programs run under qemu-arm
# (Debian's qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(BELLCAM_ARM_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${BELLCAM_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BELLCAM_ARM_TRIPLET}-g++)

# 64-bit file offsets and inode numbers, as the board's C library has them
# always: with glibc's 32-bit defaults, readdir and stat fail with EOVERFLOW
# on a file system whose inode numbers or directory cookies pass 32 bits
# (ext4 on the machine that runs the emulated tests), and files
# over 2 GiB (recordings on the card) cannot be opened. time_t stays as the
# armhf libraries were built (32 bits), since their interfaces pass it.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

# Libraries and headers come from the multiarch folders of the host
# (/usr/lib/arm-linux-gnueabihf, /usr/include/arm-linux-gnueabihf, which the
# Debian cross compiler searches by itself); programs (pkg-config, protoc,
# python) from the host.
set(CMAKE_LIBRARY_ARCHITECTURE ${BELLCAM_ARM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(BELLCAM_ARM_EXTRA_ROOTS "" CACHE STRING "Extra ARM library trees (usr/include, usr/lib/<triplet>)")
# The compiler checks' try_compile projects read this file again in this same
# process; without the roots they would set the search path below without them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BELLCAM_ARM_EXTRA_ROOTS)
set(_bellcam_pc_dirs /usr/lib/${BELLCAM_ARM_TRIPLET}/pkgconfig /usr/share/pkgconfig)
foreach(root IN LISTS BELLCAM_ARM_EXTRA_ROOTS)
  list(PREPEND _bellcam_pc_dirs ${root}/usr/lib/${BELLCAM_ARM_TRIPLET}/pkgconfig ${root}/usr/share/pkgconfig)
endforeach()

# pkg-config must see only ARM .pc files: the host's would hand out x86
# libraries. PKG_CONFIG_LIBDIR replaces the default search path.
list(JOIN _bellcam_pc_dirs ":" _bellcam_pc_path)
set(ENV{PKG_CONFIG_LIBDIR} "${_bellcam_pc_path}")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (gtest discovery, ctest) run through the user-mode emulator;
# the ARM dynamic loader and libraries are found at their multiarch places.
find_program(BELLCAM_QEMU_ARM qemu-arm)
if(BELLCAM_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BELLCAM_QEMU_ARM})
endif()
