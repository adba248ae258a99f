# The embedded front end: frontend/dist once the front end has been built, else the placeholder page.
# Globbing frontend/* makes the build configure again when dist appears or goes.
file(GLOB frontend_folders LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/frontend/*)
if(EXISTS ${CMAKE_SOURCE_DIR}/frontend/dist)
  set(frontend_dir ${CMAKE_SOURCE_DIR}/frontend/dist)
else()
  set(frontend_dir ${CMAKE_SOURCE_DIR}/frontend/placeholder)
endif()
message(STATUS "embedding the front end from ${frontend_dir}")
file(GLOB_RECURSE frontend_files CONFIGURE_DEPENDS ${frontend_dir}/*)

find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_package(OpenSSL REQUIRED)

add_executable(quarn_embed_front_end embedded_assets_generator/generate_embedded_assets.cpp
               embedded_assets_generator/default_icon_pixels.cpp embedded_assets_hash.cpp)
target_include_directories(quarn_embed_front_end PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quarn_embed_front_end PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto Threads::Threads)

# The streams and the icon are linked with .incbin from the generated table, never as array literals.
set(embedded_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
set(embedded_table ${embedded_dir}/embedded_assets_table.cpp)
add_custom_command(
  OUTPUT ${embedded_table} ${embedded_dir}/front_end.bin ${embedded_dir}/icon.rgba
  COMMAND quarn_embed_front_end ${frontend_dir} ${embedded_dir}
  DEPENDS quarn_embed_front_end ${frontend_files}
  COMMENT "Embedding the front end from ${frontend_dir}"
  VERBATIM)
set_source_files_properties(${embedded_table} PROPERTIES OBJECT_DEPENDS
                            "${embedded_dir}/front_end.bin;${embedded_dir}/icon.rgba")
target_sources(quarn_config PRIVATE ${embedded_table})
target_link_libraries(quarn_config PRIVATE PkgConfig::BROTLIDEC)
