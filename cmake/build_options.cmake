# Warnings and sanitizers of every target.
option(QUARN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QUARN_WERROR "Fail the build on any warning (CI's build sets it)" OFF)

# Designated initializers leave out the members whose defaults stand; GCC 12 warns of each.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(QUARN_WERROR)
  add_compile_options(-Werror)
endif()

if(QUARN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
