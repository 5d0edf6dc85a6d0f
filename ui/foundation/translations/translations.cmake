# The translation tables: one file per language, turned into static tables
# at build time, and the check that keeps them complete.
set(_tr ${CMAKE_CURRENT_SOURCE_DIR}/translations)

add_library(bm_translation_tool STATIC
  ${_tr}/tool/translation_file.cpp ${_tr}/tool/source_scan.cpp ${_tr}/tool/translation_check.cpp)
target_include_directories(bm_translation_tool PUBLIC ${PROJECT_SOURCE_DIR})

add_executable(bm_translations_gen ${_tr}/tool/generate_main.cpp)
target_link_libraries(bm_translations_gen PRIVATE bm_translation_tool)

# translations/<code>.txt and translations/<area>/<code>.txt: one table per language.
file(GLOB_RECURSE _language_files CONFIGURE_DEPENDS ${_tr}/*.txt)
set(_tables ${CMAKE_CURRENT_BINARY_DIR}/translation_tables.cpp)
add_custom_command(
  OUTPUT ${_tables}
  COMMAND bm_translations_gen ${_tables} ${_language_files}
  DEPENDS bm_translations_gen ${_language_files}
  COMMENT "Generating the translation tables"
  VERBATIM)
target_sources(bm_ui_foundation PRIVATE ${_tables})

if(BM_TESTS)
  add_executable(bm_translations_check ${_tr}/tool/check_main.cpp)
  target_link_libraries(bm_translations_check PRIVATE bm_translation_tool bm_ui_foundation)
  add_test(NAME ui_translations_complete COMMAND bm_translations_check ${PROJECT_SOURCE_DIR}/ui ${_tr})
  bm_tests(bm_translation_tool DIR translations/tool)
endif()
