# Every outside library the core links, gathered behind one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(CURL REQUIRED)
# SHA-256 with the processor's SHA instructions (support/digest); libcurl already brings it in.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

pkg_check_modules(QV_PKG REQUIRED IMPORTED_TARGET
  sqlite3 re2 libarchive libsodium libbrotlienc libbrotlidec
  libavformat libavcodec libavutil libswscale libsecret-1 gio-2.0 gobject-2.0 glib-2.0)

# libvips: its headers only. The programs load it at their first picture (media/vips_loader),
# by the name its package installs.
pkg_check_modules(QV_VIPS REQUIRED vips)
find_library(QV_VIPS_LIBRARY vips HINTS ${QV_VIPS_LIBRARY_DIRS} REQUIRED)
get_filename_component(QV_VIPS_REAL ${QV_VIPS_LIBRARY} REALPATH)
get_filename_component(QV_VIPS_FILE ${QV_VIPS_REAL} NAME)
string(REGEX MATCH "^libvips\\.so\\.[0-9]+" QV_VIPS_SONAME "${QV_VIPS_FILE}")
if(NOT QV_VIPS_SONAME)
  message(FATAL_ERROR "cannot tell the libvips soname from ${QV_VIPS_REAL}")
endif()

# Fontconfig and FreeType: only the font layer includes their headers, so their include folders
# are that one file's, and every other file compiles as before.
pkg_check_modules(QV_FONTS REQUIRED fontconfig freetype2)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/platform/fonts.cpp PROPERTIES
  INCLUDE_DIRECTORIES "${QV_FONTS_INCLUDE_DIRS}")

add_library(qv_deps INTERFACE)
target_link_libraries(qv_deps INTERFACE
  PkgConfig::QV_PKG
  Boost::headers Boost::url
  nlohmann_json::nlohmann_json
  spdlog::spdlog fmt::fmt
  ICU::uc ICU::i18n ICU::data
  CURL::libcurl
  ${OPENSSL_CRYPTO_LIBRARY}
  ${QV_FONTS_LINK_LIBRARIES}
  Threads::Threads dl)
target_include_directories(qv_deps SYSTEM INTERFACE ${QV_VIPS_INCLUDE_DIRS})
target_compile_options(qv_deps INTERFACE ${QV_VIPS_CFLAGS_OTHER})

# The window host only: GTK 3 and WebKitGTK 4.1, kept out of qv_deps so that the core and its
# tests link without a desktop.
pkg_check_modules(QV_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_library(qv_gtk_deps INTERFACE)
target_link_libraries(qv_gtk_deps INTERFACE PkgConfig::QV_GTK)

# Screen capture and global keys (X11 with XRandR and XShm) and the PNG codec of the screenshot
# tool. Linked only: their headers sit in the system folder, so no compile flag changes and the
# compiler cache stays warm.
pkg_check_modules(QV_SCREEN REQUIRED libpng x11 xrandr xext)
target_link_libraries(qv_deps INTERFACE ${QV_SCREEN_LINK_LIBRARIES})
