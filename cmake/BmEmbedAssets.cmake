# bm_embed_assets(target DIR dir [NAME symbol] [GENERATED] [DEPENDS targets-or-files...])
# Compresses every file under `dir` with Brotli at build time into a static asset table compiled
# into `target`. The table is `const bm::framework::AssetTable& bm::embedded::<symbol>()`, declared
# in "embedded/<symbol>.hpp". A depfile tracks the files, so a changed file re-embeds; DEPENDS
# names what produces the directory; GENERATED says the directory is made at build time (its files
# are then known from the depfile only).
function(bm_embed_assets target)
  cmake_parse_arguments(A "GENERATED" "DIR;NAME" "DEPENDS" ${ARGN})
  if(NOT A_DIR)
    message(FATAL_ERROR "bm_embed_assets: DIR is required")
  endif()
  if(NOT A_NAME)
    set(A_NAME ${target}_assets)
  endif()
  get_filename_component(dir ${A_DIR} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${A_NAME})
  file(MAKE_DIRECTORY ${out}/embedded)
  set(cpp ${out}/${A_NAME}.cpp)
  set(hpp ${out}/embedded/${A_NAME}.hpp)
  set(inputs)
  if(NOT A_GENERATED)
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${dir}/*)
  endif()
  add_custom_command(
    OUTPUT ${cpp} ${hpp}
    COMMAND bm_embed_assets_tool ${dir} ${A_NAME} ${cpp} ${hpp} ${cpp}.d
    DEPENDS bm_embed_assets_tool ${inputs} ${A_DEPENDS}
    DEPFILE ${cpp}.d
    COMMENT "Embedding the assets of ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${cpp} ${hpp})
  target_include_directories(${target} PUBLIC ${out})
endfunction()
