# The tool family tests run in their own binary: they hand every family to the catalog,
# which the core catalog tests must not see.

moravel_add_test(families_tests
  SOURCES
    families_arguments_test.cpp
    families_catalog_test.cpp
    families_definitions_test.cpp
  LIBS moravel_tools moravel_image moravel_longvideo moravel_assistant
    $<$<BOOL:${MORAVEL_HAVE_LLAMA}>:llama>
  LABELS unit)
target_compile_definitions(families_tests PRIVATE MORAVEL_HAVE_LLAMA=$<BOOL:${MORAVEL_HAVE_LLAMA}>)
