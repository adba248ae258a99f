# Warnings, sanitizers and the linker of every target. docs/ci-time.md tells what each choice
# saves in CI's sanitizer build.
option(QUARN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QUARN_WERROR "Fail the build on any warning" OFF)
option(QUARN_LINE_TABLES_ONLY "Debug information as line tables only (-g1), as CI builds" OFF)

# Designated initializers leave out the members whose defaults stand; GCC 12 warns of each.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(QUARN_WERROR)
  add_compile_options(-Werror)
endif()
# Line tables keep sanitizer reports' file and line while the objects shrink to about a third; a
# clean build's objects would otherwise fill a small disk. -pipe keeps assembler text out of /tmp.
if(QUARN_LINE_TABLES_ONLY)
  add_compile_options(-g1 -pipe)
endif()

if(QUARN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# mold links the sanitizer build's test programs in a fraction of the time of ld.bfd.
find_program(QUARN_MOLD mold)
if(QUARN_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
