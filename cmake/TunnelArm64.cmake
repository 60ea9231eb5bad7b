# The static arm64 tunnel server, cross-built as a project of its own (cmake/tunnel-arm64) so
# that only the server's sources go through the cross compiler. Sets VELK_TUNNEL_ARM64_FILE and
# the target velk_tunnel_arm64 that produces it.
include(ExternalProject)
set(VELK_TUNNEL_ARM64_DIR ${PROJECT_BINARY_DIR}/tunnel-arm64)
set(VELK_TUNNEL_ARM64_FILE ${VELK_TUNNEL_ARM64_DIR}/velk-tunnel)
ExternalProject_Add(velk_tunnel_arm64
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/tunnel-arm64
  BINARY_DIR ${VELK_TUNNEL_ARM64_DIR}
  CMAKE_ARGS -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DVELK_SOURCE_DIR=${PROJECT_SOURCE_DIR}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${VELK_TUNNEL_ARM64_DIR} --target velk-tunnel
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${VELK_TUNNEL_ARM64_FILE}
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
