# Warnings apply to our own targets only (vellumir_warnings is linked PRIVATE).
add_library(vellumir_warnings INTERFACE)
target_compile_options(vellumir_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
